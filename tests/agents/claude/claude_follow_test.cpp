// Following a session file as it grows must give, at every step, exactly the
// messages and title of a full read of the file as it is then: the follower's
// messages so far plus its new ones equal the full read, or it gives up and a
// full read starts over. Equal messages and titles give the watch equal events.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>

#include "agents/claude/claude_follow.hpp"
#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_test_home.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// The messages are what the follower has reported so far and must stay in step with it; an empty
// follower makes the next step read in full.
struct Followed {
    std::unique_ptr<SessionFollower> follower;
    std::vector<Msg> messages;
};

// Serves only the failure text: the first unequal message, or the two counts when one list is the
// start of the other.
std::string first_difference(const std::vector<Msg>& got, const std::vector<Msg>& want) {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i])) return "message " + std::to_string(i) + " (" + want[i].msgId.str() + ") differs";
    return "counts " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

// Reads the file anew and checks the result against the full reader. On an error it returns an
// empty value without stopping the test, so a later step tries again from the start.
Followed start(const std::string& path) {
    auto s = start_claude_follow(path);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return {};
    auto full = read_claude_session(path);
    EXPECT_TRUE(full && s->messages == *full) << path;
    EXPECT_EQ(s->title, claude_session_title(path));
    return Followed{std::move(s->follower), std::move(s->messages)};
}

// One step after the file changed: true when only the appended bytes were read.
bool step(Followed& f, const std::string& path, const std::string& where) {
    // The full read is made before the follower moves on; the file does not change in between, so
    // both describe the same bytes.
    auto full = read_claude_session(path);
    const auto title = claude_session_title(path);
    EXPECT_TRUE(full);
    if (!full) return false;
    std::optional<SessionFollower::Step> s;
    if (f.follower) s = f.follower->advance();
    // No step means the follower gave up. The messages are replaced along with it, since the new
    // follower carries on from its own full read.
    if (!s) {
        f = start(path);
        return false;
    }
    for (Msg& m : s->added) f.messages.push_back(std::move(m));
    EXPECT_TRUE(f.messages == *full) << where << ": " << first_difference(f.messages, *full);
    EXPECT_EQ(s->title, title) << where;
    // After a mismatch the expected messages are taken over, so one difference is reported at its
    // own step and not again at each later one.
    if (!(f.messages == *full)) f.messages = *full;
    return true;
}

// Binary append mode adds the bytes as they are to the same file, and closing at the end of the
// call makes them visible to the next read.
void append(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text goes into the JSON unescaped, so it must hold no quote or backslash; extra has to end
// with a comma, and an empty parent becomes null.
std::string follow_user(const std::string& uuid, const std::string& parent, const std::string& text,
                 const std::string& ts = "2025-01-01T00:00:00.000Z", const std::string& extra = "") {
    return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
           R"(,"timestamp":")" + ts + R"(",)" + extra + R"("message":{"role":"user","content":")" + text + "\"}}\n";
}

std::string reply(const std::string& uuid, const std::string& parent, const std::string& content,
                  const std::string& ts = "2025-01-01T00:00:01.000Z", const std::string& extra = "") {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent + R"(","timestamp":")" + ts +
           R"(",)" + extra + R"("message":{"model":"m","stop_reason":"end_turn","content":)" + content + "}}\n";
}

std::string text(const std::string& t) { return R"([{"type":"text","text":")" + t + R"("}])"; }

}  // namespace

