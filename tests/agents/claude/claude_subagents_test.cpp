/*
 * Checks how a child transcript is found from a parent's path and an agent id, and when it is
 * refused. read_claude_child_session wants the parent to link the id in a toolUseResult and the
 * child's first conversation record to agree on session, agent and side-chain flag.
 * find_subagent_transcript gives a path without needing such a link, and it holds the rules on id,
 * folder shape and symbolic links. The fixture writes matching parent and child files, and the
 * tests then spoil one thing at a time.
 */
#include <gtest/gtest.h>

#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "agents/claude/claude_test_home.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

struct SubagentHome : tmtest::ClaudeTestHome {

    // A parent session S1 in project P whose Task result links `linked`.
    std::string parent(const std::string& rel, const std::string& linked) {
        // The records form a chain u, c, r by parentUuid. The result r answers the tool use t, and
        // its agentId is what links the child to this parent.
        std::string body =
            R"({"type":"user","uuid":"u","sessionId":"S1","message":{"content":"go"}})" "\n"
            R"({"type":"assistant","uuid":"c","parentUuid":"u","message":{"content":[{"type":"tool_use","id":"t","name":"Task","input":{}}]}})" "\n"
            R"({"type":"user","uuid":"r","parentUuid":"c","toolUseResult":{"agentId":")" + linked +
            R"("},"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}})" "\n";
        return dir.write(".claude/projects/" + rel, body).string();
    }
    // The summary line in front makes the reader skip ahead to the user record. sidechain is
    // pasted in as raw JSON, so a caller can pass a bare boolean or, with its own quotes, a
    // string.
    std::string child(const std::string& rel, const std::string& sessionId, const std::string& agentId,
                      const std::string& sidechain = "true", const std::string& extraLines = "") {
        std::string body = R"({"type":"summary"})" "\n" R"({"type":"user","uuid":"k1","sessionId":")" + sessionId +
                           R"(","agentId":")" + agentId + R"(","isSidechain":)" + sidechain +
                           R"(,"message":{"content":"child prompt"}})" "\n" + extraLines;
        return dir.write(".claude/projects/" + rel, body).string();
    }
};

}  // namespace

TEST(ClaudeSubagents, ReadsALinkedAndVerifiedChild) {
    SubagentHome h;
    std::string parent = h.parent("P/S1.jsonl", "abc");
    std::string child = h.child("P/S1/subagents/agent-abc.jsonl", "S1", "abc");
    auto t = read_claude_child_session(parent, "abc");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->schemaVersion, 1);
    EXPECT_EQ(t->agent, "claude");
    // The result is the resolved path, and the temporary directory may itself lie behind a link,
    // so the written path is resolved before comparing.
    EXPECT_EQ(t->path, fs::canonical(child).string());
    ASSERT_EQ(t->messages.size(), 1u);
    EXPECT_EQ(t->messages[0].turnId, "k1");  // a side-chain prompt of a sub-agent file
    EXPECT_FALSE(t->watchDigest);
    EXPECT_FALSE(t->matchedMessageCount);
}

TEST(ClaudeSubagents, RefusesUnlinkedAndUnverifiedChildren) {
    SubagentHome h;
    std::string parent = h.parent("P/S1.jsonl", "abc");
    h.child("P/S1/subagents/agent-other.jsonl", "S1", "other");
    // The child file exists and agrees with itself, but the parent links only abc. A missing link
    // has its own message, apart from that of a failed verification.
    EXPECT_EQ(read_claude_child_session(parent, "other").error(), "No linked Claude Code child transcript for this parent");

    const std::string unverified = "No verified Claude Code child transcript for this parent";
    EXPECT_EQ(read_claude_child_session(parent, "abc").error(), unverified);  // missing file
    // Three cases change one field each: the session, the agent, the flag set to false. The last
    // gives the flag as the string "true", which must not pass for the boolean.
    struct Case {
        const char* session;
        const char* agent;
        const char* sidechain;
    } cases[] = {{"S2", "abc", "true"}, {"S1", "xyz", "true"}, {"S1", "abc", "false"}, {"S1", "abc", "\"true\""}};
    for (const Case& c : cases) {
        h.child("P/S1/subagents/agent-abc.jsonl", c.session, c.agent, c.sidechain);
        EXPECT_EQ(read_claude_child_session(parent, "abc").error(), unverified) << c.session << c.agent << c.sidechain;
    }
}

