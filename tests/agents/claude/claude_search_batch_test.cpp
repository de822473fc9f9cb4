// Within a search the Claude listing looks at each file it reads for the
// query, and the byte test takes that finding while the file is unchanged; a
// file written to after the listing is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "agents/claude/claude_cwd_store.hpp"
#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/search.hpp"
#include "support/test_support.hpp"
#include "util/kept_file_blobs.hpp"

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

    const ClaudeSearchBatch batch("parser", false);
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

// The texts a session's row reading takes on the way (from the line where the
// byte test keeps it, the lines before it read again) are those the search's
// own read of the session gives: the same entries, shortened at the same hit
// or read whole, whatever the times after the hit and the lines that are not
// UTF-8 make of it.
TEST(ClaudeSearchBatch, TextsTakenWithTheRowAreTheSearchReadsOwn) {
    auto at = [](const std::string& uuid, const std::string& ts, const std::string& text, const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts + R"(",)" + extra +
               R"("message":{"content":")" + text + "\"}}\n";
    };
    const std::string compact = R"("isCompactSummary":true,)";
    const std::string begin = at("b", "2025-01-01", "begin");
    const std::string hit = at("h", "2025-01-02", "the ERROR here");
    const std::string reply = R"({"type":"assistant","uuid":"a","timestamp":"2025-01-03","message":{"content":"an error"}})" "\n";
    const std::string progress = R"({"type":"progress","uuid":"p","timestamp":"2025-01-05","data":{"error":"x"}})" "\n";
    std::string padding;  // a deep hit: lines the reading of the texts goes over first
    for (int i = 0; i < 40; ++i) padding += progress + at("n" + std::to_string(i), "2025-01-01", "more words");
    struct Case {
        const char* name;
        std::string content;
        bool shortened;
    };
    const Case cases[] = {
        {"in time order after a deep hit", begin + padding + hit + reply + progress + at("c", "2025-01-04", "error too", compact), true},
        {"a later compaction sorted first", begin + padding + hit + reply + progress + at("c", "2025-01-01", "error first", compact),
         false},
        {"the next reply placed before the hit",
         begin + hit + R"({"type":"assistant","uuid":"a","timestamp":"2025-01-01","message":{"content":"x"}})" "\n" +
             at("c", "2025-01-03", "summary", compact),
         false},
        {"a time missing up to the hit",
         begin + R"({"type":"user","uuid":"n","message":{"content":"no time"}})" "\n" + hit + at("c", "2025-01-01", "error first", compact),
         true},
        {"the hit in the last message", begin + padding + hit, false},
        {"line feeds after carriage returns", [&] {
             std::string crlf;
             for (char c : begin + hit + reply + at("c", "2025-01-04", "summary", compact)) {
                 if (c == '\n') crlf += '\r';
                 crlf += c;
             }
             return crlf;
         }(), true},
        {"a line that is not UTF-8 after the hit, then an earlier time",
         begin + hit + reply + "{\"type\":\"progress\",\"x\":\"\xff\"}\n" + at("c", "2025-01-01", "summary", compact), false},
        {"a line that is not UTF-8 after the hit, times in order",
         begin + hit + reply + "{\"type\":\"progress\",\"x\":\"\xff\"}\n" + at("c", "2025-01-04", "summary", compact), true},
        {"a line that is not UTF-8 before the hit", begin + at("x", "2025-01-01", "bad \xff") + hit + reply, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmtest::IsolatedEnv env;
        const fs::path file = env.home() / ".claude/projects/-work-p/11111111-1111-4111-8111-111111111111.jsonl";
        write(file, c.content);
        const ClaudeSearchBatch batch("error", false);
        const BatchScope scope(&batch);
        list_and_build("-work-p");
        auto kept = take_claude_search_texts(file.string(), "error");
        std::optional<SearchTexts> read;
        {
            const BatchScope none(nullptr);
            auto r = read_claude_search_hit_texts(file.string(), "error");
            ASSERT_TRUE(r);
            read = std::move(*r);
        }
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->complete, read->complete);
        EXPECT_EQ(!read->complete, c.shortened);
        ASSERT_EQ(kept->entries.size(), read->entries.size());
        for (size_t i = 0; i < read->entries.size(); ++i) {
            EXPECT_EQ(kept->entries[i].index, read->entries[i].index);
            EXPECT_EQ(kept->entries[i].uuid, read->entries[i].uuid);
            EXPECT_EQ(kept->entries[i].text, read->entries[i].text);
        }
    }
}