TEST(ClaudeFollow, AppendsReadOnlyWhatTheyMayAndGiveUpOtherwise) {
    const std::string base = follow_user("u1", "", "hello") + reply("a1", "u1", text("hi"));
    const std::string launch =
        reply("a2", "u2", R"([{"type":"tool_use","id":"t1","name":"Task","input":{"prompt":"go"}}])");
    const std::string result =
        R"({"type":"user","uuid":"r1","parentUuid":"a2","timestamp":"2025-01-01T00:00:02.000Z","toolUseResult":{"agentId":"agent-1"},"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"
        "\n";
    // Long enough that the read's table of parents is taken over in ranges
    // side by side; one reply names a parent that is not there yet, and the
    // first reply appended finds its turn through what the read learned.
    std::string longStart;
    // Each round adds two records, a prompt and a reply with the next number, 4400 in all: i = 2
    // gives u2 under a1 and a3 under u2. The last reply is a4399, which the first appended line
    // names as its parent.
    for (int i = 0; i < 4400; i += 2) {
        const std::string n = std::to_string(i);
        longStart += follow_user("u" + n, i ? "a" + std::to_string(i - 1) : "", "q" + n) +
                     reply("a" + std::to_string(i + 1), i == 2200 ? "gone" : "u" + n, text("r" + n));
    }
    struct Case {
        const char* name;
        std::string start;
        std::vector<std::string> appends;  // each one a step
        std::vector<bool> fast;            // whether each step may read only the appended bytes
    };
    // A step adds messages at the end and cannot change those already reported here. So a file
    // joining an earlier prompt, a parent arriving after its child or a message dated before the
    // others needs a full read. Half a line can wait for its rest, whereas a last record lacking
    // nothing but its line feed makes the follower give up.
    const std::vector<Case> cases = {
        {"replies and a new prompt", base,
         {reply("a2", "a1", text("more")), follow_user("u2", "a2", "next") + reply("a3", "u2", text("ok"))},
         {true, true}},
        {"a title, then a plain record", base,
         {R"({"type":"custom-title","customTitle":"Named"})" "\n", reply("a2", "a1", text("x"))},
         {true, true}},
        {"a line written in two pieces", base,
         {reply("a2", "a1", text("cut")).substr(0, 40), reply("a2", "a1", text("cut")).substr(40)},
         {true, true}},
        {"a last line without its line feed", base,
         {reply("a2", "a1", text("open")).substr(0, reply("a2", "a1", text("open")).size() - 1), "\n"},
         {false, false}},
        {"bad lines: junk is skipped, invalid UTF-8 ends the messages", base,
         {"not json\n", reply("a2", "a1", text("\xff")), reply("a3", "a1", text("after"))},
         {true, true, true}},
        {"a sub-agent result linked to its launch", base + follow_user("u2", "a1", "spawn"), {launch, result},
         {true, true}},
        {"a file joining the prompt before it", follow_user("u1", "", "see file"),
         {R"({"type":"attachment","uuid":"f1","parentUuid":"u1","timestamp":"2025-01-01T00:00:00.500Z","attachment":{"type":"file","filename":"/tmp/x.txt"}})" "\n"},
         {false}},
        {"a record that earlier records named as parent", follow_user("u1", "", "hi") + reply("a2", "p1", text("x")),
         {R"({"type":"progress","uuid":"p1","parentUuid":"u1"})" "\n"},
         {false}},
        {"a uuid read before", base, {reply("a1", "u1", text("again"))}, {false}},
        {"an older message after a compaction",
         follow_user("u1", "", "summary", "2025-01-01T00:00:05.000Z", R"("isCompactSummary":true,)") +
             reply("a1", "u1", text("x"), "2025-01-01T00:00:06.000Z"),
         {reply("a2", "a1", text("late"), "2025-01-01T00:00:07.000Z"),
          reply("a3", "a2", text("early"), "2025-01-01T00:00:01.000Z")},
         {true, false}},
        {"a long session, then the parent it lacked", longStart,
         {reply("a4401", "a4399", text("more")) + follow_user("u4402", "a4401", "next"),
          R"({"type":"progress","uuid":"gone","parentUuid":"u0"})" "\n"},
         {true, false}},
    };
    for (const Case& c : cases) {
        tmtest::ClaudeTestHome h;
        const std::string path = h.session("p/s.jsonl", {});
        append(path, c.start);
        Followed f = start(path);
        EXPECT_TRUE(f.follower) << c.name;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            append(path, c.appends[i]);
            // The contents are already compared inside step, so this checks only the way they were
            // read: a needless full read fails as well as a missing one.
            EXPECT_EQ(step(f, path, c.name), c.fast[i]) << c.name << ", step " << i;
        }
    }
}

