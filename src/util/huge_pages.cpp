#include "util/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tallow {

void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void PagesAhead::fault_in() {
    const size_t want = wanted_.load(std::memory_order_relaxed);
    size_t have = done_.load(std::memory_order_relaxed);
    // One thread takes each stretch.
    while (want > have)
        if (done_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
            const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
            const uintptr_t begin = reinterpret_cast<uintptr_t>(base_ + have) & ~(page - 1);
            const uintptr_t end = reinterpret_cast<uintptr_t>(base_ + want);
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
            return;
        }
}

void make_arena_room() {
    thread_local bool made = false;
    if (made) return;
    made = true;
    // Two pieces under the mmap threshold (see request_huge_page_malloc) and
    // together under an arena's largest heap (64 MiB).
    constexpr size_t kPiece = size_t{30} << 20;
    void* a = std::malloc(kPiece);
    void* b = std::malloc(kPiece);
    // Kept from the compiler, which would take the pair for a no-op.
    asm volatile("" : : "r"(a), "r"(b) : "memory");
    // The C library asks for huge pages only over the first stretch of an
    // arena (its first growth step): the rest of the room would be faulted
    // in a 4 KiB page at a time, some 20,000 faults in a Codex statistics
    // run. The whole room is asked for when the pieces lie side by side in
    // the arena; pieces mapped apart are given back whole anyway.
    if (a && b) {
        const char* lo = std::min(static_cast<const char*>(a), static_cast<const char*>(b));
        const char* hi = std::max(static_cast<const char*>(a), static_cast<const char*>(b));
        if (static_cast<size_t>(hi - lo) <= kPiece + 64) advise_huge_pages(lo, static_cast<size_t>(hi - lo) + kPiece);
    }
    std::free(b);
    std::free(a);
}

}  // namespace tallow

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tallow {

size_t malloc_arena_limit() {
    cpu_set_t cpus;
    long n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : ::sysconf(_SC_NPROCESSORS_ONLN);
    // Two more than the pool's threads: the threads that start beside them
    // (a price fetch and its helper, the freeing thread) take arenas too, and
    // a thread that finds none left shares one, the first free at the time,
    // most often the first thread's. A pool thread that came second to them
    // then took every allocation of the run turn about with the first thread,
    // a third more processor time in such runs.
    return (n > 2 ? static_cast<size_t>(n) : 2) + 2;
}

bool request_huge_page_malloc() {
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::string_view tunables = current ? current : "";
    if (tunables.find("glibc.malloc.hugetlb") != std::string_view::npos) return false;
    if (::getauxval(AT_SECURE) != 0) return false;
    // Threads reading many files each free and allocate buffers of a few
    // hundred KiB per file: with the default sizes their arenas shrink after
    // each file and grow again, and every regrowth faults in fresh zeroed
    // pages. Arenas that grow by 16 MiB and keep what is freed, and such
    // buffers taken from the arenas rather than mapped one by one, fault
    // their pages in once. A search, a statistics run or a read starts a
    // dozen threads or more that allocate (the data-parallel pool, the
    // search pool, task threads). Fewer arenas than processors make them
    // wait for each other's arena lock (two arenas made a search's walk
    // threads spend more time switching on that lock than reading); the
    // C library's own limit of eight per processor gives every thread an
    // arena, each one's first pages and growth fresh huge pages the kernel
    // zeroes. One arena per processor (and two for the threads beside the
    // pool, see malloc_arena_limit) keeps the walk's threads busy at little
    // more memory. Settings already named are left as they are.
    const std::string arenas = std::to_string(malloc_arena_limit());
    const std::string_view kSettings[][2] = {
        {"glibc.malloc.hugetlb", "1"},
        {"glibc.malloc.top_pad", "16777216"},
        {"glibc.malloc.mmap_threshold", "33554432"},
        {"glibc.malloc.arena_max", arenas},
    };
    std::string value(tunables);
    for (const auto& [name, setting] : kSettings) {
        if (tunables.find(name) != std::string_view::npos) continue;
        if (!value.empty()) value += ':';
        value.append(name).append("=").append(setting);
    }
    return ::setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0;
}

void restart_with_huge_page_malloc(char** argv) {
    if (request_huge_page_malloc()) ::execv("/proc/self/exe", argv);
}

namespace {

// Empty: there was no GLIBC_TUNABLES; "=VALUE": there was, with VALUE.
constexpr const char* kTunablesBefore = "TALLOWMERE_TUNABLES_BEFORE";

void put_back(const std::string& kept) {
    if (kept.empty()) ::unsetenv("GLIBC_TUNABLES");
    else ::setenv("GLIBC_TUNABLES", kept.c_str() + 1, 1);
}

}  // namespace

bool restore_tunables_after_restart() {
    const char* kept = std::getenv(kTunablesBefore);
    if (!kept) return false;
    const std::string value = kept;
    ::unsetenv(kTunablesBefore);
    put_back(value);
    return true;
}

bool request_huge_page_malloc_for_self() {
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::string kept = current ? "=" + std::string(current) : std::string();
    if (!request_huge_page_malloc()) return false;
    if (::setenv(kTunablesBefore, kept.c_str(), 1) == 0) return true;
    put_back(kept);
    return false;
}

void restart_with_huge_page_malloc_for_self(char** argv) {
    // Restarted, or started by the launcher: the allocator has read the setting.
    if (restore_tunables_after_restart()) return;
    if (!request_huge_page_malloc_for_self()) return;
    ::execv("/proc/self/exe", argv);
    // No restart: the program goes on as it was started.
    restore_tunables_after_restart();
}

}  // namespace tallow
