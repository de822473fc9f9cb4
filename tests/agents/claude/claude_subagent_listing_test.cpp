/*
 * Builds small Claude projects roots in a temporary home and checks which transcripts the adapter
 * turns into rows, both for one parent session and for a whole project folder. The files are
 * one-line transcripts with a sessionId of their own, so the ids in the result tell which files
 * were read and which session a row is counted under. Good files lie beside links, directories and
 * odd names, and the ids show that these add nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/claude/claude_adapter.hpp"
#include "agents/claude/claude_test_home.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

std::string prompt(const std::string& session, const std::string& text) {
    return R"({"type":"user","uuid":"u","sessionId":")" + session + R"(","timestamp":"2025-01-01T00:00:00Z","message":{"content":")" +
           text + R"("}})";
}

// Sorted, so the tests don't depend on the order of rows. Repeats are kept: two agents of S1 must
// give S1 twice, not once.
std::vector<std::string> ids(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ClaudeSubagentListing, SubagentRowsCarryTheParentSessionId) {
    tmtest::ClaudeTestHome h;
    ClaudeAdapter claude;
    std::string s1 = h.session("P/S1.jsonl", {prompt("S1", "parent")});
    EXPECT_TRUE(claude.list_subagent_summaries(s1).empty());  // no sub-agent folder
    h.session("P/S1/subagents/agent-a.jsonl", {prompt("S1", "first")});
    h.session("P/S1/subagents/agent-b.jsonl", {prompt("S1", "second")});
    h.session("P/S1/subagents/notes.txt", {"x"});
    // A directory whose name fits the agent pattern must not become a row, nor must notes.txt
    // above.
    fs::create_directories(h.projects / "P/S1/subagents/agent-dir.jsonl");
    auto rows = claude.list_subagent_summaries(s1);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"S1", "S1"}));
}

TEST(ClaudeSubagentListing, LinkedSubagentFoldersGiveNoRows) {
    tmtest::ClaudeTestHome h;
    ClaudeAdapter claude;
    std::string s1 = h.session("P/S1.jsonl", {prompt("S1", "parent")});
    h.session("Q/elsewhere/subagents/agent-a.jsonl", {prompt("S1", "first")});
    // The target holds a well-formed agent file, so the empty result is due to the link at P/S1.
    fs::create_directory_symlink(h.projects / "Q/elsewhere", h.projects / "P/S1");
    EXPECT_TRUE(claude.list_subagent_summaries(s1).empty());
}

TEST(ClaudeSubagentListing, AllSessionsOfAProject) {
    tmtest::ClaudeTestHome h;
    ClaudeAdapter claude;
    h.session("P/S1.jsonl", {prompt("S1", "one")});
    h.session("P/S2.jsonl", {prompt("S2", "two")});
    h.session("P/S1/subagents/agent-a.jsonl", {prompt("S1", "a")});
    h.session("P/S1/subagents/agent-b.jsonl", {prompt("S1", "b")});
    std::string outside = h.dir.write("outside/x.jsonl", prompt("X", "x") + "\n").string();
    fs::create_symlink(outside, h.projects / "P/x.jsonl");
    auto rows = claude.list_all_sessions("P");
    ASSERT_TRUE(rows) << rows.error();
    // S1 comes three times: the session itself and its agents a and b. The linked x.jsonl would
    // have added X.
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{"S1", "S1", "S1", "S2"}));
    auto missing = claude.list_all_sessions("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read session directory: No such file or directory (os error 2)");
}

// The path check is made once per folder: what it let through file by file
// still holds, and what it refused still gives no row.
TEST(ClaudeSubagentListing, RowsPassThePathCheckOfTheirFolder) {
    tmtest::ClaudeTestHome h;
    ClaudeAdapter claude;
    h.session("P/S1.jsonl", {prompt("S1", "one")});
    // The records inside these two files are well formed, so S2 or S3 would show up in the ids if
    // the file name did not rule them out.
    h.session("P/S\xff.jsonl", {prompt("S2", "name not UTF-8")});
    h.session("P/S3.JSONL", {prompt("S3", "other extension")});
    h.dir.write("outside/L/S4.jsonl", prompt("S4", "behind a linked project") + "\n");
    h.dir.write("outside/L/S5/subagents/agent-a.jsonl", prompt("S5", "behind a linked project") + "\n");
    fs::create_directory_symlink(h.dir.path() / "outside/L", h.projects / "L");
    auto rows = claude.list_all_sessions("P");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{"S1"}));
    auto linked = claude.list_all_sessions("L");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(linked->empty());
}