// A sub-agent named by its sidecar reads the same whether its launch came in
// an earlier step or in the same one as its result.
TEST(ClaudeFollow, SubagentsNamedByTheirSidecarAsInAFullRead) {
    const auto launch = [](const std::string& uuid, const std::string& toolId) {
        return reply(uuid, "u2", R"([{"type":"tool_use","id":")" + toolId + R"(","name":"Agent","input":{"prompt":"go"}}])");
    };
    // The tool id ties a result to its launch, and the agent id ties the result to a sidecar file.
    const auto result = [](const std::string& uuid, const std::string& parent, const std::string& toolId,
                           const std::string& agent) {
        return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":")" + parent +
               R"(","timestamp":"2025-01-01T00:00:02.000Z","toolUseResult":{"agentId":")" + agent +
               R"("},"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + toolId +
               R"(","content":"ok"}]}})" "\n";
    };
    tmtest::ClaudeTestHome h;
    const std::string path = h.session("p/s.jsonl", {});
    // The sidecars lie in a folder named after the session file, and agent id "one" leads to
    // agent-one.meta.json.
    h.dir.write(".claude/projects/p/s/subagents/agent-one.meta.json", R"({"agentType":"Explore","description":"First"})");
    // With no description, the label falls back to the agentType, here Plan.
    h.dir.write(".claude/projects/p/s/subagents/agent-two.meta.json", R"({"agentType":"Plan"})");
    append(path, follow_user("u1", "", "hello") + reply("a1", "u1", text("hi")) + follow_user("u2", "a1", "spawn"));
    Followed f = start(path);
    append(path, launch("a2", "t1"));
    EXPECT_TRUE(step(f, path, "launch"));
    // t1 was launched in the step before, t2 is launched within this one, so both ways of finding
    // the launch are taken.
    append(path, result("r1", "a2", "t1", "one") + launch("a3", "t2") + result("r2", "a3", "t2", "two"));
    EXPECT_TRUE(step(f, path, "results"));
    // In file order the seven are u1, a1, u2, a2, r1, a3, r2, which puts the results at 4 and 6.
    ASSERT_EQ(f.messages.size(), 7u);
    EXPECT_EQ(f.messages[4].blocks[0].childLabel().optional(), std::optional<std::string>("First"));
    EXPECT_EQ(f.messages[6].blocks[0].childLabel().optional(), std::optional<std::string>("Plan"));
}

TEST(ClaudeFollow, AFileChangedOtherThanByGrowingIsReadInFull) {
    const std::string body = follow_user("u1", "", "hello") + reply("a1", "u1", text("hi"));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"shorter", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 10); }},
        {"replaced by another file",
         [&](const std::string& p) {
             // The new file begins with the same bytes and is longer, so by content it looks like
             // growth; that it is another file is what must be noticed.
             tmtest::write_bytes(p + ".new", body + reply("a2", "a1", text("x")));
             fs::rename(p + ".new", p);
         }},
        {"its last line rewritten in place",
         [&](const std::string& p) {
             std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
             // The size stays the same. Five bytes from the end is the brace that closes the text
             // block, so the last record stops being valid JSON.
             io.seekp(static_cast<std::streamoff>(body.size() - 5));
             io.write("X", 1);
         }},
    };
    for (const Case& c : cases) {
        tmtest::ClaudeTestHome h;
        const std::string path = h.session("p/s.jsonl", {});
        append(path, body);
        Followed f = start(path);
        c.change(path);
        EXPECT_FALSE(step(f, path, c.name)) << c.name;
    }
}

// Every real session, written again piece by piece: cut at many line ends and
// inside lines, as a writer leaves a file between two writes.
TEST(ClaudeFollow, EveryRealSessionGrownStepByStepReadsAsInFull) {
    tmtest::TempDir copy;
    const fs::path real = copy.path() / "real";
    if (!tmtest::copy_real_homes(real)) GTEST_SKIP() << "no real homes beside the repository";
    tmtest::ClaudeTestHome h;
    size_t sessions = 0, fast = 0, full = 0;
    for (const auto& e : fs::recursive_directory_iterator(real / ".claude/projects")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        const std::string bytes = tmtest::read_file(e.path());
        if (bytes.empty()) continue;
        ++sessions;
        // Keeping the relative path leaves each session under its own project folder, so equal
        // file names do not collide.
        const fs::path target = h.projects / fs::relative(e.path(), real / ".claude/projects");
        tmtest::write_bytes(target, "");
        const std::string path = target.string();
        Followed f;
        bool first = true;
        tmtest::grow_in_pieces(path, bytes, [&](size_t written, const std::string& where, bool inside) {
            // The first piece starts the follower; each later one is a step, counted as fast or as
            // a full read by its result.
            if (std::exchange(first, false)) {
                f = start(path);
                ++full;
            } else {
                (step(f, path, where) ? fast : full)++;
            }
            // Past 64 KiB the follower may keep at most one and a half times the bytes written,
            // say 150,000 for 100,000. Pieces ending inside a line are left out.
            if (!inside && f.follower && written > (64u << 10))
                EXPECT_LE(f.follower->kept_bytes(), written * 3 / 2) << where;
        });
    }
    EXPECT_GT(sessions, 0u);
    // Without this the test would also pass for a follower that gave up at each step, since step
    // would then just start over with a full read.
    EXPECT_GT(fast, full) << "fast steps " << fast << ", full reads " << full;
}
