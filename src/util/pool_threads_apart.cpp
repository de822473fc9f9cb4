#include "util/pool_threads_apart.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include <tbb/task_scheduler_observer.h>

#include "util/huge_pages.hpp"
#include "util/regular_file.hpp"

namespace tallow {

namespace {

// Told by the pool of each thread that starts working in it.
class ApartObserver final : public tbb::task_scheduler_observer {
public:
    ApartObserver() { observe(true); }

    void on_scheduler_entry(bool worker) override {
        // The threads that work in the pool allocate most of a run's memory.
        make_arena_room();
        // Once per thread: later on the system places it as it sees fit.
        thread_local bool placed = false;
        if (!worker || placed) return;
        placed = true;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
        const int here = ::sched_getcpu();
        if (here < 0 || here >= CPU_SETSIZE || here != first_thread_processor()) return;
        cpu_set_t others = allowed;
        CPU_CLR(here, &others);
        // Narrowing the set moves the thread at once; widening it again
        // leaves it where it went.
        if (::sched_setaffinity(0, sizeof others, &others) != 0) return;
        ::sched_setaffinity(0, sizeof allowed, &allowed);
    }
};

}  // namespace

int first_thread_processor() {
    // /proc/self/stat is the first thread's: "PID (NAME) STATE …", the
    // processor its 39th field. The name may hold spaces and parentheses, so
    // the fields are counted from the last closing parenthesis (field 2's end).
    UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    char buf[1024];
    uint64_t got = 0;
    if (!pread_fully(fd.get(), buf, sizeof buf, 0, got)) return -1;
    const std::string_view text(buf, got);
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos) return -1;
    for (int field = 2; field < 39; ++field) {
        at = text.find(' ', at + 1);
        if (at == std::string_view::npos) return -1;
    }
    int cpu = -1;
    const char* begin = text.data() + at + 1;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), cpu);
    if (ec != std::errc() || end == begin) return -1;
    return cpu;
}

void keep_pool_threads_apart() {
    // Observes for the rest of the process, and is never destroyed: at exit
    // the pool may be torn down before the statics, and what the pool keeps
    // for an observer stays reachable through it.
    static ApartObserver* const observer = new ApartObserver;
    (void)observer;
}

}  // namespace tallow
