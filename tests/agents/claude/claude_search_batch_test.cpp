// Within a search the Claude listing looks at each file it reads for the
// query, and the byte test takes that finding while the file is unchanged; a
// file written to after the listing is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_session.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

std::string user_line(const std::string& text) {
    return R"({"type":"user","uuid":"u1","cwd":"/work/p","timestamp":"2025-05-01T10:00:00.000Z","message":{"role":"user","content":")" +
           text + "\"}}\n";
}

void write(const fs::path& p, const std::string& content, bool append = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, append ? std::ios::app : std::ios::trunc) << content;
}

uint64_t modified_ms(const fs::path& p) {
    auto t = fs::last_write_time(p);
    auto sys = std::chrono::file_clock::to_sys(t);
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count());
}

// Lists a project within the current search and builds each row, as the
// search does for the sessions it gets to.
void list_and_build(const std::string& project) {
    auto list = list_claude_sessions(project, 0, 10);
    ASSERT_TRUE(list);
    for (const SessionSummary& row : list->sessions) {
        EXPECT_TRUE(row.title.empty());  // listed bare
        auto built = complete_claude_session_row(row);
        ASSERT_TRUE(built);
        EXPECT_FALSE(built->title.empty());
    }
}

TEST(ClaudeSearchBatch, ListingFindsTheQueryAndTheByteTestTakesItWhileTheFileIsUnchanged) {
    tmtest::IsolatedEnv env;
    const fs::path dir = env.home() / ".claude/projects/-work-p";
    const fs::path hit = dir / "11111111-1111-4111-8111-111111111111.jsonl";
    const fs::path miss = dir / "22222222-2222-4222-8222-222222222222.jsonl";
    write(hit, user_line("fix the PARSER bug"));
    write(miss, user_line("nothing to see"));

    const ClaudeSearchBatch batch("parser");
    const BatchScope scope(&batch);
    list_and_build("-work-p");
    EXPECT_EQ(batch.finding(hit.string(), fs::file_size(hit), modified_ms(hit)), std::optional<bool>(true));
    EXPECT_EQ(batch.finding(miss.string(), fs::file_size(miss), modified_ms(miss)), std::optional<bool>(false));
    // Another size or time is no finding.
    EXPECT_EQ(batch.finding(miss.string(), fs::file_size(miss) + 1, modified_ms(miss)), std::nullopt);
    EXPECT_TRUE(claude_contains_any(hit.string(), "parser"));
    EXPECT_FALSE(claude_contains_any(miss.string(), "parser"));
    // Another query is looked for in the file itself.
    EXPECT_TRUE(claude_contains_any(miss.string(), "nothing"));

    write(miss, user_line("and now a parser"), true);
    EXPECT_TRUE(claude_contains_any(miss.string(), "parser"));
}

