// Following a rollout as it grows must give, at every step, exactly the
// messages and title of a full read of the session as it is then: the
// follower's messages so far plus its new ones equal the full read, or it
// gives up and a full read starts over.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <utility>

#include "agents/adapter.hpp"
#include "agents/codex/codex_follow.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// Compares the codex session follower with the adapter's full read, which is the reference
// throughout. start opens a rollout and compares the first state; step, called after the files
// have changed, asks the follower to advance, joins its new messages to those held in Followed and
// compares the sum again. A false from step means that the follower gave nothing to build on, so
// the state was started over or emptied. The small builders make rollout lines for the
// hand-written cases, while the last test regrows real rollouts.
const AgentAdapter& codex() { return **agent_for("codex"); }

// The state carried from one step to the next. A null follower with no messages is what a failed
// start leaves, and step then goes straight to a new start.
struct Followed {
    std::unique_ptr<SessionFollower> follower;
    std::vector<Msg> messages;
};

std::string first_difference(const std::vector<Msg>& got, const std::vector<Msg>& want) {
    // Looks only at the part both lists have, so lists where one is the beginning of the other
    // fall through to the counts below.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return "message " + std::to_string(i) + " differs: " + codextest::describe(got[i]) + " / " +
                   codextest::describe(want[i]);
    return "counts " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

Followed start(const std::string& path) {
    auto s = start_codex_follow(path);
    // The error may be read only when the start failed, hence the choice inside the streamed text.
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return {};
    auto full = codex().read_session(path);
    // Testing full first keeps a failed read from being dereferenced; it is reported as a failed
    // expectation instead.
    EXPECT_TRUE(full && s->messages == *full) << path;
    EXPECT_EQ(s->title, codex().session_title(path));
    // The comparisons above must come first, since the moves leave s without its follower and
    // messages.
    return Followed{std::move(s->follower), std::move(s->messages)};
}

// One step after the file changed: true when only the appended bytes were read.
bool step(Followed& f, const std::string& path, const std::string& where) {
    // The reference is read before the follower advances, and the file must not change between the
    // two, or they would describe different states.
    auto full = codex().read_session(path);
    const auto title = codex().session_title(path);
    std::optional<SessionFollower::Step> s;
    // Without a follower or a readable session s stays empty, so a set s below also proves that
    // full holds a value.
    if (f.follower && full) s = f.follower->advance(codex().storage_files(path));
    if (!s) {
        // After giving up, the follower is replaced by a fresh one from a new start, so later
        // steps can be fast again.
        if (full) f = start(path);
        else f = {};
        return false;
    }
    for (Msg& m : s->added) f.messages.push_back(std::move(m));
    // gtest evaluates the streamed text only on a failure, so the search for the first difference
    // costs nothing on a match.
    EXPECT_TRUE(f.messages == *full) << where << ": " << first_difference(f.messages, *full);
    EXPECT_EQ(s->title, title) << where;
    // Takes over the reference after a mismatch, so that one wrong step is not reported again at
    // each later one.
    if (!(f.messages == *full)) f.messages = *full;
    return true;
}

void append(const std::string& path, std::string_view bytes) {
    // Binary mode keeps the bytes as given, which matters for cut lines and invalid UTF-8. The
    // stream closes on return, so the bytes are written out before the next step reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds one whole line, line feed included. The payload goes in as raw JSON and nothing is
// escaped, here or in the builders below, so texts passed to them must already be valid inside a
// JSON string.
std::string rec(const std::string& type, const std::string& payload, const std::string& ts = "2025-01-01T00:00:10Z") {
    return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}
std::string follow_meta() { return rec("session_meta", R"({"id":"th1","timestamp":"2025-01-01T00:00:00Z","cwd":"/w"})"); }
std::string follow_user(const std::string& text) { return rec("event_msg", R"({"type":"user_message","message":")" + text + R"("})"); }
std::string follow_agent(const std::string& text) { return rec("event_msg", R"({"type":"agent_message","message":")" + text + R"("})"); }
// Unlike the texts of the other builders, args brings its own quotes: it is a complete JSON string
// that itself holds JSON.
std::string call(const std::string& id, const std::string& name, const std::string& args) {
    return rec("response_item", R"({"type":"function_call","name":")" + name + R"(","call_id":")" + id +
                                    R"(","arguments":)" + args + "}");
}
std::string output(const std::string& id, const std::string& text) {
    return rec("response_item", R"({"type":"function_call_output","call_id":")" + id + R"(","output":")" + text + R"("})");
}
std::string reasoning(const std::string& id, const std::string& text) {
    return rec("response_item", R"({"type":"reasoning","id":")" + id + R"(","summary":[{"type":"summary_text","text":")" +
                                    text + R"("}]})");
}
std::string tokens() { return rec("event_msg", R"({"type":"token_count","info":null})"); }
std::string image_item(const std::string& id) {
    return rec("response_item", R"({"type":"message","role":"user","id":")" + id +
                                    R"(","content":[{"type":"input_image","image_url":"data:x"}]})");
}
// The id is that of the call it belongs to: with the same id as an earlier function_call, the item
// takes the place of that call's block.
std::string executed(const std::string& id) {
    return rec("event_msg", R"({"type":"item_completed","item":{"type":"CommandExecution","id":")" + id +
                                R"(","command":"ls","aggregatedOutput":"a b","exitCode":0,"status":"completed"}})");
}

}  // namespace

