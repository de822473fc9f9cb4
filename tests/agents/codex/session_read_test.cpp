/*
 * Reads Codex sessions from rollout files written into a temporary home and compares the messages
 * that come out. A test that needs files creates its CodexHome first, since the adapter finds the
 * history through that environment, then writes rollouts and perhaps a session index, and only
 * then reads. Most reads go through the registered adapter with its path checks; a few call
 * read_codex_session directly to get below them or to ask for user texts only. The cases cover
 * merging files of one thread, compressed twins, title reminders, refusals and timestamp text.
 */
#include <gtest/gtest.h>

#include "agents/adapter.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/search.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using codextest::join_lines;

namespace {

// A temporary home with an empty Codex folder and an environment pointing at it.
struct CodexHome {
    tmtest::IsolatedEnv env;
    std::filesystem::path root() const { return env.home() / ".codex"; }
    // The path is relative to the home, not to root(), so a test can also place a file outside the
    // Codex folder, as Errors does.
    std::filesystem::path write(const std::string& rel, const std::string& text) const {
        codextest::write_bytes(env.home() / rel, text);
        return env.home() / rel;
    }
    std::string rollout(const std::string& name, const std::vector<std::string>& lines) const {
        return write(".codex/sessions/2025/01/01/" + name, join_lines(lines)).string();
    }
};

// These builders paste their arguments into the JSON unescaped, so ids and texts must hold no
// quotes or backslashes.
std::string read_meta(const std::string& id, const std::string& ts) {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","timestamp":")" + ts + R"(","cwd":"/w"}})";
}
std::string read_user(const std::string& text, const std::string& ts = "2025-01-01T00:00:10Z") {
    return R"({"type":"event_msg","timestamp":")" + ts + R"(","payload":{"type":"user_message","message":")" + text + R"("}})";
}
std::string read_agent(const std::string& text, const std::string& ts = "2025-01-01T00:00:20Z") {
    return R"({"type":"event_msg","timestamp":")" + ts + R"(","payload":{"type":"agent_message","message":")" + text + R"("}})";
}
// A user message with an image and no text is held back during conversion until something later,
// or the end of the file, flushes it. Its id ends up as the message's uuid.
std::string read_image_item(const std::string& id) {
    return R"({"type":"response_item","payload":{"type":"message","role":"user","id":")" + id +
           R"(","content":[{"type":"input_image","image_url":"data:x"}]}})";
}

// A block without text prints as empty, so an image message reads "user:image=;".
std::vector<std::string> texts(const std::vector<Msg>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        std::string s = m.role + ":";
        for (const auto& b : m.blocks) s += b.kind + "=" + b.text.value_or("") + ";";
        out.push_back(s);
    }
    return out;
}

const AgentAdapter& read_codex() { return **agent_for("codex"); }

}  // namespace

TEST(SessionRead, ThreadOverSeveralFilesMergesEarliestFirst) {
    CodexHome h;
    // The later file is written first, and its messages carry the same default times as those of
    // the earlier one. Neither creation order nor message times can therefore give the order
    // expected below.
    auto second = h.rollout("rollout-2025-01-01T01-00-00-th1.jsonl",
                            {read_meta("th1", "2025-01-01T01:00:00Z"), read_user("later"), read_agent("reply2")});
    auto first = h.rollout("rollout-2025-01-01T00-00-00-th1.jsonl",
                           {read_meta("th1", "2025-01-01T00:00:00Z"), read_user("first"), read_agent("reply1"), read_image_item("held")});
    auto ms = read_codex().read_session(second);
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_EQ(texts(*ms), (std::vector<std::string>{"user:text=first;", "assistant:text=reply1;", "user:image=;",
                                                    "user:text=later;", "assistant:text=reply2;"}));
    // The image message is the last line of the first file. It has to be flushed before the second
    // file's messages are added, or it would land after "later" or be lost.
    EXPECT_EQ((*ms)[2].uuid, "held");
    for (const auto& m : *ms) {
        EXPECT_EQ(m.msgId.size(), 64u);
        // Block ids are numbered within their message, so the first block is B1 in each of them.
        EXPECT_EQ(m.blocks.at(0).blockId, "B1");
    }
    // The thread id is the identity path: the same read from the other file gives the same ids.
    auto again = read_codex().read_session(first);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].msgId, (*ms)[0].msgId);
}