// A session that the byte test keeps and whose title and id do not hold the
// query has its prompts' texts read with its row, the texts the search's test
// would read (up to the hit); they are taken once, only while the file is
// unchanged, and only for the query they were read for.
TEST(ClaudeSearchBatch, KeepsThePromptTextsOfTheSessionsItsTestWillRead) {
    tmtest::IsolatedEnv env;
    const fs::path dir = env.home() / ".claude/projects/-work-p";
    const fs::path hit = dir / "11111111-1111-4111-8111-111111111111.jsonl";
    const fs::path titled = dir / "22222222-2222-4222-8222-222222222222.jsonl";
    const fs::path miss = dir / "33333333-3333-4333-8333-333333333333.jsonl";
    const fs::path changed = dir / "44444444-4444-4444-8444-444444444444.jsonl";
    const fs::path again = dir / "55555555-5555-4555-8555-555555555555.jsonl";
    write(hit, user_line("first") + user_line("fix the PARSER bug") + user_line("the parser later"));
    write(again, user_line("first") + user_line("fix the PARSER bug") + user_line("the parser later"));
    write(titled, user_line("the parser again"));  // its title holds the query
    write(miss, user_line("nothing to see"));
    write(changed, user_line("a parser too"));

    const ClaudeSearchBatch batch("parser");
    const BatchScope scope(&batch);
    list_and_build("-work-p");
    write(changed, user_line("more"), true);

    // Read up to the first text holding the query, and given for it only.
    EXPECT_FALSE(take_claude_search_texts(again.string(), "other"));
    auto kept = take_claude_search_texts(hit.string(), "parser");
    auto read = read_claude_search_hit_texts(hit.string(), "parser");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(read);
    EXPECT_FALSE(kept->complete);
    EXPECT_EQ(kept->complete, read->complete);
    ASSERT_EQ(kept->entries.size(), 2u);
    ASSERT_EQ(kept->entries.size(), read->entries.size());
    for (size_t i = 0; i < read->entries.size(); ++i) {
        EXPECT_EQ(kept->entries[i].index, read->entries[i].index);
        EXPECT_EQ(kept->entries[i].uuid, read->entries[i].uuid);
        EXPECT_EQ(kept->entries[i].text, read->entries[i].text);
    }
    EXPECT_FALSE(take_claude_search_texts(hit.string(), "parser"));  // once
    EXPECT_FALSE(take_claude_search_texts(titled.string(), "parser"));
    EXPECT_FALSE(take_claude_search_texts(miss.string(), "parser"));
    EXPECT_FALSE(take_claude_search_texts(changed.string(), "parser"));
    {
        const BatchScope none(nullptr);
        EXPECT_FALSE(take_claude_search_texts(hit.string(), "parser"));
    }
}

// A file that lacks a piece of the query may still hold it once a prompt's
// link or path is taken out; only the lines holding such a mark are read,
// and only a prompt there can hold the query. The same goes for a query that
// stands in replies, tool results and notes only: a session is worth reading
// only when a record that gives a prompt holds it (such records are read on
// their own up to a share of the file, past which they count unread).
TEST(ClaudeSearchBatch, EditMarksCountOnlyInTheRecordsThatGivePrompts) {
    const std::string assistant =
        R"x({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"see [doc](docs/x.md) and call(/tmp/t.py)"}]}})x"
        "\n";
    const std::string tool_result =
        R"x({"type":"user","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"[a](b.md) alpha(/x/y)omega"}]}})x"
        "\n";
    const std::string common =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"an error"}]}})" "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"Error: fix"}]}})" "\n"
        R"({"type":"system","subtype":"api_error","content":"error"})" "\n"
        R"({"type":"progress","data":{"error":"x"}})" "\n";
    const std::string big_result = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
                                   std::string(200000, 'x') + R"( error"}]}})" "\n";
    struct Case {
        std::string content, query;
        bool may_hold;
    };
    const Case cases[] = {
        {user_line("plain alpha") + assistant + tool_result, "alphaomega", false},
        {user_line("alpha[notes](docs/notes.md)omega") + assistant, "alphaomega", true},
        {user_line("alpha[notes](docs/notes.md)omega"), "alphazeta", false},
        {assistant + user_line("run alpha(/tmp/t.py)omega"), "alpha()omega", true},
        {tool_result + user_line("see /tmp/clipboard-1.png"), "image #1", true},  // left to the full read
        {user_line("not json") + "{\"type\":\"user\",\"message\":[](\n", "alphaomega", false},
        {common + user_line("hello"), "error", false},
        {common + user_line("fix"), "fix error", false},
        {common + user_line("an ERROR here"), "error", true},
        {common + R"({"type":"system","subtype":"local_command","content":"error: gone"})" "\n", "error", true},
        {common + R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"then the error"}})" "\n", "error", true},
        {common + user_line("bad \xff error"), "error", true},  // left to the full read
        {big_result, "error", true},  // past the share read on its own
    };
    for (const Case& c : cases) {
        tmtest::IsolatedEnv env;
        const fs::path file = env.home() / ".claude/projects/-work-p/11111111-1111-4111-8111-111111111111.jsonl";
        write(file, c.content);
        const ClaudeSearchBatch batch(c.query);
        const BatchScope scope(&batch);
        list_and_build("-work-p");
        EXPECT_EQ(batch.finding(file.string(), fs::file_size(file), modified_ms(file)), std::optional<bool>(c.may_hold))
            << c.content << " / " << c.query;
    }
}

