#include "util/kept_file_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

// The kept file is read row by row where it is laid out as it is written, and
// whole otherwise: either way the same rows are found, strings holding
// brackets and quotes included, and a row that is not JSON leaves the file
// out as a whole.
TEST(KeptFileFacts, EveryLayoutOfTheKeptFileGivesTheSameRows) {
    tmtest::IsolatedEnv env;
    const std::string tricky = R"(["/a]\"[{",1,2,3,4,5,"]}\\",{"k":["]",{"}":"\""}]}])";
    const std::string plain = R"(["/b",1,2,3,4,5,null,[1,[2]]])";
    struct Case {
        const char* name;
        std::string text;
        std::vector<const char*> found;
    };
    const std::vector<Case> cases = {
        {"as written", "{\"files\":[" + tricky + "," + plain + "]}", {"/a]\"[{", "/b"}},
        {"no rows", "{\"files\":[]}", {}},
        {"spaced", "{ \"files\" : [ " + tricky + " ,\n " + plain + " ] }\n", {"/a]\"[{", "/b"}},
        {"another member first", "{\"v\":1,\"files\":[" + plain + "]}", {"/b"}},
        {"a row that is not JSON", "{\"files\":[" + plain + R"(,["/c",1,2,3,4,5,tru,1]]})", {}},
        {"a row cut short", "{\"files\":[" + plain + R"(,["/c",1,2,3)", {}},
        {"bytes after the end", "{\"files\":[" + plain + "]}x", {}},
        {"not an array of rows", R"({"files":{"/b":1}})", {}},
    };
    for (const Case& c : cases) {
        tmtest::write_bytes(kept_path("t.json"), c.text);
        KeptFileFacts facts("t.json", 2);
        for (const char* key : {"/a]\"[{", "/b", "/c"}) {
            const bool want = std::find(c.found.begin(), c.found.end(), std::string_view(key)) != c.found.end();
            EXPECT_EQ(facts.find(key).has_value(), want) << c.name << ": " << key;
        }
        if (auto a = facts.find("/a]\"[{")) {
            EXPECT_EQ(a->facts, (std::vector<std::string>{R"("]}\\")", R"({"k":["]",{"}":"\""}]})"})) << c.name;
        }
        if (auto b = facts.find("/b")) {
            EXPECT_EQ(b->state, (FileState{1, 2, 3, 4, 5})) << c.name;
            EXPECT_EQ(b->facts, (std::vector<std::string>{"null", "[1,[2]]"})) << c.name;
        }
    }
}

// A store follows the data folder when it moves, back and forth, and writes
// only into the folder its records were read from.
TEST(KeptFileFacts, TheDataFolderIsLookedUpAgainWhenItMoves) {
    tmtest::IsolatedEnv env;
    const fs::path first = *tallow::app_data_dir();
    tmtest::write_bytes(first / "listing" / "t.json", R"({"files":[["/a",1,2,3,4,5,1]]})");
    KeptFileFacts facts("t.json", 1);
    EXPECT_TRUE(facts.find("/a"));
    const fs::path second = env.root() / "second-data";
    tmtest::write_bytes(second / "listing" / "t.json", R"({"files":[["/b",1,2,3,4,5,1]]})");
    {
        tmtest::ScopedEnv moved("TALLOWMERE_DATA_DIR", second.c_str());
        EXPECT_FALSE(facts.find("/a"));
        EXPECT_TRUE(facts.find("/b"));
        facts.put("/c", {kKeptState, {"2"}});
    }
    // Back in the first folder: what was put in the second is not written here.
    EXPECT_TRUE(facts.find("/a"));
    EXPECT_FALSE(facts.find("/c"));
    facts.save();
    EXPECT_EQ(tmtest::read_file(first / "listing" / "t.json"), R"({"files":[["/a",1,2,3,4,5,1]]})");
}

