// read_session and read_child_session end to end: the real tallowmere-call binary
// against a copy of the fixture Claude Code home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "agents/model/digest.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/transcript_json.hpp"
#include "e2e/call_runner.hpp"
#include "util/json_writer.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The project's folder name under .claude/projects in the copied home.
const std::string kReadProject = "-work-demo";
// This id names the session's file and the folder of its subagents, and it also stands inside the
// child's records, where the refusal test replaces it.
const std::string kSession = "5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11";

// Points into the source tree, so tests must only read here; whatever they change is the copy made
// in SetUp.
fs::path fixtures() { return fs::path(TM_SOURCE_DIR) / "tests" / "fixtures"; }

// GoogleTest builds a new fixture object for each test, so each one gets its own home and its own
// copy of the files. That is why tests can append to a session, forge a child or replace it with a
// link without disturbing one another.
class ClaudeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(fixtures() / "claude-home", home.home(), fs::copy_options::recursive);
        root = (home.home() / ".claude" / "projects").string();
        session = root + "/" + kReadProject + "/" + kSession + ".jsonl";
        child = root + "/" + kReadProject + "/" + kSession + "/subagents/agent-a1b2c3d.jsonl";
    }
    tme2e::CallReply call(const std::string& command, const json& args) const { return home.call(command, args.dump()); }
    // The value of a successful call.
    json value(const std::string& command, const json& args) const {
        tme2e::CallReply r = call(command, args);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
        // After a failed call the test therefore goes on with whatever r.value holds.
        EXPECT_TRUE(r.ok) << r.stdout_text;
        EXPECT_EQ(r.exit_code, 0);
        return r.value;
    }
    // The error text of a failed call.
    std::string error(const std::string& command, const json& args) const {
        tme2e::CallReply r = call(command, args);
        EXPECT_EQ(r.exit_code, 1) << r.stdout_text;
        // "<ok>" equals none of the expected error texts, so an unexpected success also fails the
        // caller's comparison.
        return r.ok ? std::string("<ok>") : r.error;
    }
    // The reply's own bytes, cut out of the one-line answer.
    std::string reply_text(const tme2e::CallReply& r) const {
        EXPECT_TRUE(r.stdout_text.starts_with("{\"ok\":true,\"value\":")) << r.stdout_text;
        std::string out = r.stdout_text;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // The prefix {"ok":true,"value": is 19 characters long, and the 20th character dropped is
        // the closing brace. For {"ok":true,"value":[]}, 22 characters, this takes 2 characters
        // from position 19, which is []. Cutting the text keeps the key order that parsing and
        // printing again would lose.
        return out.substr(19, out.size() - 20);
    }
    // The reply with the parts that depend on where the home lies made constant:
    // the home folder, the message ids and the digest (both hash the path).
    std::string normalised(std::string reply) const {
        const std::string h = home.home().string();
        // Each search starts again from the beginning; the loop ends because the replacement does
        // not contain the home's absolute path.
        for (size_t p; (p = reply.find(h)) != std::string::npos;) reply.replace(p, h.size(), "<HOME>");
        reply = std::regex_replace(reply, std::regex("\"msgId\":\"[0-9a-f]{64}\""), "\"msgId\":\"<id>\"");
        reply = std::regex_replace(reply, std::regex("\"watchDigest\":\\[[0-9,]*\\]"), "\"watchDigest\":\"<digest>\"");
        return reply;
    }
    std::string golden(const std::string& name) const { return tmtest::read_file(fixtures() / "claude-golden" / name); }

    tme2e::CallHome home;
    std::string root, session, child;
};

// Lean messages leave out what they repeat or what has a default value, so they are filled in
// before the transcript reader gets them. A failed read is recorded as a test failure and gives an
// empty list, which is why callers check the size before they rely on the messages.
std::vector<tallow::Msg> messages_of(const std::string& replyJson) {
    simdjson::dom::parser parser;
    // simdjson may read a little past the end of its input, so the text needs the padding that
    // padded_string adds.
    auto doc = parser.parse(simdjson::padded_string(tme2e::filled_in_lean(json::parse(replyJson)).dump()));
    auto msgs = tallow::read_msg_list(doc["messages"].value());
    EXPECT_TRUE(msgs) << (msgs ? "" : msgs.error());
    return msgs ? *msgs : std::vector<tallow::Msg>{};
}

// Gives the list of numbers that a reply uses for watchDigest and a request for matchDigest.
json digest_json(const tallow::WatchDigest& d) { return json(std::vector<int>(d.begin(), d.end())); }

}  // namespace