TEST(ClaudeSearchBatch, SessionListingTakesTheProjectListsFilesOnce) {
    tmtest::IsolatedEnv env;
    const fs::path projects = env.home() / ".claude/projects";
    for (const char* project : {"-work-a", "-work-b"})
        write(projects / project / "11111111-1111-4111-8111-111111111111.jsonl", user_line("first"));
    auto ids = [](const std::string& project) {
        std::vector<std::string> out;
        auto list = list_claude_sessions(project, 0, 10);
        EXPECT_TRUE(list.has_value());
        if (list)
            for (const SessionSummary& s : list->sessions) out.push_back(s.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> one = {"11111111-1111-4111-8111-111111111111"};
    const std::vector<std::string> two = {"11111111-1111-4111-8111-111111111111",
                                          "33333333-3333-4333-8333-333333333333"};

    const ClaudeSearchBatch batch("x");
    const BatchScope scope(&batch);
    auto listed = list_claude_projects();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    for (const char* project : {"-work-a", "-work-b"})
        write(projects / project / "33333333-3333-4333-8333-333333333333.jsonl", user_line("later"));
    // Within the search, a project's sessions are those the project list saw,
    // once; the next listing reads the folder again.
    EXPECT_EQ(ids("-work-a"), one);
    EXPECT_EQ(ids("-work-a"), two);
    EXPECT_EQ(ids("-work-b"), one);
    {
        const BatchScope none(nullptr);
        EXPECT_EQ(ids("-work-b"), two);
    }
}

// A search lists the projects without their paths (finding one reads a session
// file of each project) and completes only the rows it answers hits in; the
// completed row is the one the plain listing gives.
TEST(ClaudeSearchBatch, ProjectPathsWaitForTheRowsTheSearchCompletes) {
    tmtest::IsolatedEnv env;
    const fs::path projects = env.home() / ".claude/projects";
    const fs::path real = env.home() / "work/my.app";
    fs::create_directories(real);
    const std::string other = encode_project_dir_name((env.home() / "work/my-app").string());
    write(projects / other / "11111111-1111-4111-8111-111111111111.jsonl",
          R"({"type":"user","cwd":")" + real.string() + R"(","message":{"content":"hi"}})" "\n");
    write(projects / "-nowhere-x" / "22222222-2222-4222-8222-222222222222.jsonl", "{}\n");

    auto plain = list_claude_projects();
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 2u);
    for (const ProjectSummary& p : *plain) EXPECT_FALSE(complete_claude_project_row(p)) << p.dirName;

    const ClaudeSearchBatch batch("x");
    const BatchScope scope(&batch);
    auto listed = list_claude_projects();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), plain->size());
    for (size_t i = 0; i < listed->size(); ++i) {
        const ProjectSummary& bare = (*listed)[i];
        const ProjectSummary& want = (*plain)[i];
        EXPECT_EQ(bare.dirName, want.dirName);
        EXPECT_EQ(bare.sessionCount, want.sessionCount);
        EXPECT_EQ(bare.lastModified, want.lastModified);
        EXPECT_TRUE(bare.displayPath.empty());
        EXPECT_FALSE(bare.exists);
        auto full = complete_claude_project_row(bare);
        ASSERT_TRUE(full) << bare.dirName;
        EXPECT_EQ(full->displayPath, want.displayPath);
        EXPECT_EQ(full->exists, want.exists);
    }
    // The working folder whose encoding differs from the folder's name is kept
    // as recorded; a project without one takes its folder's name.
    auto row_of = [&](const std::string& key) {
        return *std::find_if(plain->begin(), plain->end(), [&](const ProjectSummary& p) { return p.dirName == key; });
    };
    EXPECT_EQ(row_of(other).displayPath, real.string());
    EXPECT_TRUE(row_of(other).exists);
    EXPECT_EQ(row_of("-nowhere-x").displayPath, "/nowhere/x");
    EXPECT_FALSE(row_of("-nowhere-x").exists);
}

}  // namespace