TEST(SessionRead, CompressedTwinGivesSameMessagesAndPlainWins) {
    CodexHome h;
    // The meta gives no thread id. With a shared id the plain and the compressed file would count
    // as one thread, as in the test above, and the sizes below would not be 2.
    std::vector<std::string> lines = {R"({"type":"session_meta","payload":{"cwd":"/w"}})", read_user("hello"), read_agent("hi")};
    auto plain = h.rollout("rollout-2025-01-01T00-00-00-a.jsonl", lines);
    auto zst = h.root() / "sessions/2025/01/01/rollout-2025-01-01T00-00-00-b.jsonl.zst";
    codextest::write_bytes(zst, codextest::zstd_compress(join_lines(lines)));
    auto p = read_codex().read_session(plain);
    auto z = read_codex().read_session(zst.string());
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(z) << z.error();
    ASSERT_EQ(p->size(), 2u);
    ASSERT_EQ(z->size(), 2u);
    EXPECT_EQ(texts(*p), texts(*z));
    // The locator type follows the storage, which lets a message be traced back into a compressed
    // file.
    EXPECT_TRUE(std::holds_alternative<ZstdJsonlLocator>(*(*z)[0].sourceLocator));

    // A compressed twin of the plain file: the plain file is read, whichever is named.
    auto twin = plain + ".zst";
    // The twin holds "other" where the plain file holds "hello", so a read of the wrong file shows
    // up in the texts.
    codextest::write_bytes(twin, codextest::zstd_compress(join_lines({lines[0], read_user("other")})));
    auto t = read_codex().read_session(twin);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(texts(*t), texts(*p));
    EXPECT_EQ((*t)[0].msgId, (*p)[0].msgId);
}

TEST(SessionRead, TitleReminderFromTheIndex) {
    CodexHome h;
    auto path = h.rollout("rollout-2025-01-01T00-00-00-th2.jsonl",
                          {read_meta("th2", "2025-01-01T00:00:00Z"), read_user("fix it", "2025-01-01T00:00:01Z"),
                           read_agent("done", "2025-01-01T00:01:00.001Z"), read_agent("more", "2025-01-01T00:05:00Z")});
    h.write(".codex/session_index.jsonl",
                R"({"id":"th2","thread_name":" Named ","updated_at":"2025-01-01T00:01:00.001Z"})"
                "\n");
    auto ms = read_codex().read_session(path);
    ASSERT_TRUE(ms) << ms.error();
    ASSERT_EQ(ms->size(), 4u);
    // The reminder goes before the first message strictly later than the rename. "done" has the
    // very same time, 00:01:00.001, and stays ahead of it; "more" at 00:05 comes after, which
    // gives index 2.
    EXPECT_EQ((*ms)[2].role, "user");
    // The index holds " Named " with spaces around it, and the reminder quotes it trimmed.
    EXPECT_NE((*ms)[2].blocks[0].text->find("The user named this session \"Named\""), std::string::npos);
    EXPECT_EQ((*ms)[2].timestamp, "2025-01-01T00:01:00.001Z");

    // The same rename one millisecond earlier: 60001 ms after the session start gave a reminder,
    // 60000 ms must not.
    h.write(".codex/session_index.jsonl",
                R"({"id":"th2","thread_name":"Named","updated_at":"2025-01-01T00:01:00.000Z"})"
                "\n");
    auto none = read_codex().read_session(path);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 3u);  // exactly 60000 ms after the start
}

// A search tests a session on a read of the lines that can give a user text:
// the session's meta stays in it, so that a title given later in the index
// still comes in as a reminder there, and the user texts are the full read's.
TEST(SessionRead, UserTextReadKeepsTheTitleReminder) {
    CodexHome h;
    auto path = h.rollout("rollout-2025-01-01T00-00-00-th5.jsonl",
                          {read_meta("th5", "2025-01-01T00:00:00Z"), read_user("fix it", "2025-01-01T00:00:01Z"),
                           R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{}"}})",
                           R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"out"}})",
                           read_agent("done", "2025-01-01T00:05:00Z"), read_user("next", "2025-01-01T00:06:00Z")});
    h.write(".codex/session_index.jsonl",
            R"({"id":"th5","thread_name":"Quartz hunt","updated_at":"2025-01-01T00:02:00Z"})" "\n");
    // Built once the index is in place and shared by both reads, so a difference between them can
    // only come from the user-text flag.
    const CodexHomeSnapshot snapshot(h.root());
    auto full = read_codex_session(snapshot, path);
    auto part = read_codex_session(snapshot, path, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(full && part);
    enrich_each_message(*full);
    enrich_each_message(*part);
    auto entry_texts = [](const std::vector<Msg>& ms) {
        std::vector<std::string> out;
        for (const SearchTextEntry& e : search_text_entries(ms)) out.push_back(e.text);
        return out;
    };
    // The three are "fix it", the reminder and "next". In the full read the reminder stands before
    // "done" at 00:05; in the partial one it stands before "next" at 00:06, so the order of the
    // user texts is the same.
    ASSERT_EQ(entry_texts(*full).size(), 3u);
    EXPECT_NE(entry_texts(*full)[1].find("Quartz hunt"), std::string::npos);
    EXPECT_EQ(entry_texts(*part), entry_texts(*full));
    EXPECT_LT(part->size(), full->size());
    EXPECT_TRUE(read_codex().contains_any(path, "quartz hunt"));
    // "out" occurs only in the tool output, which is not a user text. The lower-case needle above
    // shows that letter case is ignored.
    EXPECT_FALSE(read_codex().contains_any(path, "out"));
}