TEST(ClaudeSubagents, RefusesChildrenReachedThroughLinks) {
    SubagentHome h;
    std::string parent = h.parent("P/S1.jsonl", "abc");
    // Session, agent and flag all match here, so the refusal below comes from the link and not
    // from the content.
    std::string real = h.child("elsewhere/agent-abc.jsonl", "S1", "abc");
    fs::create_directories(h.projects / "P/S1/subagents");
    fs::create_symlink(real, h.projects / "P/S1/subagents/agent-abc.jsonl");
    EXPECT_EQ(read_claude_child_session(parent, "abc").error(), "No verified Claude Code child transcript for this parent");

    // A linked sub-agent folder is refused too.
    std::string parent2 = h.parent("P/S2.jsonl", "def");
    h.child("other/subagents/agent-def.jsonl", "S2", "def");
    fs::create_directories(h.projects / "P/S2");
    fs::create_directory_symlink(h.projects / "other/subagents", h.projects / "P/S2/subagents");
    EXPECT_FALSE(find_subagent_transcript(parent2, "def"));
}

TEST(ClaudeSubagents, FindsSiblingsOfASubagentParent) {
    SubagentHome h;
    std::string a = h.child("P/S1/subagents/agent-a.jsonl", "S1", "a");
    std::string b = h.child("P/S1/subagents/agent-b.jsonl", "S1", "b");
    // The children of a parent that is itself a sub-agent file are looked for beside it, in the
    // same subagents folder. File a holds no link to b, and b is found all the same.
    EXPECT_EQ(find_subagent_transcript(a, "b"), fs::canonical(b).string());
    EXPECT_FALSE(find_subagent_transcript(a, "a"));  // the parent itself
}

TEST(ClaudeSubagents, AgentIdsAreChecked) {
    SubagentHome h;
    std::string parent = h.parent("P/S1.jsonl", "abc");
    // An id of 128 characters is found below once its file exists, while 129 gives nothing. The id
    // becomes part of a file name, so separators, dots, spaces and the empty id are refused as
    // well.
    EXPECT_FALSE(find_subagent_transcript(parent, std::string(129, 'a')));
    for (const char* bad : {"", "a.b", "a/b", "a b", "../x"}) EXPECT_FALSE(find_subagent_transcript(parent, bad)) << bad;
    std::string ok(128, 'a');
    h.child("P/S1/subagents/agent-" + ok + ".jsonl", "S1", ok);
    EXPECT_TRUE(find_subagent_transcript(parent, ok));
}

TEST(ClaudeSubagents, ParentOutsideTheRootOrOfTheWrongShape) {
    SubagentHome h;
    h.child("P/S1/subagents/agent-abc.jsonl", "S1", "abc");
    // One folder too deep: a parent file sits directly in its project folder or in a session's
    // subagents folder. The other parent below has a fitting name but lies outside the projects
    // root.
    std::string deep = h.parent("P/x/S1.jsonl", "abc");
    EXPECT_FALSE(find_subagent_transcript(deep, "abc"));
    std::string outside = h.dir.write("out/S1.jsonl", "").string();
    EXPECT_FALSE(find_subagent_transcript(outside, "abc"));
}

TEST(ClaudeSubagents, FirstConversationRecordSkipsOtherRecords) {
    tmtest::TempDir dir;
    // The summary and the line that is not JSON are skipped. The field n shows that the assistant
    // record came back and not the later user record.
    auto path = dir.write("a.jsonl", "{\"type\":\"summary\"}\nnot json\n{\"type\":\"assistant\",\"n\":1}\n{\"type\":\"user\"}\n");
    auto reader = JsonlLineReader::open(path.string());
    ASSERT_TRUE(reader);
    simdjson::dom::parser parser;
    auto rec = first_conversation_record(*reader, parser);
    ASSERT_TRUE(rec);
    EXPECT_EQ(int64_t((*rec)["n"]), 1);

    // Bytes that are not UTF-8 end the search, unlike the broken JSON above, so the user record
    // behind them is not reached.
    auto none = dir.write("b.jsonl", "{\"type\":\"summary\"}\n\xff\n{\"type\":\"user\"}\n");
    auto r2 = JsonlLineReader::open(none.string());
    EXPECT_FALSE(first_conversation_record(*r2, parser));
}
