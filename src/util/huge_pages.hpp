// A hint for the few very large buffers (a whole transcript, its reply): filled
// through huge pages they take a few page faults instead of one per 4 KiB.
#pragma once

#include <atomic>
#include <cstddef>

namespace tallow {

// Call on a freshly reserved, still untouched buffer. Only a hint: nothing
// changes when the kernel does not take it.
void advise_huge_pages(const void* data, size_t bytes);

// Faults in the pages of a large reserved room a little ahead of the one
// thread that fills it, on other threads. A fresh page costs this machine more
// than the writing into it, and the filling thread is the one a read waits
// for; the threads that parse ahead of it fault its next pages in instead.
// Only a hint: pages already there, or a kernel that does not take it, change
// nothing.
class PagesAhead {
public:
    static constexpr size_t kAhead = size_t{4} << 20;

    // The room, `capacity` bytes from `base`, of which the filling thread has
    // written none yet.
    PagesAhead(const void* base, size_t capacity) : base_(static_cast<const char*>(base)), capacity_(capacity) {}
    // The filling thread has written `used` bytes of the room.
    void filled(size_t used) {
        wanted_.store(used + kAhead < capacity_ ? used + kAhead : capacity_, std::memory_order_relaxed);
    }
    // On another thread: faults in the pages wanted and not yet faulted in.
    void fault_in();

private:
    const char* base_;
    size_t capacity_;
    std::atomic<size_t> wanted_{0}, done_{0};
};

// Once per thread: opens the thread's allocator arena some 60 MiB wide at
// once, the pages left untouched. An arena other than the first grows by what
// each allocation lacks, a page or a few at a time, each step a call to the
// system that holds the process's memory map while it changes it: a Codex
// statistics run made some 19,000 of them, every page fault of the other
// threads waiting behind them. The room opened stays open when the allocator
// gives back the pages, so the arena grows into it without such calls. With
// the allocator's default settings (no huge pages asked for) the pieces are
// mapped and unmapped apart from the arena, and nothing changes.
void make_arena_room();

}  // namespace tallow

namespace tallow {

// Tells the C library's allocator of the programs this process starts (or
// becomes) to use huge pages: adds glibc.malloc.hugetlb=1 to GLIBC_TUNABLES,
// with a larger arena growth step (top_pad), mmap threshold and an arena per
// processor and two more (arena_max, malloc_arena_limit) beside it.
// Reading a large session allocates hundreds of megabytes in small pieces, and
// with 4 KiB pages the page faults cost more than the reading itself. The
// allocator reads the setting only when a program starts. False (and nothing
// changed) when the variable already names the setting, in a secure (set-id)
// start, which drops the variable, or when it cannot be set.
bool request_huge_page_malloc();

// The arenas the setting above allows: one per processor this process may
// run on (at least two), and two for the threads that run beside the pool's.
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