TEST(CodexFollow, AppendsReadOnlyWhatTheyMayAndGiveUpOtherwise) {
    const std::string base = follow_meta() + follow_user("hello") + follow_agent("hi");
    // In a raw string the \n stays two characters, which the JSON reader turns into line feeds;
    // real ones would break the record into several lines.
    const std::string patch = R"("*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch")";
    struct Case {
        const char* name;
        std::string start;
        std::vector<std::string> appends;  // each one a step
        std::vector<bool> fast;            // whether each step may read only the appended bytes
    };
    // A step is expected to be slow when it alters what was already given out: a failed patch, an
    // executed tool or a late thread id reaches back to earlier messages. A call and its execution
    // in one append stay fast, as neither was out yet. The 30-byte piece ends inside the
    // timestamp, so it is no JSON yet and adds nothing; a line lacking just its line feed is
    // already complete JSON, and both steps around it are full reads.
    const std::vector<Case> cases = {
        {"replies, reasoning, calls, outputs and token counts", base,
         {follow_agent("more"), reasoning("rs1", "think") + call("c1", "shell", R"("{\"cmd\":\"ls\"}")"),
          output("c1", "a b") + tokens(), follow_user("next") + follow_agent("ok")},
         {true, true, true, true}},
        {"reasoning recorded again", base + reasoning("rs1", "think"), {reasoning("rs1", "think"), follow_agent("x")},
         {true, true}},
        {"a line written in two pieces", base, {follow_agent("cut").substr(0, 30), follow_agent("cut").substr(30)}, {true, true}},
        {"a last line without its line feed", base,
         {follow_agent("open").substr(0, follow_agent("open").size() - 1), "\n"}, {false, false}},
        {"junk and a line that is not UTF-8 are skipped", base,
         {"not json\n", "{\"x\":\"\xff\"}\n", follow_agent("after")}, {true, true, true}},
        {"a failed patch marks its earlier call", base + rec("response_item", R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":)" + patch + "}"),
         {rec("response_item", R"({"type":"custom_tool_call_output","call_id":"p1","output":"patch failed"})")},
         {false}},
        {"an executed tool replaces its earlier call's block", base + call("c1", "shell", R"("{}")"),
         {executed("c1")}, {false}},
        {"an executed tool and its call in one append", base, {call("c2", "shell", R"("{}")") + executed("c2")},
         {true}},
        {"a held-back user message, then its prompt", base, {image_item("u1"), follow_user("look"), follow_agent("seen")},
         {true, false, true}},
        {"a thread id that arrives late", follow_user("hello"), {follow_meta()}, {false}},
    };
    for (const Case& c : cases) {
        // Each case gets its own home, because they all write the same path and thread id.
        tmtest::IsolatedEnv env;
        const std::string path = (env.home() / ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl").string();
        tmtest::write_bytes(path, c.start);
        Followed f = start(path);
        EXPECT_TRUE(f.follower) << c.name;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            append(path, c.appends[i]);
            // Indexes fast by the append's number, so both lists of a case must have the same
            // length.
            EXPECT_EQ(step(f, path, c.name), c.fast[i]) << c.name << ", step " << i;
        }
    }
}

TEST(CodexFollow, AChangeOtherThanGrowingIsReadInFull) {
    const std::string body = follow_meta() + follow_user("hello") + follow_agent("hi");
    struct Case {
        const char* name;
        // Receives the environment as well as the path, since some changes touch files other than
        // the rollout.
        std::function<void(tmtest::IsolatedEnv&, const std::string&)> change;
    };
    // In each case step must refuse the fast way. Cutting 10 bytes ends the file inside the last
    // record's "message" key, so that line no longer parses.
    const std::vector<Case> cases = {
        {"shorter", [](tmtest::IsolatedEnv&, const std::string& p) { fs::resize_file(p, fs::file_size(p) - 10); }},
        {"replaced by another file",
         [&](tmtest::IsolatedEnv&, const std::string& p) {
             // The new file begins with the same bytes and is longer, so by content alone it would
             // pass for an append; the rename puts a different file at the path.
             tmtest::write_bytes(p + ".new", body + follow_agent("x"));
             fs::rename(p + ".new", p);
         }},
        {"its last line rewritten in place",
         [&](tmtest::IsolatedEnv&, const std::string& p) {
             std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
             // The body ends in i"}} and a line feed, so five bytes from the end is the i of "hi".
             // It becomes "hX": still valid JSON, and the file keeps its size.
             io.seekp(static_cast<std::streamoff>(body.size() - 5));
             io.write("X", 1);
         }},
        {"a title given in the index",
         [&](tmtest::IsolatedEnv& env, const std::string& p) {
             tmtest::write_bytes(env.home() / ".codex/session_index.jsonl",
                                 R"({"id":"th1","thread_name":"Named","updated_at":"2025-01-01T05:00:00Z"})" "\n");
             // This append alone would be an ordinary fast step; the new title in the index is
             // what has to force the full read.
             append(p, follow_agent("x"));
         }},
        {"a later rollout file of the thread",
         [&](tmtest::IsolatedEnv& env, const std::string&) {
             // The followed rollout itself stays untouched here. The new file shares the thread id
             // th1, so its messages belong to the same session.
             tmtest::write_bytes(env.home() / ".codex/sessions/2025/01/02/rollout-2025-01-02T00-00-00-th1.jsonl",
                                 follow_meta() + follow_agent("resumed"));
         }},
    };
    for (const Case& c : cases) {
        tmtest::IsolatedEnv env;
        const std::string path = (env.home() / ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl").string();
        tmtest::write_bytes(path, body);
        Followed f = start(path);
        // Has to stop the test: without a follower step returns false anyway, and the expectation
        // below would pass without testing the change.
        ASSERT_TRUE(f.follower) << c.name;
        c.change(env, path);
        EXPECT_FALSE(step(f, path, c.name)) << c.name;
    }
}

// A second click on the session in the same process reads what appeared and
// grew since the first: the thread's file that grew and a later file of it.
TEST(CodexFollow, ASecondReadSeesFilesThatGrewOrAppeared) {
    tmtest::IsolatedEnv env;
    const std::string path = (env.home() / ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl").string();
    tmtest::write_bytes(path, follow_meta() + follow_user("one") + follow_agent("a"));
    ASSERT_EQ(start(path).messages.size(), 2u);
    append(path, follow_user("two"));
    tmtest::write_bytes(env.home() / ".codex/sessions/2025/01/02/rollout-2025-01-02T00-00-00-th1.jsonl",
                        rec("session_meta", R"({"id":"th1","timestamp":"2025-01-02T00:00:00Z","cwd":"/w"})") +
                            follow_user("three"));
    const Followed again = start(path);  // equal to a full read, checked there
    // Two messages from the first write, "two" from the append and "three" from the later file,
    // which must come last.
    ASSERT_EQ(again.messages.size(), 4u);
    EXPECT_EQ(again.messages.back().blocks.at(0).text, "three");
}

// Every real rollout, written again piece by piece: cut at many line ends and
// inside lines, as a writer leaves a file between two writes.
TEST(CodexFollow, EveryRealRolloutGrownStepByStepReadsAsInFull) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home())) GTEST_SKIP() << "no real homes beside the repository";
    std::vector<fs::path> rollouts;
    for (const auto& e : fs::recursive_directory_iterator(env.home() / ".codex/sessions"))
        if (e.is_regular_file() && e.path().extension() == ".jsonl") rollouts.push_back(e.path());
    // Directory order is unspecified; sorting makes the runs repeatable.
    std::sort(rollouts.begin(), rollouts.end());
    size_t fast = 0, full = 0;
    for (const fs::path& p : rollouts) {
        // The content is held in memory before the file is emptied below and grown again from it.
        const std::string bytes = tmtest::read_file(p);
        if (bytes.empty()) continue;
        const std::string path = p.string();
        tmtest::write_bytes(p, "");
        Followed f;
        bool first = true;
        tmtest::grow_in_pieces(path, bytes, [&](size_t written, const std::string& where, bool inside) {
            // The first piece has no follower yet, so it starts one and counts as a full read.
            if (std::exchange(first, false)) {
                f = start(path);
                ++full;
            } else {
                (step(f, path, where) ? fast : full)++;
            }
            // Bounds the follower's memory at one and a half times the bytes written, for example
            // 150000 for 100000. It is checked above 65536 bytes, where fixed costs weigh little,
            // and not at cuts inside a line.
            if (!inside && f.follower && written > (64u << 10))
                EXPECT_LE(f.follower->kept_bytes(), written * 3 / 2) << where;
        });
    }
    std::printf("%zu rollouts: %zu steps read only the appended bytes, %zu read in full\n", rollouts.size(), fast, full);
    // Keeps the test from passing when the copied homes hold no rollout at all.
    EXPECT_GT(rollouts.size(), 0u);
    // Equality would hold even if the follower gave up constantly, so the fast way must also be
    // the more frequent one.
    EXPECT_GT(fast, full) << "fast steps " << fast << ", full reads " << full;
}
