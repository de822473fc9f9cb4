/*
 * Checks the file that keeps model prices between runs: its text format, its age limit and the
 * places it may be read from or written to. Parsing is all or nothing, so one bad price field
 * makes the whole file unusable. Loading adds the checks on file type and size and tells whether
 * the prices are still fresh. Writing goes through pricing_cache_path, which gives no path when
 * the folder is not a real one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "stats/pricing_cache.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// The data is pasted in as raw text, since a JSON library would drop the duplicate keys that some
// cases need.
std::string cache_text(uint64_t ts, const std::string& data) {
    return R"({"timestamp_secs":)" + std::to_string(ts) + R"(,"data":)" + data + "}";
}

constexpr const char* kCosts = R"({"input":3e-06,"output":1.5e-05,"cache_write":0,"cache_read":0.1,"context":9})";

}  // namespace

// Unknown top-level members are accepted, and "context" may be missing, but a repeated key is
// refused at each level: top, model and price field. The timestamp must be written as an integer,
// so 5.0 fails, and a context of 4294967296 is one more than 32 bits hold.
TEST(PricingCache, ParsesOnlyWholeValidFiles) {
    struct Case {
        std::string text;
        bool usable;
    } cases[] = {
        {cache_text(5, std::string(R"({"m":)") + kCosts + "}"), true},
        {cache_text(5, "{}"), true},
        {R"({"data":{},"timestamp_secs":5,"extra":[1]})", true},
        {cache_text(5, R"({"m":{"input":1,"output":2,"cache_write":3,"cache_read":4}})"), true},  // no context
        {cache_text(5, R"({"m":{"input":1,"output":2,"cache_write":3}})"), false},  // no cache_read
        {cache_text(5, R"({"m":{"input":1,"output":"2","cache_write":3,"cache_read":4}})"), false},
        {cache_text(5, R"({"m":{"input":1,"output":2,"cache_write":3,"cache_read":4,"context":-1}})"), false},
        {cache_text(5, R"({"m":{"input":1,"output":2,"cache_write":3,"cache_read":4,"context":4294967296}})"), false},
        {cache_text(5, R"({"m":{"input":1,"input":1,"output":2,"cache_write":3,"cache_read":4}})"), false},
        {cache_text(5, std::string(R"({"m":)") + kCosts + R"(,"m":)" + kCosts + "}"), false},
        {R"({"timestamp_secs":5,"timestamp_secs":5,"data":{}})", false},
        {R"({"timestamp_secs":-5,"data":{}})", false},
        {R"({"timestamp_secs":5.0,"data":{}})", false},
        {R"({"timestamp_secs":5})", false},
        {R"({"timestamp_secs":5,"data":[]})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pricing_cache(c.text).has_value(), c.usable) << c.text;

    // What is written reads back the same.
    PricingCacheFile file{77, {{"a", ModelCosts{3e-06, 15 * 1e-6, 0.1, 0.0, 200000}}, {"b/c", ModelCosts{}}}};
    auto back = parse_pricing_cache(serialize_pricing_cache(file));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp_secs, 77u);
    // Prices are compared exactly. 15 * 1e-6 is 1.4999999999999999e-05 and not 1.5e-05, so the
    // writer must keep enough digits to give back the same double.
    EXPECT_EQ(back->data, file.data);
    // Pins the exact text: members in this order, prices with a decimal point even when whole, and
    // the context as an integer.
    EXPECT_EQ(serialize_pricing_cache({1, {{"m", ModelCosts{1, 0.5, 0, 0, 2}}}}),
              R"({"timestamp_secs":1,"data":{"m":{"input":1.0,"output":0.5,"cache_write":0.0,"cache_read":0.0,"context":2}}})");
}

// The limit is one day: an age of 86,399 seconds is fresh and 86,400 is not. A timestamp ahead of
// the clock counts as fresh, unless the clock itself is negative. A stale file still loads; only
// its flag differs.
TEST(PricingCache, LoadsRegularFilesAndTellsTheirAge) {
    tmtest::TempDir dir;
    const int64_t now = 1'700'000'000;
    struct Case {
        int64_t written;
        int64_t now;
        bool fresh;
    } cases[] = {
        {now - 86'399, now, true},
        {now - 86'400, now, false},
        {now + 1000, now, true},  // written "in the future"
        {0, -1, false},           // a clock before 1970
    };
    for (const auto& c : cases) {
        const fs::path p = dir.write("c.json", cache_text(uint64_t(c.written), "{}"));
        auto loaded = load_pricing_cache(p, c.now);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fresh, c.fresh) << c.written;
    }

    // 32 MiB are read, one byte more is not; neither is a link to a good file.
    std::string big = cache_text(uint64_t(now), "{}");
    // Trailing spaces are valid JSON whitespace, so both big files would parse and size alone
    // decides between them.
    big.append(size_t(kMaxPricingBytes) - big.size(), ' ');
    const fs::path exact = dir.write("exact.json", big);
    EXPECT_TRUE(load_pricing_cache(exact, now));
    const fs::path over = dir.write("over.json", big + " ");
    EXPECT_FALSE(load_pricing_cache(over, now));
    const fs::path good = dir.write("good.json", cache_text(uint64_t(now), "{}"));
    fs::create_symlink(good, dir.path() / "link.json");
    EXPECT_FALSE(load_pricing_cache(dir.path() / "link.json", now));
    EXPECT_FALSE(load_pricing_cache(dir.path(), now));
    EXPECT_FALSE(load_pricing_cache(dir.path() / "missing.json", now));
}

TEST(PricingCache, WritesOnlyThroughAPlainFolder) {
    tmtest::IsolatedEnv env;
    const fs::path data = env.root() / "data";
    auto path = pricing_cache_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, data / "pricing" / "model-pricing-v5.json");

    const PriceTable table{{"m", ModelCosts{1e-6, 2e-6, 0, 0, 5}}};
    write_pricing_cache(table);
    // Without a given time the age is taken from the current clock, so a file just written must be
    // fresh.
    auto loaded = load_pricing_cache(*path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->fresh);
    EXPECT_EQ(loaded->table, table);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "pricing"), fs::directory_iterator()), 1);  // no temporary left

    // A "pricing" link to a folder, or a file in its place: no cache at all.
    fs::remove_all(data / "pricing");
    // The link's target is a real, empty folder, so a write that followed the link would leave a
    // file there to be seen.
    fs::create_directories(env.root() / "elsewhere");
    fs::create_directory_symlink(env.root() / "elsewhere", data / "pricing");
    EXPECT_FALSE(pricing_cache_path());
    write_pricing_cache(table);
    EXPECT_TRUE(fs::is_empty(env.root() / "elsewhere"));
    // Removes the link itself, not the folder it points to, which frees the name for the plain
    // file.
    fs::remove(data / "pricing");
    tmtest::write_bytes(data / "pricing", "x");
    EXPECT_FALSE(pricing_cache_path());
}
