#include "util/kept_file_facts.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/dirs.hpp"

namespace fs = std::filesystem;
using tallow::FileState;
using tallow::KeptFileFacts;

namespace {

const FileState kKeptState{10, 20, 30, 40, 50};

fs::path kept_path(const char* name) { return *tallow::app_data_dir() / "listing" / name; }

// Records written by one process are read by the next with their facts as
// written; a row of the wrong shape is left out, the others kept.
TEST(KeptFileFacts, RecordsOutliveTheProcessAndDamagedRowsAreLeftOut) {
    tmtest::IsolatedEnv env;
    {
        KeptFileFacts facts("t.json", 2);
        EXPECT_FALSE(facts.find("/a"));
        facts.put("/a", {kKeptState, {"[\"x\",null]", "7"}});
        facts.put("/b", {kKeptState, {"null", "\"caf\\u00e9\""}});
        facts.put("/short", {kKeptState, {"1"}});  // not two facts: not kept
        facts.save();
    }
    std::string text = tmtest::read_file(kept_path("t.json"));
    const std::string row = "[\"/c\",1,2,3,4,5,true,false]";
    text.insert(text.find('[', 1) + 1, row + ",[\"/bad\",1,2,3,4,5,true],[\"/worse\",\"1\",2,3,4,5,1,2],");
    tmtest::write_bytes(kept_path("t.json"), text);

    KeptFileFacts next("t.json", 2);
    auto a = next.find("/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state, kKeptState);
    EXPECT_EQ(a->facts, (std::vector<std::string>{"[\"x\",null]", "7"}));
    EXPECT_EQ(next.find("/b")->facts[1], "\"café\"");
    EXPECT_EQ(next.find("/c")->facts, (std::vector<std::string>{"true", "false"}));
    for (const char* gone : {"/short", "/bad", "/worse"}) EXPECT_FALSE(next.find(gone)) << gone;

    // A damaged file counts as empty.
    tmtest::write_bytes(kept_path("t.json"), "{\"files\":[[\"/a\",1,");
    next.reload();
    EXPECT_FALSE(next.find("/a"));
}

// One fact changes only in a record that still holds the state it was learned
// at; nothing is written when nothing changed.
TEST(KeptFileFacts, AFactJoinsOnlyARecordOfTheSameState) {
    tmtest::IsolatedEnv env;
    KeptFileFacts facts("t.json", 2);
    EXPECT_FALSE(facts.put_fact("/a", kKeptState, 1, "1"));
    facts.put("/a", {kKeptState, {"null", "null"}});
    FileState other = kKeptState;
    other.changedNs += 1;
    EXPECT_FALSE(facts.put_fact("/a", other, 1, "1"));
    EXPECT_FALSE(facts.put_fact("/a", kKeptState, 2, "1"));
    EXPECT_TRUE(facts.put_fact("/a", kKeptState, 1, "2"));
    EXPECT_EQ(facts.find("/a")->facts[1], "2");
    facts.save();
    fs::remove(kept_path("t.json"));
    facts.save();
    EXPECT_FALSE(fs::exists(kept_path("t.json")));
}

}  // namespace