TEST_F(ClaudeE2E, ReadSessionMatchesTheGoldenReply) {
    tme2e::CallReply r = call("read_session", {{"agent", "claude"}, {"path", session}});
    ASSERT_TRUE(r.ok) << r.stdout_text;
    std::string reply = reply_text(r);
    // reply_text cut off the closing line feed, and the golden file ends with one.
    EXPECT_EQ(normalised(reply) + "\n", golden("read_session.json"));

    // What the normalising hid: ids that hash this path, and the digest of exactly these bytes.
    auto msgs = messages_of(reply);
    ASSERT_EQ(msgs.size(), 16u);
    std::vector<tallow::Msg> again = msgs;
    // Assigns the ids a second time on a copy, from the agent name and the path. Equality shows
    // that the ids in the reply are the ones this path gives, which the golden comparison cannot
    // tell since it masks them.
    tallow::assign_message_ids("claude", session, again);
    EXPECT_EQ(again, msgs);
    EXPECT_EQ(json::parse(reply)["watchDigest"], digest_json(tallow::watch_digest(msgs)));
}

TEST_F(ClaudeE2E, MatchDigestCountsTheMatchingPrefix) {
    json first = value("read_session", {{"agent", "claude"}, {"path", session}});
    auto msgs = messages_of(first.dump());
    ASSERT_GE(msgs.size(), 3u);
    // The digest of the first three messages alone, as a reader that had seen only those would
    // hold it.
    const json prefix3 = digest_json(tallow::watch_digest(std::span(msgs).first(3)));
    const json base = {{"agent", "claude"}, {"path", session}};

    json withPrefix = base;
    withPrefix["matchDigest"] = prefix3;
    EXPECT_EQ(value("read_session", withPrefix)["matchedMessageCount"], 3);

    json whole = base;
    whole["matchDigest"] = first["watchDigest"];
    whole["leafId"] = "anything";
    json wholeReply = value("read_session", whole);
    EXPECT_EQ(wholeReply["matchedMessageCount"], msgs.size());
    // The count is the one key a matching digest adds; without it the reply must equal the one
    // given with no digest.
    wholeReply.erase("matchedMessageCount");
    EXPECT_EQ(wholeReply, first);  // the leaf changes nothing

    json none = base;
    // Has the form of a digest but fits no prefix. The key is then left out and not set to 0,
    // because 0 is a real match, as the empty session shows.
    none["matchDigest"] = json(std::vector<int>(32, 7));
    EXPECT_FALSE(value("read_session", none).contains("matchedMessageCount"));
    EXPECT_FALSE(first.contains("matchedMessageCount"));

    // After appending, the earlier digest covers the earlier messages.
    {
        std::string line = R"({"type":"user","uuid":"late","timestamp":"2025-05-01T10:05:00.000Z","message":{"content":"one more"}})";
        FILE* f = std::fopen(session.c_str(), "a");
        std::fputs((line + "\n").c_str(), f);
        // Closing the file flushes the buffered line, so the separate process started next can
        // read it.
        std::fclose(f);
    }
    // `whole` still carries the digest from before the append, so the count stays at the old size
    // while the list grows by one.
    json appended = value("read_session", whole);
    EXPECT_EQ(appended["messages"].size(), msgs.size() + 1);
    EXPECT_EQ(appended["matchedMessageCount"], msgs.size());
}

// headBytes asks for the session's start only: a transcript of the messages
// of the lines that begin before that byte, with the digest of exactly them;
// a start that holds every line is the whole reply.
TEST_F(ClaudeE2E, HeadBytesReadsTheSessionsStart) {
    const json base = {{"agent", "claude"}, {"path", session}};
    const json whole = value("read_session", base);
    const std::string bytes = tmtest::read_file(session);
    // The offset at which the second line begins.
    const size_t firstLine = bytes.find('\n') + 1;
    // At byte 1 only the line starting at 0 begins early enough, so at most one message comes
    // back. At firstLine + 1 the second line has begun too, so at most two. These are upper bounds
    // and not exact counts.
    for (auto [at, atMost] : {std::pair<uint64_t, size_t>{1, 1}, {firstLine + 1, 2}}) {
        json args = base;
        args["headBytes"] = at;
        const json head = value("read_session", args);
        EXPECT_EQ(head["path"], session);
        auto msgs = messages_of(head.dump());
        EXPECT_LE(msgs.size(), atMost) << at;
        EXPECT_LT(msgs.size(), whole["messages"].size());
        EXPECT_EQ(head["watchDigest"], digest_json(tallow::watch_digest(msgs)));
    }
    json all = base;
    // Every line begins before the file's size, so nothing is cut off.
    all["headBytes"] = bytes.size();
    EXPECT_EQ(value("read_session", all), whole);
    // A value that is not a number must be refused, not ignored.
    all["headBytes"] = "many";
    EXPECT_NE(error("read_session", all), "<ok>");
}

