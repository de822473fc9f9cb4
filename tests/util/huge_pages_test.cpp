#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/test_support.hpp"
#include "util/huge_pages.hpp"

TEST(RequestHugePageMalloc, AddsTheSettingOnceKeepingOthers) {
    struct Case {
        const char* before;  // nullptr: unset
        bool changed;
        std::string after;
    };
    // One arena per processor this process may run on, at least two, and two
    // for the threads beside the pool's.
    const size_t arenas = tallow::malloc_arena_limit();
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    EXPECT_EQ(arenas, std::max<size_t>(CPU_COUNT(&cpus), 2) + 2);
    const std::string arena_max = ":glibc.malloc.arena_max=" + std::to_string(arenas);
#define kSizes ":glibc.malloc.top_pad=16777216:glibc.malloc.mmap_threshold=33554432"
    const Case cases[] = {
        {nullptr, true, "glibc.malloc.hugetlb=1" kSizes + arena_max},
        {"", true, "glibc.malloc.hugetlb=1" kSizes + arena_max},
        // An arena limit already chosen is kept.
        {"glibc.malloc.arena_max=2", true, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1" kSizes},
        // A size already chosen is kept.
        {"glibc.malloc.top_pad=4096", true,
         "glibc.malloc.top_pad=4096:glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432" + arena_max},
        {"glibc.malloc.hugetlb=0", false, "glibc.malloc.hugetlb=0"},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", false, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2"},
    };
#undef kSizes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(unset)");
        tmtest::ScopedEnv env("GLIBC_TUNABLES", c.before);
        EXPECT_EQ(tallow::request_huge_page_malloc(), c.changed);
        const char* now = std::getenv("GLIBC_TUNABLES");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now), c.after);
        EXPECT_FALSE(tallow::request_huge_page_malloc());  // never added twice
        EXPECT_EQ(std::string(std::getenv("GLIBC_TUNABLES")), c.after);
    }
}

// The program's restart keeps the caller's value aside; the restarted program
// puts it back for what it starts.
TEST(RequestHugePageMalloc, TheRestartedProgramPutsTheCallersSettingBack) {
    struct Case {
        const char* kept;  // TALLOWMERE_TUNABLES_BEFORE; nullptr: unset
        bool restored;
        const char* after;  // GLIBC_TUNABLES after; nullptr: unset
    };
    const Case cases[] = {
        {nullptr, false, "glibc.malloc.hugetlb=1"},  // not a restart: left alone
        {"", true, nullptr},
        {"=", true, ""},
        {"=glibc.malloc.arena_max=2", true, "glibc.malloc.arena_max=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept ? c.kept : "(unset)");
        tmtest::ScopedEnv tunables("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1");
        tmtest::ScopedEnv kept("TALLOWMERE_TUNABLES_BEFORE", c.kept);
        EXPECT_EQ(tallow::restore_tunables_after_restart(), c.restored);
        EXPECT_EQ(std::getenv("TALLOWMERE_TUNABLES_BEFORE"), nullptr);
        const char* now = std::getenv("GLIBC_TUNABLES");
        if (c.after) {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(std::string(now), c.after);
        } else {
            EXPECT_EQ(now, nullptr);
        }
    }
}
