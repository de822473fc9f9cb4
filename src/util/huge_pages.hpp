// A hint for the few very large buffers (a whole transcript, its reply): filled
// through huge pages they take a few page faults instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace tallow {

// Call on a freshly reserved, still untouched buffer. Only a hint: nothing
// changes when the kernel does not take it.
void advise_huge_pages(const void* data, size_t bytes);

}  // namespace tallow