TEST_F(ClaudeE2E, LongSessionReplyIsTheMessagesWrittenOneByOne) {
    // Long lists are written in parallel batches (cut by count and by size, so
    // a few messages are large): the reply (each message's lean form), its
    // digest (over the whole forms) and the matching prefixes must be those of
    // the messages written one after another.
    std::string text;
    const int kLines = 5000;
    for (int i = 0; i < kLines; ++i) {
        // True for i = 300, 913, 1526 and so on up to 4591: eight messages of over 300,000
        // characters among short ones of varying length.
        const std::string large = i % 613 == 300 ? std::string(300000, 'y') : "";
        json line = {{"type", i % 2 ? "assistant" : "user"},
                     {"uuid", "u" + std::to_string(i)},
                     {"timestamp", "2025-05-01T10:00:00.000Z"},
                     {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", "line " + std::string(i % 97, 'x') + large + "\n\"" + std::to_string(i)}}}};
        // Links each line to the one before it, so the whole file is one chain; the first line has
        // no parent.
        if (i) line["parentUuid"] = "u" + std::to_string(i - 1);
        text += line.dump() + "\n";
    }
    const std::string path = home.write(".claude/projects/" + kReadProject + "/long.jsonl", text).string();
    tme2e::CallReply r = call("read_session", {{"agent", "claude"}, {"path", path}});
    // The reply is over 2 MB, so a failure prints only its beginning.
    ASSERT_TRUE(r.ok) << r.stdout_text.substr(0, 500);
    const std::string reply = reply_text(r);
    auto msgs = messages_of(reply);
    ASSERT_EQ(msgs.size(), size_t(kLines));

    tallow::JsonWriter one;
    one.begin_array();
    // The lean form depends on the message before it, so that one is passed along; the first has
    // none. Giving each message the wrong neighbour, for instance at the edge of a batch, would
    // change the text.
    for (size_t i = 0; i < msgs.size(); ++i) tallow::write_lean_json(one, msgs[i], path, i > 0 ? &msgs[i - 1] : nullptr);
    one.end_array();
    // Including the key that follows makes the comparison cover the end of the list as well as its
    // start.
    const std::string expected = "\"messages\":" + one.str() + ",\"watchDigest\":";
    EXPECT_NE(reply.find(expected), std::string::npos);
    EXPECT_EQ(json::parse(reply)["watchDigest"], digest_json(tallow::watch_digest(msgs)));

    // A prefix of 300 stops just before the first large message (index 300), 301 ends with it and
    // 302 goes one past it. The other lengths try the shortest prefix, both sides of 512, one past
    // 4096 and the whole list.
    for (size_t n : {size_t(1), size_t(300), size_t(301), size_t(302), size_t(512), size_t(513), size_t(4097),
                     size_t(kLines)}) {
        json args = {{"agent", "claude"}, {"path", path}, {"matchDigest", digest_json(tallow::watch_digest(std::span(msgs).first(n)))}};
        EXPECT_EQ(value("read_session", args)["matchedMessageCount"], n) << n;
    }
}

// Zero messages have a digest of their own. Sending it must give a matchedMessageCount of 0,
// present in the reply, which is different from the missing key that means no match.
TEST_F(ClaudeE2E, EmptySessionDigestMatchesZeroMessages) {
    std::string empty = home.write(".claude/projects/" + kReadProject + "/empty.jsonl", "").string();
    const tallow::WatchDigest none = tallow::watch_digest({});
    json reply = value("read_session", {{"agent", "claude"}, {"path", empty}, {"matchDigest", digest_json(none)}});
    EXPECT_EQ(reply["messages"], json::array());
    EXPECT_EQ(reply["watchDigest"], digest_json(none));
    EXPECT_EQ(reply["matchedMessageCount"], 0);
}

TEST_F(ClaudeE2E, ReadChildSessionOpensTheLinkedSubagent) {
    // The id is the part of the child's file name between "agent-" and ".jsonl".
    tme2e::CallReply r = call("read_child_session", {{"agent", "claude"}, {"parentPath", session}, {"childThreadId", "a1b2c3d"}});
    ASSERT_TRUE(r.ok) << r.stdout_text;
    std::string reply = reply_text(r);
    EXPECT_EQ(normalised(reply) + "\n", golden("read_child_session.json"));
    json v = json::parse(reply);
    EXPECT_EQ(v["path"], child);
    // A child's reply has no digest, so there is nothing to match a later read against.
    EXPECT_FALSE(v.contains("watchDigest"));
    EXPECT_FALSE(v.contains("matchedMessageCount"));
}