// The rows are written in the order of their keys, whatever order they were
// learned or read in: a listing looks its files up in path order.
TEST(KeptFileFacts, RowsAreWrittenInTheOrderOfTheirKeys) {
    tmtest::IsolatedEnv env;
    tmtest::write_bytes(kept_path("t.json"), R"({"files":[["/d/2",1,2,3,4,5,1],["/a",1,2,3,4,5,1]]})");
    KeptFileFacts facts("t.json", 1);
    for (const char* key : {"/d/1", "/c", "/d", "/b"}) facts.put(key, {kKeptState, {"7"}});
    facts.save();
    const std::string text = tmtest::read_file(kept_path("t.json"));
    std::vector<std::size_t> at;
    for (const char* key : {"/a", "/b", "/c", "/d", "/d/1", "/d/2"}) {
        at.push_back(text.find("[\"" + std::string(key) + "\","));
        ASSERT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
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
    // One fact is given only of a record that holds the state asked for.
    EXPECT_EQ(facts.find_fact("/a", kKeptState, 1), "2");
    EXPECT_FALSE(facts.find_fact("/a", other, 1));
    EXPECT_FALSE(facts.find_fact("/a", kKeptState, 2));
    EXPECT_FALSE(facts.find_fact("/b", kKeptState, 0));
    // All facts at once, on the same terms.
    EXPECT_EQ(facts.find_facts("/a", kKeptState), (std::vector<std::string>{"null", "2"}));
    EXPECT_FALSE(facts.find_facts("/a", other));
    EXPECT_FALSE(facts.find_facts("/b", kKeptState));
    facts.save();
    fs::remove(kept_path("t.json"));
    facts.save();
    EXPECT_FALSE(fs::exists(kept_path("t.json")));
}

// Records read from the kept file and left alone are written back as they
// were read beside one that changed; a fact is told apart from its neighbours
// however its brackets, quotes and commas lie, and one written otherwise than
// a parse gives it (an escape) is given as parsed.
TEST(KeptFileFacts, RecordsReadAndLeftAloneAreWrittenBackAsRead) {
    tmtest::IsolatedEnv env;
    const FileState at{1, 2, 3, 4, 5};
    const std::vector<std::string> a_facts = {R"(["x,]",{"k":[1,"}"]}])", R"("[y,")", "null"};
    const std::string a = R"(["/a",1,2,3,4,5,["x,]",{"k":[1,"}"]}],"[y,",null])";
    const std::string b = R"(["/b",1,2,3,4,5,true,[false,7],"z\u00e9"])";
    const std::string c = R"(["/c",1,2,3,4,5,1,2,3])";
    tmtest::write_bytes(kept_path("t.json"), "{\"files\":[" + a + "," + b + "," + c + "]}");
    {
        KeptFileFacts facts("t.json", 3);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(facts.find_fact("/a", at, i), a_facts[i]) << i;
        EXPECT_EQ(facts.find_facts("/a", at), a_facts);
        EXPECT_EQ(facts.find_fact("/b", at, 2), "\"zé\"");
        EXPECT_TRUE(facts.put_fact("/c", at, 1, "[true,8]"));
        // The facts looked at in place are those find_facts copies out: a
        // record as written, one given as parsed and one changed here; none
        // of a record at another state or of a key without one.
        auto looked = [&](const std::string& key, const FileState& state) -> std::optional<std::vector<std::string>> {
            std::vector<std::string> seen;
            const bool called = facts.look_at_facts(key, state, [&](const std::string_view* texts) {
                seen.assign(texts, texts + 3);
            });
            if (!called) return std::nullopt;
            return seen;
        };
        FileState other = at;
        other.inode += 1;
        for (const char* key : {"/a", "/b", "/c", "/d"}) {
            EXPECT_EQ(looked(key, at), facts.find_facts(key, at)) << key;
            EXPECT_FALSE(looked(key, other)) << key;
        }
        EXPECT_TRUE(looked("/c", at));
        facts.save();
    }
    KeptFileFacts next("t.json", 3);
    EXPECT_EQ(next.find("/a")->facts, a_facts);
    EXPECT_EQ(next.find("/b")->facts, (std::vector<std::string>{"true", "[false,7]", "\"zé\""}));
    EXPECT_EQ(next.find("/c")->facts, (std::vector<std::string>{"1", "[true,8]", "3"}));
}

}  // namespace