TEST(SessionRead, Errors) {
    CodexHome h;
    // With the folder present, the rollout itself is the only thing missing.
    std::filesystem::create_directories(h.root() / "sessions");
    // The command's path check refuses a missing file first; below it, a
    // missing rollout without a state row is "not found".
    auto refused = read_codex().read_session((h.root() / "sessions/gone.jsonl").string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot read session: ")) << refused.error();
    auto missing = read_codex_session(h.root(), (h.root() / "sessions/gone.jsonl").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Codex rollout not found");
    // This file exists and starts with a meta line, so its place outside .codex is what gets it
    // refused.
    auto outside = read_codex().read_session(h.write("elsewhere.jsonl", read_meta("o", "x") + "\n").string());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Session is outside this agent's history root");
}

TEST(SessionRead, TimestampText) {
    EXPECT_EQ(format_rfc3339_millis(0, 0), "1970-01-01T00:00:00.000Z");
    // A leap day in a century year, which a plain "divisible by 100" rule would turn into March 1.
    EXPECT_EQ(format_rfc3339_millis(951782400, 7), "2000-02-29T00:00:00.007Z");
    EXPECT_EQ(format_rfc3339_millis(1735689599, 999), "2024-12-31T23:59:59.999Z");
    // The seconds come to -9223372036854776, and times 1000 that is already below INT64_MIN,
    // although adding 192 would land exactly on it. The result is empty text, as it is when the
    // sum passes INT64_MAX below.
    EXPECT_EQ(format_rfc3339_millis(INT64_MIN / 1000 - 1, 192), "");
    EXPECT_EQ(format_rfc3339_millis(INT64_MAX / 1000, 999), "");
}

TEST(SessionRead, ReminderPlacementAndHeldBackMessage) {
    CodexHome h;
    auto path = h.rollout("rollout-2025-01-01T00-00-00-th3.jsonl",
                          {read_meta("th3", "2025-01-01T00:00:00Z"), read_user("go", "2025-01-01T00:02:00.000Z"),
                           read_agent("same time", "2025-01-01T00:02:00.000Z"), read_image_item("held")});
    // The rename is two minutes after the start, so it passes the 60 second limit, and it equals
    // the time of both timed messages.
    h.write(".codex/session_index.jsonl", R"({"id":"th3","thread_name":"Later name","updated_at":"2025-01-01T00:02:00Z"})" "\n");
    auto ms = read_codex().read_session(path);
    ASSERT_TRUE(ms) << ms.error();
    // Nothing is strictly later than the rename: the reminder goes last, before
    // the held-back user message that the end of the file flushes.
    ASSERT_EQ(ms->size(), 4u);
    EXPECT_EQ((*ms)[2].role, "user");
    EXPECT_NE((*ms)[2].blocks[0].text->find("Later name"), std::string::npos);
    EXPECT_EQ((*ms)[3].uuid, "held");

    // A rename recorded inside the rollout keeps the index from adding another.
    auto inline_rename = h.rollout("rollout-2025-01-01T00-00-00-th4.jsonl",
                                   {read_meta("th4", "2025-01-01T00:00:00Z"), read_user("go"),
                                    R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"  Inline  "}})"});
    h.write(".codex/session_index.jsonl", R"({"id":"th4","thread_name":"Index name","updated_at":"2025-01-01T01:00:00Z"})" "\n");
    auto ri = read_codex().read_session(inline_rename);
    ASSERT_TRUE(ri) << ri.error();
    // The user message and the inline reminder. The index name is an hour after the start and
    // would otherwise have added a third message.
    ASSERT_EQ(ri->size(), 2u);
    EXPECT_NE((*ri)[1].blocks[0].text->find("\"Inline\""), std::string::npos);
}