// A project's folder is its first session's last recorded "cwd", which holds
// only when every byte before it is UTF-8. A search that read the session
// whole for its row knows that and does not read it again: the folder it
// completes the project with is the plain listing's, wherever a line that is
// not UTF-8 lies, and a session written to since is read as ever.
TEST(ClaudeSearchBatch, ProjectFolderFromARowReadIsThePlainListings) {
    auto line = [](const std::string& cwd, const std::string& text) {
        return R"({"type":"user","cwd":")" + cwd + R"(","message":{"content":")" + text + "\"}}\n";
    };
    const std::string bad = "{\"type\":\"progress\",\"cwd\":\"/bad\",\"x\":\"\xff\"}\n";
    struct Case {
        const char* name;
        std::string content;
        std::string appended;  // written after the rows were read
        std::string folder;
    };
    const Case cases[] = {
        {"every line UTF-8", line("/work/one", "an error") + line("/work/two", "more"), "", "/work/two"},
        {"a bad line before the last cwd", line("/work/one", "an error") + bad + line("/work/two", "more"), "", "/work/one"},
        {"a bad line after the last cwd", line("/work/one", "an error") + line("/work/two", "more") + bad, "", "/work/two"},
        {"a bad line, then written to", line("/work/one", "an error") + bad + line("/work/two", "more"),
         line("/work/three", "later"), "/work/one"},
        {"written to, every line UTF-8", line("/work/one", "an error"), line("/work/three", "later"), "/work/three"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmtest::IsolatedEnv env;
        reload_claude_cwds();
        const fs::path file = env.home() / ".claude/projects/-work-p/11111111-1111-4111-8111-111111111111.jsonl";
        write(file, c.content);
        std::optional<ProjectSummary> searched;
        {
            const ClaudeSearchBatch batch("error");
            const BatchScope scope(&batch);
            auto listed = list_claude_projects();
            ASSERT_TRUE(listed && listed->size() == 1);
            list_and_build("-work-p");
            if (!c.appended.empty()) write(file, c.appended, true);
            searched = complete_claude_project_row(listed->front());
        }
        ASSERT_TRUE(searched);
        reload_claude_cwds();
        auto plain = list_claude_projects();
        ASSERT_TRUE(plain && plain->size() == 1);
        EXPECT_EQ(searched->displayPath, plain->front().displayPath);
        EXPECT_EQ(plain->front().displayPath, c.folder);
    }
    reload_claude_cwds();
}

// In a process that built the rows before (the desktop program lists a
// project's sessions before it searches them), the byte test of an unchanged
// file is answered from the texts a search kept of it, and a file changed
// since is read again.
TEST(ClaudeSearchBatch, KeptTextsAnswerTheByteTestOfRowsBuiltBefore) {
    tmtest::IsolatedEnv env;
    const fs::path file = env.home() / ".claude/projects/-work-p/11111111-1111-4111-8111-111111111111.jsonl";
    write(file, user_line("first") + user_line("fix the PARSER bug"));
    std::atomic<uint64_t> generation{0};
    auto snippets = [&] {
        SearchTextCache cache;
        SearchRequest request{"parser", std::nullopt, SearchScope::All, generation.load() + 1};
        auto hits = search_adapter_sessions(**agent_for("claude"), request, generation, cache);
        std::vector<std::string> out;
        EXPECT_TRUE(hits.has_value());
        if (hits)
            for (const SearchHit& h : *hits) out.push_back(h.snippet);
        return out;
    };
    EXPECT_EQ(snippets(), std::vector<std::string>{"fix the PARSER bug"});
    {
        KeptFileBlobs kept("claude-texts-v1.bin", uint64_t{64} << 20, uint64_t{8} << 20);
        const auto state = file_state(file.string());
        ASSERT_TRUE(state);
        auto packed = kept.find(path_cache_key(file), *state);
        ASSERT_TRUE(packed);
        auto entries = unpack_search_texts(*packed);
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 2u);
        entries->back().text = "a kept parser";
        kept.put(path_cache_key(file), *state, pack_search_texts(*entries));
        kept.save();
    }
    EXPECT_EQ(snippets(), std::vector<std::string>{"a kept parser"});
    write(file, user_line("and the parser again"), true);
    EXPECT_EQ(snippets(), std::vector<std::string>{"fix the PARSER bug"});
}

}  // namespace

namespace {

// What a whole reading tells of the lines after any hit: each case is a file's
// lines and the two answers.
TEST(ClaudeOrderFacts, TimesInOrderAndCompactionMarks) {
    const std::string user = R"({"type":"user","timestamp":"T","message":{"role":"user","content":"C"}})";
    auto line = [&](const std::string& time, const std::string& content) {
        std::string l = user;
        l.replace(l.find("\"T\"") + 1, 1, time);
        l.replace(l.find("\"C\"") + 1, 1, content);
        return l;
    };
    const std::string snapshot_late = R"({"type":"file-history-snapshot","snapshot":{"timestamp":"2026-09"}})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool in_order, compaction_free;
    };
    const std::vector<Case> cases = {
        {"in order", {line("2026-01", "a"), "", line("2026-02", "b")}, true, true},
        {"an earlier time later", {line("2026-02", "a"), line("2026-01", "b")}, false, true},
        {"a nested earlier time", {line("2026-02", "a"), R"({"type":"assistant","x":{"timestamp":"2026-01"}})"}, false, true},
        // A snapshot gives no message: its later time is no floor.
        {"a snapshot stamped later", {line("2026-01", "a"), snapshot_late, line("2026-02", "b")}, true, true},
        {"a time with an escape", {line("2026-01", "a"), R"({"type":"user","timestamp":"2026-02\u002d"})"}, false, false},
        {"a summary key", {line("2026-01", "a"), R"({"type":"user","isCompactSummary":true})"}, true, false},
        {"a summary text", {line("2026-01", "This session is being continued from a previous conversation")}, true, false},
        {"an escaped letter", {line("2026-01", "\\u0054his session")}, true, false},
        {"another escape", {line("2026-01", "\\u00e9 \\n")}, true, true},
        {"an escape cut at the end", {line("2026-01", "a") + "\\u0"}, false, false},
        {"marks in a line of no message", {R"({"type":"progress","isCompactSummary":true})"}, true, true},
    };
    for (const Case& c : cases) {
        ClaudeOrderFacts facts;
        for (const std::string& l : c.lines) facts.take(l);
        EXPECT_EQ(facts.times_in_order(), c.in_order) << c.name;
        EXPECT_EQ(facts.compaction_free(), c.compaction_free) << c.name;
    }
}

}  // namespace
