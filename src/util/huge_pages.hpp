// A hint for the few very large buffers (a whole transcript, its reply): filled
// through huge pages they take a few page faults instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace tallow {

// Call on a freshly reserved, still untouched buffer. Only a hint: nothing
// changes when the kernel does not take it.
void advise_huge_pages(const void* data, size_t bytes);

}  // namespace tallow

namespace tallow {

// Program start-up: when the C library's allocator has not been told to use
// huge pages, restarts the program once with that setting
// (GLIBC_TUNABLES=glibc.malloc.hugetlb=1). Reading a large session allocates
// hundreds of megabytes in small pieces, and with 4 KiB pages the page faults
// cost more than the reading itself. Returns (and the program goes on as it
// is) when the setting is there, in a secure (set-id) start, or when the
// restart fails.
void restart_with_huge_page_malloc(char** argv);

}  // namespace tallow
