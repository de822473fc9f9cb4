#include "util/pool_threads_apart.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <tbb/parallel_for.h>

using namespace tallow;

// The first thread's processor is told, and a pool thread moved off it may
// run on every processor it could before: the move leaves the process's
// allowed processors as they were, on every thread that worked.
TEST(PoolThreadsApart, ThreadsMayRunWhereTheyCouldBefore) {
    const int first = first_thread_processor();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, CPU_SETSIZE);
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);

    keep_pool_threads_apart();
    keep_pool_threads_apart();  // once is enough; again changes nothing
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<int> narrowed{0};
    tbb::parallel_for(0, 64, [&](int) {
        cpu_set_t now;
        if (::sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &before)) ++narrowed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(narrowed.load(), 0);
    EXPECT_GE(threads.size(), 1u);
}
