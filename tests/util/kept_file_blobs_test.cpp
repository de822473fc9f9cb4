#include "util/kept_file_blobs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.hpp"
#include "util/dirs.hpp"

namespace fs = std::filesystem;
using tallow::FileState;
using tallow::KeptFileBlobs;

namespace {

const FileState kBlobState{10, 20, 30, 40, 50};
const FileState kBlobLater{11, 21, 31, 40, 50};

fs::path blob_path(const char* name) { return *tallow::app_data_dir() / "listing" / name; }

// A value outlives the process under the state it was kept for, and only
// under that one; a record seen under another state is not written again.
TEST(KeptFileBlobs, ValuesOutliveTheProcessUnderTheirState) {
    tmtest::IsolatedEnv env;
    const std::string binary("a\0b\xff\n", 5);
    {
        KeptFileBlobs blobs("t.bin", 1 << 20, 1 << 10);
        EXPECT_FALSE(blobs.find("/a", kBlobState));
        blobs.put("/a", kBlobState, "first");
        blobs.put("/b", kBlobState, binary);
        blobs.put("/empty", kBlobState, "");
        blobs.put("/big", kBlobState, std::string(2000, 'x'));  // over the value bound: not kept
        blobs.save();
    }
    KeptFileBlobs next("t.bin", 1 << 20, 1 << 10);
    EXPECT_TRUE(next.holds("/a", kBlobState));
    EXPECT_EQ(next.find("/a", kBlobState), "first");
    EXPECT_EQ(next.find("/b", kBlobState), binary);
    EXPECT_EQ(next.find("/empty", kBlobState), "");
    EXPECT_FALSE(next.find("/big", kBlobState));
    EXPECT_FALSE(next.find("/a", kBlobLater));  // the file changed: dropped
    next.put("/c", kBlobLater, "third");
    next.save();
    next.reload();
    EXPECT_FALSE(next.find("/a", kBlobState));
    EXPECT_EQ(next.find("/b", kBlobState), binary);
    EXPECT_EQ(next.find("/c", kBlobLater), "third");
}

// A value's bytes taken where the kept file holds them stay as they were read
// while the store writes its file anew and reads the new one, and read as
// find gives them.
TEST(KeptFileBlobs, BytesTakenInPlaceOutliveARewrite) {
    tmtest::IsolatedEnv env;
    {
        KeptFileBlobs blobs("t.bin", 1 << 20, 1 << 10);
        blobs.put("/a", kBlobState, "first");
        blobs.put("/b", kBlobState, std::string(700, 'b'));
        blobs.save();
    }
    KeptFileBlobs next("t.bin", 1 << 20, 1 << 10);
    auto a = next.find_bytes("/a", kBlobState);
    auto b = next.find_bytes("/b", kBlobState);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, "first");
    EXPECT_EQ(b->bytes, next.find("/b", kBlobState));
    next.put("/a", kBlobLater, "changed");
    next.save();
    next.reload();
    EXPECT_EQ(next.find("/a", kBlobLater), "changed");
    EXPECT_FALSE(next.find_bytes("/a", kBlobState));
    EXPECT_EQ(a->bytes, "first");
    EXPECT_EQ(b->bytes, std::string(700, 'b'));
}

// Past the bound on all values, those this process used are kept first.
TEST(KeptFileBlobs, TheBoundKeepsTheValuesUsedFirst) {
    tmtest::IsolatedEnv env;
    {
        KeptFileBlobs blobs("t.bin", 1 << 20, 1 << 10);
        for (const char* key : {"/a", "/b", "/c"}) blobs.put(key, kBlobState, std::string(600, key[1]));
        blobs.save();
    }
    KeptFileBlobs bounded("t.bin", 1300, 1 << 10);
    EXPECT_TRUE(bounded.find("/c", kBlobState));
    bounded.put("/d", kBlobState, std::string(600, 'd'));
    bounded.save();
    bounded.reload();
    EXPECT_EQ(bounded.find("/c", kBlobState), std::string(600, 'c'));
    EXPECT_EQ(bounded.find("/d", kBlobState), std::string(600, 'd'));
    EXPECT_FALSE(bounded.find("/a", kBlobState));
    EXPECT_FALSE(bounded.find("/b", kBlobState));
}

// A damaged kept file gives nothing it did not keep: a cut or rewritten
// file leaves it out, a damaged value leaves that value out.
TEST(KeptFileBlobs, DamageIsLeftOut) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        size_t kept;
    };
    const Case cases[] = {
        {"untouched", [](std::string&) {}, 2},
        {"cut in the values", [](std::string& s) { s.resize(s.size() - 3); }, 0},
        {"cut in the index", [](std::string& s) { s.resize(40); }, 0},
        {"a byte of the last value", [](std::string& s) { s[s.size() - 2] ^= 1; }, 1},
        {"a byte of the index", [](std::string& s) { s[34] ^= 1; }, 0},
        {"another version", [](std::string& s) { s[4] = 9; }, 0},
        {"not this kind of file", [](std::string& s) { s = "{\"files\":[]}"; }, 0},
        {"empty", [](std::string& s) { s.clear(); }, 0},
    };
    const std::pair<const char*, const char*> values[] = {{"/a", "the first value"}, {"/b", "the second value"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmtest::IsolatedEnv env;
        {
            KeptFileBlobs blobs("t.bin", 1 << 20, 1 << 10);
            for (const auto& [key, value] : values) blobs.put(key, kBlobState, value);
            blobs.save();
        }
        std::string bytes = tmtest::read_file(blob_path("t.bin"));
        c.damage(bytes);
        tmtest::write_bytes(blob_path("t.bin"), bytes);
        KeptFileBlobs next("t.bin", 1 << 20, 1 << 10);
        size_t kept = 0;
        for (const auto& [key, value] : values)
            if (auto found = next.find(key, kBlobState)) {
                EXPECT_EQ(*found, value);
                ++kept;
            }
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace
