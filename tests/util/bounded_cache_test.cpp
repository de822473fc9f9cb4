/*
 * Checks a string-keyed cache whose entries answer only to the stamp they were stored with, and
 * the path spelling used for its keys. A store under a known key replaces the entry; one that
 * would pass the upper bound drops the oldest stores down to a lower bound. The path tests tie
 * three functions together: one makes the key, one tells whether a path already is its key, and
 * one finds doubled separators.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/bounded_cache.hpp"

using namespace tallow;

TEST(BoundedCache, ValidWhileTheStampHolds) {
    BoundedCache<uint64_t, int> cache;
    cache.put("a", 1, 10);
    EXPECT_EQ(cache.get("a", 1), 10);
    EXPECT_EQ(cache.get("a", 2), std::nullopt);
    cache.put("a", 2, 20);
    EXPECT_EQ(cache.get("a", 2), 20);
    EXPECT_EQ(cache.get("a", 1), std::nullopt);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(BoundedCache, StoringThe20001stDropsThe5001OldestStores) {
    BoundedCache<uint64_t, int> cache;
    for (int i = 0; i < 20000; ++i) cache.put("k" + std::to_string(i), 0, i);
    EXPECT_EQ(cache.size(), 20000u);
    cache.get("k0", 0);        // a lookup does not renew an entry
    cache.put("k1", 0, 1);     // a replacement does
    // The 20001st key leaves 15000. With k1 renewed, the 5001 oldest are k0 and k2 to k5001, so
    // k5002 is the first one kept.
    cache.put("k20000", 0, 20000);
    EXPECT_EQ(cache.size(), 15000u);
    EXPECT_EQ(cache.get("k0", 0), std::nullopt);
    EXPECT_EQ(cache.get("k5001", 0), std::nullopt);
    EXPECT_EQ(cache.get("k5002", 0), 5002);
    EXPECT_EQ(cache.get("k1", 0), 1);
    EXPECT_EQ(cache.get("k20000", 0), 20000);
}

TEST(BoundedCache, StoresFromManyThreadsKeepTheBoundAndTheCount) {
    BoundedCache<uint64_t, int> cache;
    constexpr int kThreads = 8, kEach = 6000;  // 48000 stores: evictions race with stores
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < kEach; ++i) {
                cache.put("t" + std::to_string(t) + "-" + std::to_string(i), 0, i);
                // Half the index asks for an earlier key of the same thread, which may be evicted
                // by now, so the result is not checked.
                cache.get("t" + std::to_string(t) + "-" + std::to_string(i / 2), 0);
            }
        });
    for (std::thread& t : threads) t.join();
    // Lookups neither renew nor drop entries, so asking for every key gives a count to hold
    // against size().
    std::size_t held = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) held += cache.get("t" + std::to_string(t) + "-" + std::to_string(i), 0) ? 1 : 0;
    EXPECT_EQ(cache.size(), held);
    // The extra parentheses keep the macro from splitting its arguments at the template's comma.
    EXPECT_GE(held, (BoundedCache<uint64_t, int>::kKeepEntries));
    EXPECT_LE(held, (BoundedCache<uint64_t, int>::kMaxEntries));
}

TEST(BoundedCache, PathKeysMeetAcrossSpellings) {
    EXPECT_EQ(path_cache_key("/a//b/"), path_cache_key("/a/b"));
    EXPECT_NE(path_cache_key("/a/b"), path_cache_key("a/b"));
}

TEST(BoundedCache, PathKeys) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {{"/a//b/", "/a/b"}, {"/", "/"},       {"//", "/"},       {"a/b", "a/b"}, {"a/./b", "a/./b"},
                 {"", ""},           {"a/", "a"},       {"/a/b/", "/a/b"}, {"/a/b", "/a/b"}, {"a", "a"}};
    for (const auto& c : cases) {
        EXPECT_EQ(path_cache_key(c.path), c.key) << c.path;
        EXPECT_EQ(is_path_cache_key(c.path), std::string_view(c.path) == c.key) << c.path;
        // A trailing separator alone is no doubled one.
        EXPECT_EQ(tallow::has_doubled_separator(c.path), std::string_view(c.path).find("//") != std::string_view::npos)
            << c.path;
    }
    // Long paths are looked at several bytes at a time: a doubled separator
    // is met wherever it lies, a single one never counts.
    for (std::size_t size : {8, 9, 15, 16, 17, 40}) {
        // The single separator never falls on the last byte, where it would be trailing and the
        // path no longer a key.
        for (std::size_t at = 0; at + 1 < size; ++at) {
            std::string single(size, 'a'), doubled(size, 'a');
            single[at] = '/';
            doubled[at] = doubled[at + 1] = '/';
            EXPECT_TRUE(is_path_cache_key(single)) << single;
            EXPECT_FALSE(is_path_cache_key(doubled)) << doubled;
            EXPECT_FALSE(tallow::has_doubled_separator(single)) << single;
            EXPECT_TRUE(tallow::has_doubled_separator(doubled)) << doubled;
            // Collapsing the pair costs one byte, and a pair at the end loses both. For size 8,
            // "//aaaaaa" gives 7 bytes and "aaaaaa//" gives 6.
            EXPECT_EQ(path_cache_key(doubled).size(), at + 2 == size ? size - 2 : size - 1) << doubled;
        }
    }
}
