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

// Tells the C library's allocator of the programs this process starts (or
// becomes) to use huge pages: adds glibc.malloc.hugetlb=1 to GLIBC_TUNABLES,
// with a larger arena growth step (top_pad), mmap threshold and one arena per
// processor (arena_max, malloc_arena_limit) beside it.
// Reading a large session allocates hundreds of megabytes in small pieces, and
// with 4 KiB pages the page faults cost more than the reading itself. The
// allocator reads the setting only when a program starts. False (and nothing
// changed) when the variable already names the setting, in a secure (set-id)
// start, which drops the variable, or when it cannot be set.
bool request_huge_page_malloc();

// The arenas the setting above allows: one per processor this process may
// run on, at least two.
size_t malloc_arena_limit();

// Program start-up: when the allocator has not been told to use huge pages,
// restarts the program once with that setting. Returns (and the program goes
// on as it is) when the setting is there, in a secure start, or when the
// restart fails.
void restart_with_huge_page_malloc(char** argv);

// The same for a program that starts others (the window's web engine helpers;
// the program itself is started by its launcher instead, see below):
// the setting is for this process alone. The caller's own GLIBC_TUNABLES is
// kept aside in TALLOWMERE_TUNABLES_BEFORE across the restart (or the
// launcher's exec), and the program puts it back, so that what it starts gets
// the environment the program was given. Returns at once when the value kept
// aside is there: the launcher or the restart has given the setting.
void restart_with_huge_page_malloc_for_self(char** argv);

// request_huge_page_malloc, keeping the caller's value aside as above: for a
// launcher that starts such a program.
bool request_huge_page_malloc_for_self();

// The restarted program's half of the above: puts the caller's GLIBC_TUNABLES
// back (or takes it away when there was none) and drops the kept value. False
// (nothing changed) when no value was kept aside.
bool restore_tunables_after_restart();

}  // namespace tallow
