/*
 * Writes small JSONL session files into a throwaway agent home and checks what the session reader
 * makes of them. The builder functions produce single records, the home fixture places them under
 * its projects folder, and read_ok turns a path into the list of messages that the assertions
 * index. The first tests pin down message rules: which lines count, how parent links give turns,
 * and how task results link to sub-agents and get their labels. The later ones treat one plain
 * read as the reference and demand the same answer from faster variants: the search reads, reads
 * that stop at a hit, and reads cut into blocks. Inputs are chosen so that a wrong shortcut gives
 * a visibly different index, text or count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_session_read.hpp"
#include "agents/claude/claude_test_home.hpp"
#include "agents/search.hpp"
#include "util/jsonl_reader.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

using ClaudeHome = tmtest::ClaudeTestHome;

// Builds one user record as a JSON line without its line end. The text is pasted in unescaped, so
// a caller has to escape quotes and backslashes itself. extra goes between two members and must
// therefore end in a comma, as in "isSidechain":true, and a missing parent is written as null. The
// time is fixed one second before the one that assistant() writes.
std::string user(const std::string& uuid, const std::optional<std::string>& parent, const std::string& text,
                 const std::string& extra = "") {
    return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + (parent ? "\"" + *parent + "\"" : "null") +
           R"(,"timestamp":"2025-01-01T00:00:00.000Z",)" + extra + R"("message":{"role":"user","content":")" + text +
           R"("}})";
}

// Here content is a raw JSON value, not a text: a plain reply needs its own quotes, as in
// R"("done")", and a list of blocks is passed as an array. extra follows the same trailing-comma
// rule as in user().
std::string assistant(const std::string& uuid, const std::string& parent, const std::string& content,
                      const std::string& extra = "") {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
           R"(","timestamp":"2025-01-01T00:00:01.000Z",)" + extra + R"("message":{"model":"m","content":)" + content +
           "}}";
}

// A failed read is recorded as a test failure but still returns an empty list, so the test goes
// on. That is why callers assert the size before they index into the result.
std::vector<Msg> read_ok(const std::string& path) {
    auto r = read_claude_session(path);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::vector<Msg>{};
}

}  // namespace

// Blank lines, text that is not JSON, a JSON array and an object of a kind that gives no message
// are passed over one by one. None of them turns the read into an error, and a file without lines
// is a valid, empty session.
TEST(ClaudeSession, EmptyAndJunkFilesGiveNoMessages) {
    ClaudeHome h;
    EXPECT_TRUE(read_ok(h.session("p/empty.jsonl", {})).empty());
    EXPECT_TRUE(read_ok(h.session("p/junk.jsonl", {"", "  ", "not json", "[1]", "{\"type\":\"summary\"}"})).empty());
}

TEST(ClaudeSession, LocatorsParentsPhasesAndTurns) {
    ClaudeHome h;
    // Seven lines give four messages: the garbage, the blank and the progress line give none, but
    // they still count as lines. The progress record also stays in the parent table, because a1
    // hangs from it.
    std::string path = h.session(
        "p/s.jsonl",
        {
            user("u1", std::nullopt, "hello"),
            "garbage line",
            "",
            R"({"type":"progress","uuid":"p1","parentUuid":"u1"})",
            assistant("a1", "p1", R"([{"type":"text","text":"hi"},{"type":"tool_use","id":"t","name":"Bash","input":{}}])"),
            assistant("a2", "a1", R"([{"type":"text","text":"done"}])"),
            assistant("a3", "a2", R"([{"type":"thinking","thinking":"..."}])"),
        });
    auto msgs = read_ok(path);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].sourceLocator, TranscriptLocator(JsonlLocator{path, 1}));
    // Locators hold physical line numbers starting at 1. Before a1 stand u1, the garbage, the
    // blank and the progress line, so a1 is at 5 although it is only the second message.
    EXPECT_EQ(msgs[1].sourceLocator, TranscriptLocator(JsonlLocator{path, 5}));
    EXPECT_FALSE(msgs[0].parentUuid);
    // The parent is reported as the record states it, even where it is a record that gives no
    // message. It is not replaced by the nearest ancestor that is one.
    EXPECT_EQ(msgs[1].parentUuid, "p1");
    for (const Msg& m : msgs) EXPECT_EQ(m.turnId, "u1") << *m.uuid;  // the walk passes through p1
    // The id has a fixed length of 64 characters, whatever the length of the record's uuid, which
    // is two characters here.
    for (const Msg& m : msgs) EXPECT_EQ(m.msgId.size(), 64u);
    EXPECT_EQ(msgs[0].blocks[0].blockId, "B1");
}

// Each record breaks at most one condition. All but d stop with end_turn: a has text but also a
// tool call, b has only texts and becomes final, and c has only thinking. The last record has text
// but stops for a tool, so it gets no phase either.
TEST(ClaudeSession, FinalPhaseNeedsEndTurnAndTextWithoutTools) {
    ClaudeHome h;
    auto rec = [](const std::string& uuid, const std::string& content) {
        return R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"stop_reason":"end_turn","content":)" + content + "}}";
    };
    auto msgs = read_ok(h.session("p/s.jsonl", {
                                                   rec("a", R"([{"type":"text","text":"x"},{"type":"tool_use","name":"T"}])"),
                                                   rec("b", R"([{"type":"text","text":"x"},{"type":"text","text":"y"}])"),
                                                   rec("c", R"([{"type":"thinking","thinking":"x"}])"),
                                                   R"({"type":"assistant","uuid":"d","message":{"stop_reason":"tool_use","content":"x"}})",
                                               }));
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_FALSE(msgs[0].phase);
    EXPECT_EQ(msgs[1].phase, "final");
    EXPECT_FALSE(msgs[2].phase);
    EXPECT_FALSE(msgs[3].phase);
}

// The uuid x appears twice, first under u1 and then under an unknown parent. The reply a1 reaches
// the prompt only if the first entry wins: a1, x, u1. If the second replaced it, the walk would
// end at "nowhere" and the turn would be lost.
TEST(ClaudeSession, ParentTableKeepsFirstEntryAndCyclesHaveNoTurn) {
    ClaudeHome h;
    auto msgs = read_ok(h.session("p/s.jsonl", {
                                                   user("u1", std::nullopt, "prompt"),
                                                   R"({"type":"system","uuid":"x","parentUuid":"u1"})",
                                                   R"({"type":"system","uuid":"x","parentUuid":"nowhere"})",
                                                   assistant("a1", "x", R"("reply")"),
                                                   assistant("c1", "c2", R"("loop")"),
                                                   assistant("c2", "c1", R"("loop")"),
                                                   assistant("o1", "missing", R"("orphan")"),
                                               }));
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[1].turnId, "u1");
    // c1 and c2 name each other as parent, so the walk up has to notice that it goes round and
    // give up without a turn. The orphan o1 ends in the same way, because its parent has no
    // record.
    EXPECT_FALSE(msgs[2].turnId);
    EXPECT_FALSE(msgs[3].turnId);
    EXPECT_FALSE(msgs[4].turnId);
}

// The same three lines are read from two places, so only the path can explain the difference. In
// the main session the side prompt s belongs to the turn of p above it; in a file under subagents
// it is the prompt that opens the turn.
TEST(ClaudeSession, SidechainPromptsStartTurnsOnlyInSubagentFiles) {
    ClaudeHome h;
    std::vector<std::string> lines = {
        user("p", std::nullopt, "parent prompt"),
        user("s", std::string("p"), "side prompt", R"("isSidechain":true,)"),
        assistant("a", "s", R"("ok")", R"("isSidechain":true,)"),
    };
    auto main = read_ok(h.session("p/s.jsonl", lines));
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main[1].turnId, "p");
    EXPECT_EQ(main[2].turnId, "p");
    EXPECT_TRUE(main[1].sidechain);
    auto sub = read_ok(h.session("p/s/subagents/agent-x.jsonl", lines));
    EXPECT_EQ(sub[1].turnId, "s");
    EXPECT_EQ(sub[2].turnId, "s");
}

namespace {

// The call's input holds a prompt but no description, so a test that needs a described call has to
// build its own. The tool name is a parameter because only some tools launch sub-agents.
std::string task_call(const std::string& uuid, const std::string& parent, const std::string& toolId,
                      const std::string& name = "Task") {
    return assistant(uuid, parent,
                     R"([{"type":"tool_use","id":")" + toolId + R"(","name":")" + name + R"(","input":{"prompt":"go"}}])");
}

// The sub-agent's id stands in toolUseResult beside the message, not in the tool_result block,
// while toolId ties that block to its call. extraItems is appended inside the content array, so it
// must begin with a comma.
std::string task_result(const std::string& uuid, const std::string& parent, const std::string& toolId,
                        const std::string& agentId, const std::string& extraItems = "") {
    return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":")" + parent + R"(","toolUseResult":{"agentId":")" +
           agentId + R"("},"message":{"content":[{"type":"tool_result","tool_use_id":")" + toolId +
           R"(","content":"done"})" + extraItems + "]}}";
}

// Looks only at the first tool_result block of message i. A message without one gives an empty
// list, just like a result that is not linked, so a test expecting no link doesn't tell the two
// apart.
std::vector<std::string> child_ids(const std::vector<Msg>& msgs, size_t i) {
    for (const Block& b : msgs[i].blocks)
        if (b.kind == "tool_result") return b.childThreadIds();
    return {};
}

}  // namespace

// Calls and results alternate after the opening prompt, which puts call k at index 2k-1 and its
// result at 2k. The six pairs therefore have their results at 2, 4, 6, 8, 10 and 12. Every record
// gives a message, linked or not, hence 13 in all.
TEST(ClaudeSession, SubagentLinks) {
    ClaudeHome h;
    std::string long_id(129, 'a');
    auto msgs = read_ok(h.session(
        "p/s.jsonl", {
                         user("u", std::nullopt, "go"),
                         task_call("c1", "u", "t1"),
                         task_result("r1", "c1", "t1", "agent_1-x"),
                         task_call("c2", "r1", "t2", "Agent"),
                         task_result("r2", "c2", "t2", "a.b"),
                         task_call("c3", "r2", "t3"),
                         task_result("r3", "c3", "t3", long_id),
                         task_call("c4", "r3", "t4"),
                         task_result("r4", "c4", "t4", "two", R"(,{"type":"tool_result","tool_use_id":"t4","content":"x"})"),
                         task_call("c5", "r4", "t5", "Bash"),
                         task_result("r5", "c5", "t5", "notatask"),
                         task_call("c6", "r5", "t6"),
                         task_result("r6", "gone", "t6", "noparent"),
                     }));
    ASSERT_EQ(msgs.size(), 13u);
    // Letters, digits, an underscore and a hyphen are accepted in an id. The name Task is enough
    // to make the call a launch; no description is needed.
    EXPECT_EQ(child_ids(msgs, 2), std::vector<std::string>{"agent_1-x"});
    EXPECT_TRUE(child_ids(msgs, 4).empty());   // "." in the id
    EXPECT_TRUE(child_ids(msgs, 6).empty());   // 129 characters
    EXPECT_TRUE(child_ids(msgs, 8).empty());   // two results
    EXPECT_TRUE(child_ids(msgs, 10).empty());  // not a Task/Agent call
    // The result r6 names a parent that has no record, so the call can't be found through it. The
    // link is still made because t6 was launched exactly once before this line.
    EXPECT_EQ(child_ids(msgs, 12), std::vector<std::string>{"noparent"});  // the one earlier launch
}

// Two records share the uuid c1, one with the launch and one with plain text, so the result's
// parent is ambiguous. That drops the link even though t1 was launched only once: the fallback for
// a parent without a record does not apply to a parent that is there twice.
TEST(ClaudeSession, SubagentLinkNeedsAUniqueParent) {
    ClaudeHome h;
    auto msgs = read_ok(h.session("p/s.jsonl", {
                                                   user("u", std::nullopt, "go"),
                                                   task_call("c1", "u", "t1"),
                                                   assistant("c1", "u", R"("same uuid")"),
                                                   task_result("r1", "c1", "t1", "child"),
                                               }));
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_TRUE(child_ids(msgs, 3).empty());
}

// A sub-agent is named by its call's description; where the call gives none,
// by what Claude Code kept beside its transcript (agent-<id>.meta.json): its
// description, else its type. Anything doubtful there names nothing.
TEST(ClaudeSession, SubagentsWithoutADescriptionAreNamedByTheirSidecar) {
    ClaudeHome h;
    // Unlike task_call, this takes the whole input object, since having or lacking a description
    // there is what the cases vary.
    auto call = [](const std::string& uuid, const std::string& parent, const std::string& toolId,
                   const std::string& input) {
        return assistant(uuid, parent,
                         R"([{"type":"tool_use","id":")" + toolId + R"(","name":"Agent","input":)" + input + "}]");
    };
    struct Case {
        const char* what;
        std::string input;                  // the call's input
        std::optional<std::string> sidecar;  // the file's bytes; none: no file
        std::optional<std::string> label;    // the result's childLabel
    };
    // Valid JSON with a usable description, so that its size is the only ground for passing it
    // over: the padding alone is 70 * 1024 = 71680 bytes, and the limit is 65536.
    const std::string big = R"({"description":"x","pad":")" + std::string(70 * 1024, 'p') + R"("})";
    // The order of choice can be read off the first four cases: the call's description, then the
    // sidecar's description, then its type. When the call describes itself the result carries no
    // childLabel at all, even with a sidecar present. Blank texts count as missing, and a value of
    // the wrong JSON type, such as a number for agentType, names nothing.
    const std::vector<Case> cases = {
        {"the call describes it", R"({"description":"Find the parser","prompt":"go"})",
         R"({"agentType":"Explore","description":"Other words"})", std::nullopt},
        {"the sidecar's description", R"({"prompt":"go","subagent_type":"Explore"})",
         R"({"agentType":"Explore","description":"Map the tests"})", "Map the tests"},
        {"the sidecar's type", R"({"prompt":"go"})", R"({"agentType":"Plan"})", "Plan"},
        {"blank texts are passed over, the rest trimmed", R"({"description":"  ","prompt":"go"})",
         R"({"description":" ","agentType":" general-purpose "})", "general-purpose"},
        {"no sidecar", R"({"prompt":"go"})", std::nullopt, std::nullopt},
        {"a sidecar that is not JSON", R"({"prompt":"go"})", "{agentType: Plan", std::nullopt},
        {"a sidecar that names nothing", R"({"prompt":"go"})", R"({"agentType":7,"description":null})", std::nullopt},
        {"a sidecar that is not an object", R"({"prompt":"go"})", R"(["Plan"])", std::nullopt},
        {"a sidecar over 64 KiB", R"({"prompt":"go"})", big, std::nullopt},
    };
    // All cases share one session, so a sidecar that was matched to the wrong agent would show up
    // as another case's label.
    std::vector<std::string> lines = {user("u", std::nullopt, "go")};
    std::string last = "u";
    // Case i launches agent "a" plus i, whose sidecar is agent-a plus i: case 3 has call c3,
    // result r3 and the file agent-a3.meta.json. Each call hangs from the previous result, so the
    // records form a single chain under u.
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        lines.push_back(call("c" + n, last, "t" + n, cases[i].input));
        lines.push_back(task_result("r" + n, "c" + n, "t" + n, "a" + n));
        last = "r" + n;
        // Sidecars have to be on disk before the read below, as the labels are already part of the
        // messages it returns.
        if (cases[i].sidecar) h.dir.write(".claude/projects/p/s/subagents/agent-a" + n + ".meta.json", *cases[i].sidecar);
    }
    auto msgs = read_ok(h.session("p/s.jsonl", lines));
    ASSERT_EQ(msgs.size(), 1 + 2 * cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Index 0 is the prompt, then come pairs of call and result, so the result of case i is at
        // 2 + 2i. For case 0 that is 2, for case 3 it is 8.
        const Msg& result = msgs[2 + 2 * i];
        // The link to the sub-agent must stand in every case, including those with an unusable
        // sidecar. A bad sidecar costs the label, never the link.
        EXPECT_EQ(child_ids(msgs, 2 + 2 * i), std::vector<std::string>{"a" + std::to_string(i)}) << cases[i].what;
        EXPECT_EQ(result.blocks[0].childLabel().optional(), cases[i].label) << cases[i].what;
    }
}

// A sidecar reached through a link names nothing; a sub-agent's own transcript
// finds its siblings' sidecars in its folder.
TEST(ClaudeSession, SidecarsAreReadOnlyFromTheSubagentFolderItself) {
    ClaudeHome h;
    // The same three lines serve as a main session and as a sub-agent's own transcript. The agent
    // id sib is fixed, so each read below looks for agent-sib.meta.json and only the folder it is
    // looked for in changes.
    const std::vector<std::string> lines = {user("u", std::nullopt, "go", R"("isSidechain":true,)"),
                                            task_call("c", "u", "t"), task_result("r", "c", "t", "sib")};
    h.dir.write(".claude/projects/p/s/subagents/agent-sib.meta.json", R"({"description":"Sibling"})");
    // This transcript lies in the subagents folder itself, so the sidecar is its direct neighbour.
    // Searching for a further s/subagents folder below the transcript would miss it.
    auto nested = read_ok(h.session("p/s/subagents/agent-first.jsonl", lines));
    ASSERT_EQ(nested.size(), 3u);
    EXPECT_EQ(nested[2].blocks[0].childLabel().optional(), std::optional<std::string>("Sibling"));

    const fs::path target = h.dir.write("elsewhere/agent-x.meta.json", R"({"description":"Linked"})");
    fs::create_directories(h.projects / "q" / "s" / "subagents");
    // The link's target is a readable, valid sidecar, so a reader that followed the link would
    // report "Linked".
    fs::create_symlink(target, h.projects / "q" / "s" / "subagents" / "agent-sib.meta.json");
    auto linkedFile = read_ok(h.session("q/s.jsonl", lines));
    ASSERT_EQ(linkedFile.size(), 3u);
    EXPECT_FALSE(linkedFile[2].blocks[0].childLabel());

    fs::create_directories(h.projects / "r");
    // Here the sidecar is a regular file and a folder above it is the link: r/s leads to p/s,
    // where agent-sib.meta.json says "Sibling". Checking only the last part of the path would let
    // it through.
    fs::create_symlink(h.projects / "p" / "s", h.projects / "r" / "s");
    auto linkedFolder = read_ok(h.session("r/s.jsonl", lines));
    ASSERT_EQ(linkedFolder.size(), 3u);
    // The agent id comes from the session's own record, so it survives when the sidecar is
    // refused.
    EXPECT_EQ(child_ids(linkedFolder, 2), std::vector<std::string>{"sib"});
    EXPECT_FALSE(linkedFolder[2].blocks[0].childLabel());
}

// A compact summary anywhere in the file makes the reader sort the messages by time, but only when
// each message has one. File order b, c, a with the days 02, 01, 01 becomes c, a, b: c and a have
// equal times and keep their order from the file, so the sort has to be stable.
TEST(ClaudeSession, CompactionReordersByTimestampText) {
    ClaudeHome h;
    auto rec = [](const std::string& uuid, const std::string& ts, const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts + R"(",)" + extra +
               R"("message":{"content":"x"}})";
    };
    std::vector<std::string> lines = {
        rec("b", "2025-01-02"), rec("c", "2025-01-01", R"("isCompactSummary":true,)"), rec("a", "2025-01-01"),
    };
    auto sorted = read_ok(h.session("p/s.jsonl", lines));
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(*sorted[0].uuid, "c");
    EXPECT_EQ(*sorted[1].uuid, "a");
    EXPECT_EQ(*sorted[2].uuid, "b");
    // One message without a time is enough to switch the sorting off for the whole session. The
    // list then stays as written, with b first, instead of sorting only the part that has times.
    lines.push_back(R"({"type":"user","uuid":"z","message":{"content":"no time"}})");
    auto kept = read_ok(h.session("p/t.jsonl", lines));
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(*kept[0].uuid, "b");
}

// The third line holds a byte that can't occur in UTF-8. The reading ends there with success and
// the two messages before it; u4 is well formed but is not reached. This differs from a line that
// is merely bad JSON, which is skipped.
TEST(ClaudeSession, InvalidUtf8EndsTheReadingSilently) {
    ClaudeHome h;
    std::string bad = user("u3", std::nullopt, "bad \xff byte");
    auto msgs = read_ok(h.session("p/s.jsonl", {user("u1", std::nullopt, "a"), user("u2", std::nullopt, "b"), bad,
                                                user("u4", std::nullopt, "d")}));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(*msgs[1].uuid, "u2");
}

// The first n is far beyond 64 bits and the second is 2^64 - 1, the largest unsigned 64-bit value.
// Neither may cost the line its message, although the reader has no use for n.
TEST(ClaudeSession, HugeIntegersDoNotFailTheLine) {
    ClaudeHome h;
    auto msgs = read_ok(h.session(
        "p/s.jsonl", {R"({"type":"assistant","uuid":"a","n":123456789012345678901234567890,"message":{"content":[{"type":"tool_use","name":"X","input":{"big":-99999999999999999999,"s":"12345678901234567890123"}}]}})",
                      R"({"type":"assistant","uuid":"b","n":18446744073709551615,"message":{"content":"ok"}})"}));
    ASSERT_EQ(msgs.size(), 2u);
    // An integer that doesn't fit is kept as a floating-point number, so -99999999999999999999 is
    // shown as -1e20. The digits inside quotes are a text and must come through unchanged.
    EXPECT_EQ(msgs[0].blocks[0].toolInput, "{\n  \"big\": -1e20,\n  \"s\": \"12345678901234567890123\"\n}");
}

TEST(ClaudeSession, CrLfLinesAndMissingFinalLineFeed) {
    ClaudeHome h;
    // The bytes are written directly, because the line ends themselves are under test: two CR LF
    // pairs in a row, and no line feed after the last record.
    std::string path = h.dir.write(".claude/projects/p/s.jsonl",
                                   user("u1", std::nullopt, "a") + "\r\n\r\n" + user("u2", std::nullopt, "b")).string();
    auto msgs = read_ok(path);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].sourceLocator, TranscriptLocator(JsonlLocator{path, 3}));
}

// The prompt is at second 0. The file at 0.900 joins it as a block, the same file at 0.950 is not
// added again, and the one at 1.500 is more than a second late. None of the attachments becomes a
// message of its own, so one message with two blocks remains.
TEST(ClaudeSession, FileAttachmentJoinsTheRecentPrompt) {
    ClaudeHome h;
    auto att = [](const std::string& ts, const std::string& file) {
        return R"({"type":"attachment","uuid":"f","timestamp":")" + ts + R"(","attachment":{"type":"file","filename":")" +
               file + R"("}})";
    };
    auto msgs = read_ok(h.session("p/s.jsonl", {
                                                   user("u1", std::nullopt, "look"),
                                                   att("2025-01-01T00:00:00.900Z", "/a.txt"),
                                                   att("2025-01-01T00:00:00.950Z", "/a.txt"),
                                                   att("2025-01-01T00:00:01.500Z", "/late.txt"),
                                               }));
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].blocks.size(), 2u);
    EXPECT_EQ(msgs[0].blocks[1].kind, "file");
    EXPECT_EQ(msgs[0].blocks[1].filePath(), "/a.txt");
}

// The second record has no uuid, so its id has to come from something else that stays the same
// between reads. Comparing the whole lists also shows that nothing else in a message depends on
// the read.
TEST(ClaudeSession, MessageIdsAreStableAcrossReads) {
    ClaudeHome h;
    std::string path = h.session("p/s.jsonl", {user("u1", std::nullopt, "a"), R"({"type":"user","message":{"content":"b"}})"});
    auto a = read_ok(path), b = read_ok(path);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0].msgId, a[1].msgId);
}

TEST(ClaudeSession, RefusedPathsAndUnopenableFiles) {
    ClaudeHome h;
    // Creates the folder p, which mkfifo below needs to exist.
    h.session("p/s.jsonl", {});
    auto outside = h.dir.write("elsewhere/x.jsonl", "");
    // This file exists and has the right ending, so its place outside the projects folder is the
    // only reason to refuse it. The next path is the reverse: inside the folder, but with the
    // wrong ending and no file there, so the ending is checked before an open could fail.
    EXPECT_EQ(read_claude_session(outside.string()).error(), "Session is outside this agent's history root");
    EXPECT_EQ(read_claude_session((h.dir.path() / ".claude/projects/p/s.txt").string()).error(),
              "Only persisted session history can be read");
    std::string fifo = (h.dir.path() / ".claude/projects/p/pipe.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = read_claude_session(fifo);  // must not block waiting for a writer
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to open session: ")) << r.error();
}

TEST(ClaudeSession, RecentUserMessage) {
    Msg m;
    m.role = "user";
    m.timestamp = "2025-01-01T00:00:00.000Z";
    EXPECT_EQ(recent_user_message(&m, std::string("2025-01-01T00:00:01.000Z")), &m);
    EXPECT_EQ(recent_user_message(&m, std::string("2025-01-01T00:00:01.001Z")), nullptr);
    EXPECT_EQ(recent_user_message(&m, std::nullopt), nullptr);
    EXPECT_EQ(recent_user_message(&m, std::string("garbage")), nullptr);
    m.role = "assistant";
    EXPECT_EQ(recent_user_message(&m, std::string("2025-01-01T00:00:00.000Z")), nullptr);
}

// Nodes stand for texts, and a node becomes a record only when add() is called for it. That lets a
// parent be named before its own line is read, as with b and a here. find() returns kNone for a
// text that was never stored.
TEST(ClaudeSession, UuidGraphKeepsFirstRecordAndNamesEachTextOnce) {
    claude_read::UuidGraph g;
    EXPECT_EQ(g.find("a"), claude_read::UuidGraph::kNone);
    EXPECT_TRUE(g.add("b", "a"));     // "a" named as a parent before its record
    EXPECT_TRUE(g.add("a", std::nullopt));
    EXPECT_FALSE(g.add("b", "c"));    // the first record of "b" keeps its parent
    EXPECT_TRUE(g.add("d", ""));      // an empty parent is a text like any other
    // Enough texts that the table grows several times.
    for (int i = 0; i < 5000; ++i) g.add("n" + std::to_string(i + 1), "n" + std::to_string(i));
    // These checks run after 5000 further additions, so nodes stored before the table grew must
    // still be found, with their texts and parents intact.
    EXPECT_EQ(g.text(g.find("b")), "b");
    EXPECT_EQ(g.text(g.parent(g.find("b"))), "a");
    EXPECT_EQ(g.parent(g.find("a")), claude_read::UuidGraph::kNone);
    // The loop adds n1 to n5000, each naming the number before it, so n0 was only ever a parent.
    // It has a node but isn't a record.
    EXPECT_FALSE(g.is_record(g.find("n0")));
    EXPECT_TRUE(g.is_record(g.find("n5000")));
    // "c" occurred only as the parent in the refused second add of "b". A refused add must leave
    // nothing behind, not even the text.
    EXPECT_EQ(g.find("c"), claude_read::UuidGraph::kNone);
    // Interning a known text returns its existing node rather than a second one; otherwise links
    // made through the two would not meet.
    EXPECT_EQ(g.intern("n17"), g.find("n17"));

    claude_read::ParentTable t = g.to_table();
    EXPECT_EQ(t.size(), 5003u);  // records only: not "n0", "c" or ""
    EXPECT_EQ(t.at("b"), std::optional<std::string>("a"));
    EXPECT_EQ(t.at("a"), std::nullopt);
    EXPECT_EQ(t.at("d"), std::optional<std::string>(""));
    EXPECT_EQ(t.at("n4000"), std::optional<std::string>("n3999"));
    EXPECT_FALSE(t.contains("n0"));
}

// Turns can't be settled while lines are read in order: early hangs from late, late from c0, and
// c0 from the prompt, but both of those come after early. The long chain requires a walk of 3000
// steps from end up to p, which must neither hit a depth limit nor lose the turn.
TEST(ClaudeSession, LongChainsFindTheirPromptWhateverOrderTheRecordsCameIn) {
    ClaudeHome h;
    std::vector<std::string> lines{user("p", std::nullopt, "prompt")};
    // A reply whose parent's record only comes later in the file, then a long chain.
    lines.push_back(assistant("early", "late", R"("reply")"));
    lines.push_back(R"({"type":"system","uuid":"late","parentUuid":"c0"})");
    // c0 hangs from the prompt p and each later record from the one before it, up to c2999.
    // Progress records give no message, so only p, early and end are left.
    for (int i = 0; i < 3000; ++i)
        lines.push_back(R"({"type":"progress","uuid":"c)" + std::to_string(i) + R"(","parentUuid":")" +
                        (i == 0 ? std::string("p") : "c" + std::to_string(i - 1)) + R"("})");
    lines.push_back(assistant("end", "c2999", R"("done")"));
    auto msgs = read_ok(h.session("p/chain.jsonl", lines));
    ASSERT_EQ(msgs.size(), 3u);
    for (const Msg& m : msgs) EXPECT_EQ(m.turnId, "p") << *m.uuid;
}

// The read a search makes keeps the full read's list: as many messages, in
// the same order, with the same searchable texts at the same places.
TEST(ClaudeSession, SearchReadKeepsTheFullReadsSearchableTexts) {
    auto att = [](const std::string& ts, const std::string& file) {
        return R"({"type":"attachment","uuid":"f","timestamp":")" + ts + R"(","attachment":{"type":"file","filename":")" +
               file + R"("}})";
    };
    auto at = [](const std::string& uuid, const std::string& ts, const std::string& text, const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts + R"(",)" + extra +
               R"("message":{"content":")" + text + R"("}})";
    };
    // The same call is used in two cases, once answered by a plain result and once by a prompt
    // that also has words of its own.
    const std::string tool = assistant("a1", "u1", R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"c":"ls"}}])");
    // Each kind that gives a message, at every place of a line's 32-byte
    // blocks and in its tail, and quoted or escaped beside kinds that give none.
    std::vector<std::string> kinds_anywhere;
    const char* kinds[] = {"user", "system", "attachment", "us\\u0065r"};
    for (size_t pad = 0; pad < 40; ++pad)
        for (const char* kind : kinds)
            kinds_anywhere.push_back(R"({"uuid":"k)" + std::to_string(pad) + kind + R"(","x":")" + std::string(pad, 'x') +
                                     R"(","subtype":"local_command","content":"out","message":{"content":"padded"},"type":")" +
                                     kind + R"("})");
    // These three lines are progress records that contain the word user, an escape or nested
    // quotes. They give no message, so a reader that took the word for the line's kind would add
    // entries.
    kinds_anywhere.push_back(R"({"type":"progress","data":{"who":"user","text":"caf\u00e9"},"uuid":"p1"})");
    kinds_anywhere.push_back(R"({"type":"progress","data":{"text":"a \"user\" quoted"},"uuid":"p2"})");
    kinds_anywhere.push_back(R"({"type":"progress","data":{"type":"hook_progress","text":"usage, stats, array"},"uuid":"p3"})");
    const std::string result =
        R"({"type":"user","uuid":"r1","parentUuid":"a1","timestamp":"2025-01-01T00:00:02.000Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"error: no such file"}]}})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    // Each case breaks a different shortcut. In the first compaction case, file order b, a, c, d
    // must become c, d, a, b, since the reply is one second into the day on which c and d begin.
    // In the case about a line's kind, a nested type must not count, an escaped key must count,
    // and of two types on one line the last decides.
    const std::vector<Case> cases = {
        {"prompts, a tool call and its result",
         {user("u1", std::nullopt, "find the error"), tool, result, assistant("a2", "r1", R"("done")"),
          user("u2", std::string("a2"), "thanks")}},
        {"a compaction with every time known reorders",
         {at("b", "2025-01-02", "later prompt"), assistant("a", "b", R"("reply")"),
          at("c", "2025-01-01", "summary of the error", R"("isCompactSummary":true,)"), at("d", "2025-01-01", "early")}},
        {"a compaction with a time missing keeps the file's order",
         {at("b", "2025-01-02", "later"), at("c", "2025-01-01", "summary", R"("isCompactSummary":true,)"),
          R"({"type":"user","uuid":"z","message":{"content":"no time"}})"}},
        {"file attachments join the prompt before them, not a reply",
         {user("u1", std::nullopt, "look at /a.txt and /b.txt please"), att("2025-01-01T00:00:00.900Z", "/a.txt"),
          assistant("a1", "u1", R"("ok")"), att("2025-01-01T00:00:01.000Z", "/c.txt"),
          user("u2", std::string("a1"), "[Image #1] and [Image #2]"), att("2025-01-01T00:00:00.500Z", "/d.png")}},
        {"meta, command output, queued commands and skipped replies",
         {user("m", std::nullopt, "caveat", R"("isMeta":true,)"),
          R"({"type":"system","subtype":"local_command","uuid":"s","timestamp":"2025-01-01T00:00:00.000Z","content":"<local-command-stdout>done</local-command-stdout>"})",
          R"({"type":"attachment","uuid":"q","timestamp":"2025-01-01T00:00:00.000Z","attachment":{"type":"queued_command","prompt":"queued error"}})",
          assistant("x", "q", R"([{"type":"text","text":"No response requested."}])", R"("isApiErrorMessage":true,)"),
          R"({"type":"assistant","uuid":"y","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})",
          "not json", user("u1", std::nullopt, "last")}},
        {"a line's kind read off its bytes only where that is certain",
         {R"({"type":"progress","data":{"type":"user","message":{"content":"nested"}},"uuid":"p1"})",
          R"({"data":{"type":"user","message":{"content":"nested first"}},"type":"progress","uuid":"p2"})",
          R"({"snapshot":{"type":"message","role":"user","content":"a message's kind first"},"type":"file-history-snapshot"})",
          R"({"typ\u0065":"user","uuid":"e1","message":{"content":"escaped key"}})",
          R"({"type":"progress","uuid":"d1","type":"user","message":{"content":"the last type counts"}})",
          R"({"data":{"type":"progress"},"x":"}\"type\":\"progress\",{[","type":"user","uuid":"n1","message":{"content":"braces in a text"}})",
          R"({"type":"us\u0065r","uuid":"e2","message":{"content":"escaped kind"}})",
          R"({"type":["user"],"uuid":"x1","message":{"content":"not a text"}})",
          R"({"uuid":"k1","message":{"content":"no kind"}})", R"(["type","user"])",
          R"({"type":"user","uuid":"c1","message":{"content":"cut short"})",
          user("u1", std::nullopt, "plain")}},
        {"a prompt that answers a tool call beside its own words",
         {tool,
          R"({"type":"user","uuid":"r2","parentUuid":"a1","timestamp":"2025-01-01T00:00:03.000Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"tool error"}]},{"type":"text","text":"my own error"}]},"toolUseResult":{"filePath":"/x","structuredPatch":[{"oldStart":1,"newStart":1,"lines":["-a","+b"]}]}})",
          user("u3", std::string("r2"), "next")}},
        {"the kinds that give messages wherever they stand", kinds_anywhere},
        {"invalid UTF-8 ends both reads", {user("u1", std::nullopt, "a"), user("u2", std::nullopt, "bad \xff"),
                                           user("u3", std::nullopt, "bad \xff byte") + "\xff", user("u4", std::nullopt, "d")}},
    };
    ClaudeHome h;
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const std::string path = h.session("p/s" + std::to_string(k) + ".jsonl", cases[k].lines);
        auto full = read_claude_session(path);
        auto got = read_claude_search_texts(path);
        ASSERT_TRUE(full && got);
        // The expected entries are derived from the full messages, not written by hand, so a new
        // case needs only its lines. An entry's index is its message's place in the full list,
        // which is why a dropped or extra message shows up even if its text is never searched.
        const auto want = search_text_entries(*full);
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].index, want[i].index);
            EXPECT_EQ((*got)[i].uuid, want[i].uuid);
            EXPECT_EQ((*got)[i].text, want[i].text);
        }
        // Without this, a case whose lines give no searchable text would pass by comparing two
        // empty lists.
        EXPECT_FALSE(want.empty());
    }
    // Both reads must refuse a path outside the history root, and with the same message.
    EXPECT_EQ(read_claude_search_texts("/etc/passwd").error(), read_claude_session("/etc/passwd").error());
}

namespace {

// The read of a hit session for "error" gives the full read's hit (place,
// uuid, snippet); shortened, it ends at the hit, else it is the full read.
void expect_hit_read_of_full_read(const std::string& path, bool shortened) {
    // The reference is the search read without a query, which the test above ties to the full
    // read. make_snippet then picks the first hit in either list, so equal indexes mean that the
    // short list still counts places as the whole one does.
    auto full = read_claude_search_texts(path);
    auto got = read_claude_search_hit_texts(path, "error");
    ASSERT_TRUE(full && got);
    auto want = make_snippet(*full, "error");
    auto first = make_snippet(got->entries, "error");
    ASSERT_TRUE(want && first);
    EXPECT_EQ(first->index, want->index);
    EXPECT_EQ(first->uuid, want->uuid);
    EXPECT_EQ(first->snippet, want->snippet);
    // complete is false exactly when the read ended early. In that case the hit must be the last
    // entry, so nothing after it was kept; otherwise no entry may be missing.
    EXPECT_EQ(!got->complete, shortened);
    if (!got->complete) EXPECT_EQ(got->entries.back().index, want->index);
    else EXPECT_EQ(got->entries.size(), full->size());
}

}  // namespace

// A search that found the query in a session reads its texts only up to the
// first that holds it where no later message can come before that one: the
// hit (place, uuid, snippet) is the full read's, and the read is shortened
// exactly where expected.
TEST(ClaudeSession, SearchHitReadGivesTheFullReadsHitAndStopsEarlyOnlyWhereSafe) {
    auto at = [](const std::string& uuid, const std::string& ts, const std::string& text, const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts + R"(",)" + extra +
               R"("message":{"content":")" + text + R"("}})";
    };
    const std::string compact = R"("isCompactSummary":true,)";
    // The query is "error", so this text also needs the match to ignore case. In the case where
    // the hit stands in the last message it is the only match there is.
    const std::string hit = at("h", "2025-01-02", "the ERROR here");
    const std::string reply = R"({"type":"assistant","uuid":"a","timestamp":"2025-01-03","message":{"content":"an error"}})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool shortened;
    };
    // Stopping is allowed only if sorting can't put a later message before the hit. In the first
    // case the days run 01, 02, 03, 04, so nothing moves; in the third the summary of day 01 sorts
    // before the hit of day 02 and holds the query itself. Times that can't be read off the bytes
    // plainly, such as nested, spaced or escaped ones, force a full read even where the order
    // would have held. A missing time before the hit rules sorting out, so the read may stop.
    const std::vector<Case> cases = {
        {"in time order, a later compaction", {at("b", "2025-01-01", "begin"), hit, reply, at("c", "2025-01-04", "error too", compact)}, true},
        {"a time missing up to the hit",
         {R"({"type":"user","uuid":"n","message":{"content":"no time"}})", hit, at("c", "2025-01-01", "error first", compact)},
         true},
        {"a later compaction sorted first", {at("b", "2025-01-01", "begin"), hit, reply, at("c", "2025-01-01", "error first", compact)}, false},
        {"the next reply placed before the hit",
         {hit, R"({"type":"assistant","uuid":"a","timestamp":"2025-01-01","message":{"content":"x"}})", at("c", "2025-01-03", "summary", compact)},
         false},
        {"an earlier time on a line that gives no message",
         {hit, reply, R"({"type":"progress","uuid":"p","timestamp":"2025-01-01"})", at("c", "2025-01-04", "summary", compact)},
         true},
        {"an earlier time nested in a later message",
         {hit, reply, R"({"type":"user","uuid":"l","timestamp":"2025-01-05","message":{"content":"x"},"toolUseResult":{"timestamp":"2025-01-01"}})",
          at("c", "2025-01-04", "summary", compact)},
         false},
        {"a later time with blanks around its colon",
         {hit, reply, R"({"type":"user","uuid":"l","timestamp" : "2025-01-01","message":{"content":"x"}})", at("c", "2025-01-04", "summary", compact)},
         false},
        {"a later time behind an escaped key",
         {hit, reply, R"({"type":"user","uuid":"l","time\u0073tamp":"2025-01-01","message":{"content":"x"}})", at("c", "2025-01-04", "summary", compact)},
         false},
        {"a later time holding an escape",
         {hit, reply, R"({"type":"user","uuid":"l","timestamp":"2025\u002d01-01","message":{"content":"x"}})", at("c", "2025-01-04", "summary", compact)},
         false},
        {"out of order up to the hit",
         {at("b", "2025-01-03", "begin"), hit, reply, at("c", "2025-01-04", "summary", compact)}, false},
        {"the hit in the last message", {at("b", "2025-01-01", "begin"), hit}, false},
    };
    ClaudeHome h;
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        expect_hit_read_of_full_read(h.session("p/h" + std::to_string(k) + ".jsonl", cases[k].lines), cases[k].shortened);
    }
}

// What follows the hit in a large session is looked at in parts side by side:
// a line with an earlier time is found wherever it lies, at a part's first
// or last line, across parts, or as the last line without a line feed.
TEST(ClaudeSession, SearchHitReadLooksAtEveryLaterLineOfALargeSession) {
    // The hit comes first, at day 02, and a compact summary follows it. The summary is what makes
    // later times matter: without a compaction the file's order would stand and no later line
    // could come before the hit.
    const std::string head = R"({"type":"user","uuid":"h","timestamp":"2025-01-02","message":{"content":"the error"}})" "\n"
                             R"({"type":"user","uuid":"c","timestamp":"2025-01-03","isCompactSummary":true,"message":{"content":"summary"}})" "\n";
    // Replies of exactly `size` bytes with their line feed.
    auto reply = [](const std::string& ts, size_t size) {
        // size must be larger than the JSON around the text plus the line feed. The subtraction
        // below is unsigned and would wrap for a smaller value.
        const std::string begin = R"({"type":"assistant","uuid":"r","timestamp":")" + ts + R"(","message":{"content":")";
        const std::string end = "\"}}\n";
        return begin + std::string(size - begin.size() - end.size(), 'x') + end;
    };
    // 9 MiB after the hit: two parts, the second starting at line 4608.
    constexpr size_t kLine = 1024, kLines = 9216, kBoundary = 4608;
    struct Case {
        const char* name;
        size_t bad_from, bad_lines;  // lines replaced by one reply with an earlier time
        bool final_line_feed;
    };
    // kBoundary is half of kLines: 4608 lines of 1024 bytes are 4.5 MiB. In the fourth case one
    // reply replaces 600 lines, from 4308 to just before 4908, so a single line of 600 KiB lies
    // across the boundary at 4608.
    const Case cases[] = {
        {"every later time in order", 0, 0, true},
        {"an earlier time on the second part's first line", kBoundary, 1, true},
        {"an earlier time on the first part's last line", kBoundary - 1, 1, true},
        {"an earlier time on a line across the parts", kBoundary - 300, 600, true},
        {"an earlier time on the last line, without a line feed", kLines - 1, 1, false},
    };
    ClaudeHome h;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        std::string body = head;
        // A bad reply is as long as all the lines it replaces, and i moves on by that many. The
        // total stays at 9 MiB in each case, so the parts keep their borders and the bad line lies
        // where the case's name says.
        for (size_t i = 0; i < kLines;) {
            const bool bad = c.bad_lines > 0 && i == c.bad_from;
            const size_t n = bad ? c.bad_lines : 1;
            // Day 01 sorts before the hit of day 02, day 04 after both the hit and the summary.
            // One bad line is therefore enough to force the full read.
            body += reply(bad ? "2025-01-01" : "2025-01-04", n * kLine);
            i += n;
        }
        // Removes only the final line feed, so the last reply remains valid JSON and still has to
        // be looked at.
        if (!c.final_line_feed) body.pop_back();
        expect_hit_read_of_full_read(h.dir.write(".claude/projects/p/big" + std::to_string(k) + ".jsonl", body).string(),
                                     c.bad_lines == 0);
    }
}

// The lines are parsed in blocks side by side and taken in file order: any
// block size gives the messages, line count and end offsets of one read of the
// whole file, the file's lines counted as the line reader splits them.
TEST(ClaudeSession, ReadInBlocksOfAnySizeAsInOne) {
    auto attachment = [](const std::string& file) {
        return R"({"type":"attachment","uuid":"f-)" + file +
               R"(","timestamp":"2025-01-01T00:00:00.500Z","attachment":{"type":"file","filename":")" + file + R"("}})";
    };
    // Eleven lines, of which five give messages. The attachment, the empty line, the blanks, the
    // text that isn't JSON, the array and the progress record give none. The reply with 700
    // letters is longer than the largest of the small block sizes below, and the last line has no
    // line feed.
    const std::string mixed = user("u1", std::nullopt, "look") + "\n" + attachment("/a.txt") + "\r\n\n   \nnot json\n[1]\n" +
                              R"({"type":"progress","uuid":"p1","parentUuid":"u1","n":184467440737095516150})" + "\n" +
                              task_call("c1", "p1", "t1") + "\n" + task_result("r1", "c1", "t1", "agent-1") + "\n" +
                              assistant("a1", "r1", R"([{"type":"text","text":")" + std::string(700, 'x') + R"("}])",
                                        R"("message_extra":1,)") +
                              "\n" + user("u2", "a1", "open last line");
    const struct {
        const char* name;
        std::string body;
        bool stopped;
    } cases[] = {
        {"mixed lines, the last without a line feed", mixed, false},
        {"ending in a line feed", mixed + "\n", false},
        {"a line that is not UTF-8 ends the reading",
         user("u1", std::nullopt, "a") + "\n" + user("u2", "u1", "b") + "\r\n{\"bad\":\"\xff\"}\n" +
             user("u3", "u2", "never read") + "\n",
         true},
        {"empty", "", false},
    };
    ClaudeHome h;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const std::string path = h.dir.write(".claude/projects/p/b" + std::to_string(k) + ".jsonl", cases[k].body).string();
        // The lines as the line reader splits them, up to one that is not UTF-8.
        uint64_t lines = 0, endOffset = 0;
        bool terminated = true;
        {
            auto r = JsonlLineReader::open(path);
            ASSERT_TRUE(r);
            while (r->next()) {
                ++lines;
                // The end offset moves only past lines that end in a line feed. An open last line
                // is counted in lines but not in endOffset, so a later reading could begin at that
                // line again.
                if (r->last_line_terminated()) endOffset = r->offset();
            }
            terminated = r->last_line_terminated();
        }
        // Each call fills the seed it is given with the line count, the end offset and how the
        // reading ended. A fresh seed per block size keeps one read's results from standing in for
        // another's.
        auto read = [&](size_t blockBytes, claude_read::Seed& seed) {
            seed.onLinked = [](const std::vector<Msg>&) {};
            auto msgs = claude_read::read_session(path, &seed, UINT64_MAX, blockBytes);
            EXPECT_TRUE(msgs);
            return msgs ? *msgs : std::vector<Msg>{};
        };
        claude_read::Seed whole;
        const std::vector<Msg> want = read(claude_read::kSessionBlockBytes, whole);
        // The line reader is an independent measure for the seed. Without it, a miscount shared by
        // all block sizes would go unnoticed, since those are only compared with each other.
        EXPECT_EQ(whole.lines, lines);
        EXPECT_EQ(whole.endOffset, endOffset);
        EXPECT_EQ(whole.unterminatedTail, !terminated);
        EXPECT_EQ(whole.stopped, cases[k].stopped);
        EXPECT_FALSE(whole.failed);
        // Checks the reference itself for the mixed file, as the loop below only shows that the
        // other reads agree with it. These are the things that depend on earlier lines: the joined
        // attachment, the link to the sub-agent and the line number 11 of the last message.
        if (k == 0) {
            ASSERT_EQ(want.size(), 5u);
            EXPECT_EQ(want[0].blocks.back().kind, "file");  // the attachment joined the prompt
            EXPECT_EQ(child_ids(want, 2), std::vector<std::string>{"agent-1"});
            EXPECT_EQ(want[4].sourceLocator, TranscriptLocator(JsonlLocator{path, 11}));
        }
        // Blocks of 1 and 3 bytes are smaller than any record, so a line has to be kept whole even
        // when its block is far too small for it. At 100 and 400 bytes the borders fall at varying
        // places among the lines. State that runs from one line to the next must not depend on
        // them.
        for (size_t blockBytes : {size_t{1}, size_t{3}, size_t{100}, size_t{400}}) {
            claude_read::Seed seed;
            EXPECT_TRUE(read(blockBytes, seed) == want) << "blocks of " << blockBytes;
            EXPECT_EQ(seed.lines, whole.lines) << blockBytes;
            EXPECT_EQ(seed.endOffset, whole.endOffset) << blockBytes;
            EXPECT_EQ(seed.unterminatedTail, whole.unterminatedTail) << blockBytes;
            EXPECT_EQ(seed.stopped, whole.stopped) << blockBytes;
        }
    }
}

namespace {

// Feeds a session file's lines to a search read, as the search's own reading
// of the file does.
std::optional<SearchTexts> texts_fed_whole(const std::string& path, std::string_view q,
                                           const std::optional<ClaudeMessageOrder>& known,
                                           std::optional<ClaudeMessageOrder>* learned = nullptr) {
    // The lines go to the search read just as they are in the file, and the device and inode
    // passed below are those of the file this reader holds open.
    auto reader = JsonlLineReader::open(path, JsonlLineReader::Utf8::PassBytes);
    if (!reader) return std::nullopt;
    auto read = open_claude_search_text_read(path, q, reader->device(), reader->inode());
    if (!read) return std::nullopt;
    // A known order has to be set before the first line is taken, as it decides where the read may
    // stop.
    if (known) read->know_order(*known);
    // take() returns false once the read needs no more lines. The offset passed with a line is the
    // reader's position after that line.
    while (auto line = reader->next())
        if (!read->take(*line, reader->offset())) break;
    // finish() comes before learned_order(), because the order covers the whole session and can
    // only be known when the last line is in.
    auto texts = read->finish();
    if (learned) *learned = read->learned_order();
    return texts;
}

}  // namespace

// What a whole read learns of the messages' order lets a later read of the
// same file end at its hit even where the order after a compaction moves
// later messages before it: the hit (place, uuid, snippet) is always the
// full read's, and the read ends early exactly where expected.
TEST(ClaudeSession, SearchHitReadWithTheLearnedOrderGivesTheFullReadsHit) {
    auto at = [](const std::string& uuid, const std::string& day, const std::string& text, const std::string& extra = "") {
        return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"2025-01-)" + day + R"(",)" + extra +
               R"("message":{"content":")" + text + R"("}})";
    };
    auto reply = [](const std::string& uuid, const std::string& day) {
        return R"({"type":"assistant","uuid":")" + uuid + R"(","timestamp":"2025-01-)" + day +
               R"(","message":{"content":"an error"}})";
    };
    const std::string compact = R"("isCompactSummary":true,)";
    // The summary is later than the hit and comes after it in the file, so it never sorts before
    // the hit. What the cases vary is the other messages around these two.
    const std::string summary = at("c", "09", "summary", compact), hit = at("h", "05", "the ERROR here");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // sorted says whether the compaction really reorders the session; a missing compaction or
        // an untimed message leaves it false. shortened says whether the second read ends before
        // the last line.
        bool sorted, shortened;
    };
    // With two later prompts, the days 05, 09, 04, 03, 10 sort the fourth message to the front, so
    // that one is the hit and only the last line can be spared. At equal times the earlier line
    // stays first. Where the first hit in sorted order is the file's last message, each line has
    // to be read and nothing is shortened.
    const std::vector<Case> cases = {
        {"a later reply with an earlier time",
         {at("b", "01", "begin"), hit, summary, reply("r", "02"), reply("s", "10")}, true, true},
        {"a later prompt with an earlier time, without the query",
         {at("b", "01", "begin"), hit, summary, at("p", "02", "other"), reply("r", "10")}, true, true},
        {"a later prompt with an earlier time, with the query",
         {at("b", "01", "begin"), hit, summary, at("e", "02", "error first"), reply("r", "10")}, true, true},
        {"two later prompts with the query, the later one earliest",
         {hit, summary, at("e", "04", "error second"), at("f", "03", "error first"), reply("r", "10")}, true, true},
        {"a later prompt with the query at the hit's time", {hit, summary, at("e", "05", "error too"), reply("r", "10")}, true,
         true},
        {"earlier messages later than the hit", {at("b", "07", "begin"), hit, summary, reply("r", "06"), reply("s", "10")},
         true, true},
        {"the earlier prompt with the query is the last message", {hit, summary, at("e", "02", "error first")}, true, false},
        {"no compaction, out of order", {at("b", "07", "begin"), hit, reply("r", "01"), at("e", "02", "error")}, false, true},
        {"a later message without a time",
         {hit, summary, R"({"type":"user","uuid":"n","message":{"content":"error untimed"}})", reply("r", "01")}, false, true},
        {"the hit in the last message", {at("b", "01", "begin"), summary, at("e", "02", "error")}, true, false},
    };
    ClaudeHome h;
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string path = h.session("p/o" + std::to_string(k) + ".jsonl", c.lines);
        std::optional<ClaudeMessageOrder> learned;
        // The first read knows no order and must be complete. It supplies both the reference texts
        // and the order that the second read is given.
        auto whole = texts_fed_whole(path, {}, std::nullopt, &learned);
        ASSERT_TRUE(whole && whole->complete && learned);
        EXPECT_EQ(learned->sorted, c.sorted);
        auto want = make_snippet(whole->entries, "error");
        auto got = texts_fed_whole(path, "error", learned);
        ASSERT_TRUE(want && got);
        auto first = make_snippet(got->entries, "error");
        ASSERT_TRUE(first);
        // The index is the place in the sorted session, not in the file. With the days 07, 05, 09,
        // 06, 10 the hit is the second line but has index 0, which a read that stops early can
        // only know from the learned order.
        EXPECT_EQ(first->index, want->index);
        EXPECT_EQ(first->uuid, want->uuid);
        EXPECT_EQ(first->snippet, want->snippet);
        EXPECT_EQ(!got->complete, c.shortened);
        if (got->complete) EXPECT_EQ(got->entries.size(), whole->entries.size());
        // Only a read of every line learns the order.
        std::optional<ClaudeMessageOrder> again;
        texts_fed_whole(path, "error", learned, &again);
        EXPECT_EQ(again.has_value(), !c.shortened);
    }
}
