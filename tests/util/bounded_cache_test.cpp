#include <gtest/gtest.h>

#include <string>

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
    cache.put("k20000", 0, 20000);
    EXPECT_EQ(cache.size(), 15000u);
    EXPECT_EQ(cache.get("k0", 0), std::nullopt);
    EXPECT_EQ(cache.get("k5001", 0), std::nullopt);
    EXPECT_EQ(cache.get("k5002", 0), 5002);
    EXPECT_EQ(cache.get("k1", 0), 1);
    EXPECT_EQ(cache.get("k20000", 0), 20000);
}

TEST(BoundedCache, PathKeysMeetAcrossSpellings) {
    EXPECT_EQ(path_cache_key("/a//b/"), path_cache_key("/a/b"));
    EXPECT_NE(path_cache_key("/a/b"), path_cache_key("a/b"));
}

TEST(BoundedCache, PathKeys) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {{"/a//b/", "/a/b"}, {"/", "/"}, {"//", "/"}, {"a/b", "a/b"}, {"a/./b", "a/./b"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(path_cache_key(c.path), c.key) << c.path;
}