TEST_F(ClaudeE2E, ReadChildSessionRefusals) {
    const std::string unlinked = "No linked Claude Code child transcript for this parent";
    const std::string unverified = "No verified Claude Code child transcript for this parent";
    auto child_call = [&](const std::string& id) {
        return error("read_child_session", {{"agent", "claude"}, {"parentPath", session}, {"childThreadId", id}});
    };
    // The parent's records link no child with this id. The cases below keep a link that exists and
    // spoil the file behind it, which gives the other error.
    EXPECT_EQ(child_call("zzz"), unlinked);

    // A bad proof: the child names another session.
    std::string original = tmtest::read_file(child);
    std::string forged = original;
    // The loop ends because the replacement does not contain the session id.
    for (size_t p; (p = forged.find(kSession)) != std::string::npos;) forged.replace(p, kSession.size(), "other-session");
    home.write(".claude/projects/" + kReadProject + "/" + kSession + "/subagents/agent-a1b2c3d.jsonl", forged);
    EXPECT_EQ(child_call("a1b2c3d"), unverified);

    // The right file, reached through a symbolic link.
    fs::path moved = home.write("elsewhere/agent-a1b2c3d.jsonl", original);
    // The child has to be removed first, since a symbolic link cannot be created over an existing
    // file. The link's target holds the original, acceptable content, so only the way it is
    // reached can cause the refusal.
    fs::remove(child);
    fs::create_symlink(moved, child);
    EXPECT_EQ(child_call("a1b2c3d"), unverified);

    // rfind with position 0 can only match at the start, so a result of 0 means the error begins
    // with this text; the system's reason after it is not compared.
    EXPECT_EQ(error("read_child_session", {{"agent", "claude"}, {"parentPath", root + "/nope.jsonl"}, {"childThreadId", "a"}})
                  .rfind("Cannot read session: ", 0),
              0u);
}

TEST_F(ClaudeE2E, RequestChecksAnswerTheirTexts) {
    auto read = [&](const std::string& agent, const std::string& path) {
        return error("read_session", {{"agent", agent}, {"path", path}});
    };
    EXPECT_EQ(read("pi", session), "Lumen1 supports Codex and Claude Code history only");
    // Agent names are matched exactly: a capital letter makes the name unknown.
    EXPECT_EQ(read("Claude", session), "Lumen1 supports Codex and Claude Code history only");

    std::string outside = home.write("outside/s.jsonl", "{}\n").string();
    EXPECT_EQ(read("claude", outside), "Session is outside this agent's history root");
    // The link itself lies inside the history root and its target outside, so the check has to
    // follow the link and not just compare the path's beginning.
    fs::create_symlink(outside, root + "/" + kReadProject + "/linked.jsonl");
    EXPECT_EQ(read("claude", root + "/" + kReadProject + "/linked.jsonl"), "Session is outside this agent's history root");

    EXPECT_EQ(read("claude", root + "/" + kReadProject + "/missing.jsonl"),
              "Cannot read session: No such file or directory (os error 2)");
    home.write(".claude/projects/" + kReadProject + "/notes.txt", "x");
    // The file exists and lies inside the root; it is refused because it is not a session file.
    EXPECT_EQ(read("claude", root + "/" + kReadProject + "/notes.txt"), "Only persisted session history can be read");

    std::string fifo = root + "/" + kReadProject + "/pipe.jsonl";
    // Opening a named pipe for reading normally waits until something opens it for writing.
    // Nothing does here, so the call has to come back with an error instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(read("claude", fifo).starts_with("Failed to open session: ")) << read("claude", fifo);
}

TEST_F(ClaudeE2E, ClaudeConfigDirNamesTheHome) {
    // With the test home removed and HOME pointing nowhere, only CLAUDE_CONFIG_DIR can lead to the
    // session. It names the .claude folder itself, not the folder that contains it.
    home.set_env("TALLOWMERE_TEST_HOME", std::nullopt);
    home.set_env("HOME", "/nonexistent");
    home.set_env("CLAUDE_CONFIG_DIR", (home.home() / ".claude").string());
    tme2e::CallReply r = call("read_session", {{"agent", "claude"}, {"path", session}});
    EXPECT_TRUE(r.ok) << r.stdout_text;
}
