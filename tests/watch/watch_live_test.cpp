// Live following end to end: the watch commands through the dispatcher, real
// inotify watches on a scratch home, and the events the application handle
// receives. Waits are bounded: each test polls for what it expects with a
// deadline, and "nothing arrives" is checked over a short window after a
// forced check.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "support/test_support.hpp"
#include "watch/watch.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keeps the payload twice. The parsed form serves field checks, but nlohmann::json sorts object
// members by key, so tests on member order or on exact bytes need the text in `raw`.
struct Event {
    std::string window, name;
    json payload;
    std::string raw;
};

// The application as the watch sees it: records every event it is sent.
class RecordingApp final : public tallow::AppHandle {
public:
    void request_exit(int) override {}
    // May run on a thread other than the test's, so the lock covers both the parse and the push. A
    // payload that is not valid JSON makes json::parse throw, so an event is recorded only if its
    // text parses.
    void emit(std::string_view window, std::string_view event, std::string payload) override {
        std::lock_guard lock(mu_);
        events_.push_back(Event{std::string(window), std::string(event), json::parse(payload), payload});
        cv_.notify_all();
    }
    // Returns a copy taken under the lock. A caller can index into it while further events arrive,
    // but has to call again to see those.
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Waits until `count` events have arrived, at most `limit`.
    bool wait_for(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        // The predicate counts from the creation of this object, not from the call. A test that
        // has already seen events therefore waits for `seen + 1`; passing 1 again would return at
        // once. False means the limit passed first.
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Builds one newline-terminated transcript record. An empty parent becomes JSON null, as for the
// first message of a conversation; any role but "user" gives an assistant record, whose content is
// a list of blocks where the user's is a plain string. The text is inserted without escaping, so
// it must hold no quotes, backslashes or line breaks.
std::string claude_line(const std::string& uuid, const std::string& parent, const std::string& role,
                        const std::string& text) {
    std::string parent_json = parent.empty() ? "null" : "\"" + parent + "\"";
    if (role == "user")
        return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + parent_json +
               R"(,"timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":")" + text + "\"}}\n";
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":)" + parent_json +
           R"(,"timestamp":"2025-01-01T00:00:01.000Z","message":{"model":"m","content":[{"type":"text","text":")" +
           text + "\"}]}}\n";
}

// Opens a rollout and ties it to a thread by id: two rollout files whose meta records both say th1
// are read as one session in the tests below. The arguments go in unescaped.
std::string codex_meta(const std::string& id, const std::string& ts) {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","timestamp":")" + ts + R"(","cwd":"/w"}})" "\n";
}
std::string codex_user(const std::string& text) {
    return R"({"type":"event_msg","timestamp":"2025-01-01T00:00:10Z","payload":{"type":"user_message","message":")" +
           text + "\"}}\n";
}
std::string codex_agent(const std::string& text) {
    return R"({"type":"event_msg","timestamp":"2025-01-01T00:00:20Z","payload":{"type":"agent_message","message":")" +
           text + "\"}}\n";
}

// Dates the file a minute back: written well before it is read.
void settle(const fs::path& p) {
    // Needed before a read that should be kept for the watch: a file with a fresh modification
    // time is not kept, as AnOpenedSessionIsReadOnceAndItsEventsStayTheSame checks. A failed
    // ASSERT here leaves only this helper, not the calling test.
    const time_t past = time(nullptr) - 60;
    struct utimbuf t {past, past};
    ASSERT_EQ(utime(p.c_str(), &t), 0);
}

void append(const fs::path& p, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of the statement, so the bytes have been
    // flushed and the file closed before the helper returns and a check is forced.
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}
void rewrite(const fs::path& p, const std::string& bytes) {
    // Truncates in place instead of replacing the file, so an existing path keeps its inode. If
    // the path is absent it is created, which the deletion test uses to bring a session back.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Opens its own connection for the call, so the change reaches the watch as it would from another
// program. The error text is copied before sqlite3_free, and the connection is closed before the
// final ASSERT, which would return early and leave it open.
void sql(const fs::path& db, const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Gives one VALUES tuple for thread `t`, in the column order of thread_items. The ordinal fills
// three columns: 2 yields created_at_ms 2, item_id 'i2' and rollout_ordinal 2. The text sits
// inside JSON inside an SQL literal, so neither kind of quote may appear in it.
std::string history_item(const std::string& text, int ordinal) {
    return "('t', '{\"type\":\"userMessage\",\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}', " +
           std::to_string(ordinal) + ", 'u', 'i" + std::to_string(ordinal) + "', " + std::to_string(ordinal) + ")";
}

// Gives each test its own scratch home and recording app, while the watch and its counters belong
// to the process and carry over between tests. Hence SetUp waits for earlier poll threads to end,
// and TearDown stops the watch while `app`, whose address the calls carried, still exists. Tests
// compare counters with a value taken earlier instead of with fixed totals.
class WatchLive : public ::testing::Test {
protected:
    // Poll threads of earlier tests end as soon as their watch stops.
    void SetUp() override {
        const auto deadline = std::chrono::steady_clock::now() + 1500ms;
        while (tallow::running_poll_threads() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(tallow::running_poll_threads(), 0);
    }
    void TearDown() override { ASSERT_EQ(call("unwatch_session").body, "null"); }

    tallow::Reply call(const std::string& command, const json& args = json::object()) {
        // Turns the callback reply into a blocking call. `respond` may run inside the dispatcher
        // or on another thread; it captures the promise by reference, and waiting on the future
        // keeps this frame alive until the answer is in. A promise can be set once, so the command
        // must answer exactly once.
        std::promise<tallow::Reply> answered;
        tallow::Call c;
        c.command = command;
        c.payload = args.dump();
        c.app = &app;
        c.respond = [&answered](tallow::Reply r) { answered.set_value(std::move(r)); };
        EXPECT_TRUE(tallow::command_dispatcher(std::move(c))) << command;
        return answered.get_future().get();
    }

    // read_session, for the count and digest the interface would hold.
    std::pair<size_t, json> read(const std::string& agent, const std::string& path) {
        // The digest stays JSON, exactly as answered, so it can be handed back as knownDigest and
        // compared directly with the watchDigest of an event.
        tallow::Reply r = call("read_session", {{"agent", agent}, {"path", path}});
        EXPECT_TRUE(r.ok) << r.body;
        json v = json::parse(r.body);
        return {v["messages"].size(), v["watchDigest"]};
    }

    // Watches the session with what read_session gives; the starting count.
    size_t watch(const std::string& agent, const std::string& path) {
        // The known state matches the file as it stands, so starting the watch gives no reason for
        // an event; what the test changes afterwards is what gets reported.
        auto [count, digest] = read(agent, path);
        tallow::Reply r =
            call("watch_session", {{"agent", agent}, {"path", path}, {"knownCount", count}, {"knownDigest", digest}});
        EXPECT_EQ(r.body, "null");
        return count;
    }

    // No event arrives after a forced check and a little longer than the
    // debounce and the rate limit.
    void expect_quiet(size_t already) {
        // The first wait lets a change noticed by inotify run its course unaided, and the second
        // leaves time for the result of the forced check. `already` is the total since the app was
        // created, not the number expected during the wait.
        std::this_thread::sleep_for(450ms);
        call("check_watched_session");
        std::this_thread::sleep_for(250ms);
        auto events = app.events();
        EXPECT_EQ(events.size(), already) << (events.empty() ? "" : events.back().name);
    }

    std::string claude_session(const std::string& name, const std::string& content) {
        return env.root().empty() ? "" : tmtest_write(".claude/projects/-w/" + name, content);
    }
    // `rel` is relative to the scratch home. Missing folders are created first, since opening the
    // stream would fail without them, and an existing file is overwritten.
    std::string tmtest_write(const std::string& rel, const std::string& content) {
        fs::path p = env.home() / rel;
        fs::create_directories(p.parent_path());
        rewrite(p, content);
        return p.string();
    }

    tmtest::IsolatedEnv env;
    RecordingApp app;
};

// The starting conversation of most Claude tests: user message a, then assistant reply b. Records
// appended later name b as their parent to continue the chain, and the first new message has index
// 2.
const std::string kTwo = claude_line("a", "", "user", "hello") + claude_line("b", "a", "assistant", "hi");

TEST_F(WatchLive, AFollowedSessionReadsOnlyItsAppendsAndLetsItsStateGoOnUnwatch) {
    const std::string codexFirst = codex_meta("th1", "2025-01-01T00:00:00Z") + codex_user("first") + codex_agent("reply1");
    struct Case {
        const char* agent;
        std::string path;
        std::function<std::string(size_t)> record;  // the i-th one appended
    } cases[] = {
        {"claude", claude_session("f.jsonl", kTwo),
         [](size_t i) {
             // Chains the records: the first hangs on b from kTwo, the next on r0, so the
             // conversation stays one unbroken line.
             return claude_line("r" + std::to_string(i), i == 0 ? "b" : "r" + std::to_string(i - 1), "assistant",
                                "step " + std::to_string(i));
         }},
        {"codex", tmtest_write(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl", codexFirst),
         [](size_t i) { return codex_agent("step " + std::to_string(i)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent);
        // No known count or digest is passed, so the watch takes the session's present content as
        // its starting point. The first event below therefore starts at 2 and not at 0.
        ASSERT_EQ(call("watch_session", {{"agent", c.agent}, {"path", c.path}}).body, "null");
        ASSERT_TRUE(tallow::followed_bytes(c.path));
        // Taken after the watch has started, so that whatever it read to get going is not counted
        // against the appends.
        const uint64_t fullReads = tallow::watch_full_reads();
        const size_t seen = app.events().size();
        for (size_t i = 0; i < 2; ++i) {
            append(c.path, c.record(i));
            ASSERT_TRUE(app.wait_for(seen + i + 1, 3s)) << "step " << i;
            // Nothing more is appended until the next round, so this separate full read sees the
            // same content as the event. Equal digests show that following the appended bytes
            // gives the same result as reading the whole file.
            auto [count, digest] = read(c.agent, c.path);
            Event e = app.events().at(seen + i);
            EXPECT_EQ(e.name, "session:append");
            EXPECT_EQ(e.payload["startIndex"], 2 + i);
            EXPECT_EQ(e.payload["watchDigest"], digest);
            ASSERT_EQ(e.payload["messages"].size(), 1u);
            EXPECT_EQ(e.payload["messages"][0]["blocks"][0]["text"], "step " + std::to_string(i));
        }
        // Still unchanged although read_session was called in both rounds: the counter covers
        // reads made by the watch, not those of that command.
        EXPECT_EQ(tallow::watch_full_reads(), fullReads);
        ASSERT_EQ(call("unwatch_session").body, "null");
        EXPECT_FALSE(tallow::followed_bytes(c.path));
    }
}

TEST_F(WatchLive, AnOpenedSessionIsReadOnceAndItsEventsStayTheSame) {
    const std::string codexFirst = codex_meta("th1", "2025-01-01T00:00:00Z") + codex_user("first") + codex_agent("reply1");
    const std::string other = claude_session("other.jsonl", kTwo);
    // Dated back so that reading it can take the place of the session's kept read; see the `kept`
    // switch in `open`.
    settle(other);
    struct Case {
        const char* agent;
        std::string path;
        std::string earlier, start, more;
    } cases[] = {
        {"claude", claude_session("f.jsonl", kTwo), claude_line("a", "", "user", "earlier"), kTwo,
         claude_line("c", "b", "user", "more")},
        {"codex", tmtest_write(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl", codexFirst),
         codex_meta("th1", "2025-01-01T00:00:00Z") + codex_user("earlier"), codexFirst, codex_agent("more")},
    };
    // Opens the session as the interface does (read_session, then
    // watch_session with what it answered), with the read kept or replaced by
    // another session's, and with `more` appended before or after the watch
    // starts: the append event's bytes and the full reads the watch made.
    // On a reload the session is watched already, showing what it held
    // earlier, and was rewritten since (as after a reset).
    auto open = [&](const Case& c, bool kept, bool appendFirst, bool reload) {
        // Repeats for the reload case alone. Attempts 0 to 4 may be thrown away when the watch
        // noticed the rewrite too early; attempt 5 goes on whatever happened, so the loop ends.
        for (int attempt = 0;; ++attempt) {
            rewrite(c.path, reload ? c.earlier : c.start);
            settle(c.path);
            if (reload) watch(c.agent, c.path);
            // Both baselines come before the rewrite. A check that the rewrite sets off by itself
            // then shows as an extra full read or an extra event, and the attempt can be
            // recognised as spoiled.
            const uint64_t watchReads = tallow::watch_full_reads();
            const size_t watchEvents = app.events().size();
            if (reload) {
                rewrite(c.path, c.start);
                settle(c.path);
            }
            auto [count, digest] = read(c.agent, c.path);
            EXPECT_TRUE(tallow::first_read_kept(c.path));
            // Reading another session displaces the kept read, so watch_session has to read the
            // file itself. That is the one full read expected of this variant, against none when
            // the read is kept.
            if (!kept) read("claude", other);
            const uint64_t fullReads = tallow::watch_full_reads();
            const size_t seen = app.events().size();
            // The file now holds more than the known count and digest describe. The watch has to
            // report the difference even though the change came before it started, instead of
            // taking the grown file as its baseline.
            if (appendFirst) append(c.path, c.more);
            EXPECT_EQ(call("watch_session",
                           {{"agent", c.agent}, {"path", c.path}, {"knownCount", count}, {"knownDigest", digest}})
                          .body,
                      "null");
            // The watch saw the rewrite itself before the page reloaded: not the case asked for.
            if (reload && attempt < 5 &&
                (tallow::watch_full_reads() != watchReads || app.events().size() != watchEvents)) {
                EXPECT_EQ(call("unwatch_session").body, "null");
                continue;
            }
            // Holds in both variants: either watch_session used up the kept read, or the other
            // session had displaced it already.
            EXPECT_FALSE(tallow::first_read_kept(c.path));
            if (!appendFirst) {
                expect_quiet(seen);
                append(c.path, c.more);
            }
            call("check_watched_session");
            EXPECT_TRUE(app.wait_for(seen + 1, 3s));
            auto events = app.events();
            EXPECT_EQ(call("unwatch_session").body, "null");
            // Too few or too many events give an empty string, which the caller's check on
            // keptEvent rejects. Both return statements must yield the same pair type, because the
            // lambda's return type is deduced.
            if (events.size() != seen + 1) return std::make_pair(std::string(), fullReads);
            EXPECT_EQ(events.back().name, "session:append");
            // Read after unwatching, and through the command, so it adds nothing to the watch's
            // own count of full reads returned next.
            EXPECT_EQ(events.back().payload["watchDigest"], read(c.agent, c.path).second);
            return std::make_pair(events.back().raw, tallow::watch_full_reads() - fullReads);
        }
    };
    // A file written just now is not taken as read: the watch reads it itself.
    rewrite(cases[0].path, kTwo);
    read("claude", cases[0].path);
    EXPECT_FALSE(tallow::first_read_kept(cases[0].path));
    for (const Case& c : cases) {
        for (bool reload : {false, true}) {
            for (bool appendFirst : {false, true}) {
                SCOPED_TRACE(std::string(c.agent) + (appendFirst ? ", appended before the watch" : "") +
                             (reload ? ", reloaded" : ""));
                auto [keptEvent, keptReads] = open(c, true, appendFirst, reload);
                auto [readEvent, fullReads] = open(c, false, appendFirst, reload);
                EXPECT_EQ(keptReads, 0u);
                EXPECT_EQ(fullReads, 1u);
                EXPECT_FALSE(keptEvent.empty());
                // Compares raw text, not parsed JSON: starting from a kept read must leave no
                // trace in the event, down to member order.
                EXPECT_EQ(keptEvent, readEvent);
            }
        }
    }
}

TEST_F(WatchLive, ACodexThreadIsListedAgainOnlyWhenItsTreesChange) {
    const std::string path =
        tmtest_write(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl",
                     codex_meta("th1", "2025-01-01T00:00:00Z") + codex_user("first") + codex_agent("reply1"));
    ASSERT_EQ(call("watch_session", {{"agent", "codex"}, {"path", path}}).body, "null");
    // Baseline after the start of the watch, which may itself have listed the storage.
    const uint64_t listed = tallow::watch_storage_listings();
    // Unchanged, then grown: the files of the watch are stamped, not listed.
    call("check_watched_session");
    append(path, codex_agent("grown"));
    ASSERT_TRUE(app.wait_for(1, 3s));
    EXPECT_EQ(app.events().at(0).name, "session:append");
    EXPECT_EQ(tallow::watch_storage_listings(), listed);

    // Another thread's rollout in a new folder: listed again, nothing sent,
    // and then no more listing.
    tmtest_write(".codex/sessions/2025/01/03/rollout-2025-01-03T00-00-00-th2.jsonl",
                 codex_meta("th2", "2025-01-03T00:00:00Z") + codex_user("other"));
    // The one event already seen is the append above. The forced check inside has to notice the
    // new folder without reporting messages that belong to th2.
    expect_quiet(1);
    const uint64_t relisted = tallow::watch_storage_listings();
    EXPECT_GT(relisted, listed);
    call("check_watched_session");
    call("check_watched_session");
    EXPECT_EQ(tallow::watch_storage_listings(), relisted);

    // A later rollout of the same thread, made empty and written after a
    // check has seen it so: its messages follow.
    const fs::path later = env.home() / ".codex/sessions/2025/01/04/rollout-2025-01-04T00-00-00-th1.jsonl";
    // Empty, the file has no meta record yet and so nothing that names its thread. tmtest_write
    // wants a path relative to home, hence the conversion.
    tmtest_write(later.lexically_relative(env.home()).string(), "");
    expect_quiet(1);
    append(later, codex_meta("th1", "2025-01-04T00:00:00Z") + codex_user("resumed"));
    call("check_watched_session");
    ASSERT_TRUE(app.wait_for(2, 3s));
    Event e = app.events().at(1);
    ASSERT_EQ(e.name, "session:append");
    ASSERT_EQ(e.payload["messages"].size(), 1u);
    EXPECT_EQ(e.payload["messages"][0]["blocks"][0]["text"], "resumed");
    // The path is still that of the first rollout, yet the read covers the later file too: a
    // session is the whole thread, whichever of its files names it.
    EXPECT_EQ(e.payload["watchDigest"], read("codex", path).second);
}

TEST_F(WatchLive, AppendingTwoRecordsSendsOneAppendWithTheNewMessages) {
    const std::string path = claude_session("s.jsonl", kTwo);
    // Spelled out instead of calling watch(), because the digest is needed below as the expected
    // previousWatchDigest.
    auto [count, digest] = read("claude", path);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(call("watch_session", {{"agent", "claude"}, {"path", path}, {"knownCount", count}, {"knownDigest", digest}})
                  .body,
              "null");

    // Both records go out in one write, so one check finds them together and they arrive in a
    // single event.
    append(path, claude_line("c", "b", "user", "more") + claude_line("d", "c", "assistant", "done"));
    ASSERT_TRUE(app.wait_for(1, 2s));
    auto [after, full] = read("claude", path);
    Event e = app.events().at(0);
    EXPECT_EQ(e.window, "main");
    EXPECT_EQ(e.name, "session:append");
    EXPECT_EQ(e.payload["path"], path);
    EXPECT_EQ(e.payload["startIndex"], 2);
    EXPECT_EQ(e.payload["previousWatchDigest"], digest);
    EXPECT_EQ(e.payload["watchDigest"], full);
    ASSERT_EQ(e.payload["messages"].size(), 2u);
    EXPECT_EQ(e.payload["messages"][0]["blocks"][0]["text"], "more");
    EXPECT_EQ(e.payload["messages"][1]["blocks"][0]["text"], "done");
    // Members in their fixed order.
    size_t at = 0;
    // Searches the raw text, since the parsed form has lost the order. Each key is matched with
    // its opening quote, so the search for watchDigest cannot stop inside previousWatchDigest.
    for (const char* key : {"\"path\":", "\"startIndex\":", "\"previousWatchDigest\":", "\"watchDigest\":",
                            "\"messages\":"}) {
        size_t found = e.raw.find(key);
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GE(found, at) << key;
        at = found;
    }
    EXPECT_EQ(after, 4u);
    expect_quiet(1);
}

TEST_F(WatchLive, ABurstOfWritesGivesOneCheck) {
    const std::string path = claude_session("s.jsonl", kTwo);
    watch("claude", path);
    // Writes 50 ms apart, each within the debounce of the one before.
    append(path, claude_line("c", "b", "user", "one"));
    std::this_thread::sleep_for(50ms);
    append(path, claude_line("d", "c", "assistant", "two"));
    // The third write comes about 120 ms after the first. One event with three messages means each
    // write put the check off again; a delay counted from the first write alone could have split
    // them.
    std::this_thread::sleep_for(70ms);
    append(path, claude_line("e", "d", "user", "three"));
    ASSERT_TRUE(app.wait_for(1, 2s));
    Event e = app.events().at(0);
    ASSERT_EQ(e.name, "session:append");
    EXPECT_EQ(e.payload["startIndex"], 2);
    EXPECT_EQ(e.payload["messages"].size(), 3u);
    expect_quiet(1);
}

TEST_F(WatchLive, TouchAndOtherFilesInTheFolderSendNothing) {
    const std::string path = claude_session("s.jsonl", kTwo);
    watch("claude", path);
    // A null time argument sets the file to the present: the stamp changes, the content does not.
    // The watch may look at the file again but must find nothing to report.
    ASSERT_EQ(::utime(path.c_str(), nullptr), 0);
    expect_quiet(0);
    claude_session("other.jsonl", kTwo);
    append(env.home() / ".claude/projects/-w/other.jsonl", claude_line("x", "b", "user", "elsewhere"));
    expect_quiet(0);
    // Still live.
    append(path, claude_line("c", "b", "user", "more"));
    ASSERT_TRUE(app.wait_for(1, 2s));
    EXPECT_EQ(app.events().at(0).name, "session:append");
}

// An append event has room for new messages but none for a changed title or a corrected earlier
// message. Such changes are sent as a reset, which carries the path alone and leaves the receiver
// to read the session again.
TEST_F(WatchLive, FewerMessagesOrANewTitleResetTheSession) {
    struct Case {
        const char* name;
        // Contents for the helpers of the same names; an empty string skips that step.
        std::string append, rewrite;
    } cases[] = {
        {"rewritten with fewer", "", claude_line("a", "", "user", "hello")},
        {"earlier message changed", "", claude_line("a", "", "user", "HELLO") + claude_line("b", "a", "assistant", "hi")},
        {"title with an append",
         R"({"type":"custom-title","customTitle":"Renamed"})" "\n" + claude_line("c", "b", "user", "more"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingApp fresh;
        // Named by the case's position, r-0.jsonl to r-2.jsonl, so no case starts from a file
        // another one changed. Watching the new path takes over from the previous watch.
        const std::string path = claude_session(std::string("r-") + std::to_string(&c - cases) + ".jsonl", kTwo);
        watch("claude", path);
        if (!c.rewrite.empty()) rewrite(path, c.rewrite);
        if (!c.append.empty()) append(path, c.append);
        const size_t before = app.events().size();
        ASSERT_TRUE(app.wait_for(before + 1, 2s));
        Event e = app.events().back();
        EXPECT_EQ(e.name, "session:reset");
        EXPECT_EQ(e.payload, json({{"path", path}}));
    }
}

// Gone is reported once per disappearance: the forced check in expect_quiet finds the file still
// missing and must stay silent. The file then returns with identical bytes, yet a reset is due,
// since the receiver was told the session had gone.
TEST_F(WatchLive, DeletingSendsGoneOnceAndRecreatingResets) {
    const std::string path = claude_session("s.jsonl", kTwo);
    watch("claude", path);
    fs::remove(path);
    ASSERT_TRUE(app.wait_for(1, 2s));
    EXPECT_EQ(app.events().at(0).name, "session:gone");
    EXPECT_EQ(app.events().at(0).payload, json({{"path", path}}));
    expect_quiet(1);
    rewrite(path, kTwo);
    ASSERT_TRUE(app.wait_for(2, 2s));
    EXPECT_EQ(app.events().at(1).name, "session:reset");
    EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(WatchLive, AfterUnwatchNothingArrivesAndThePollThreadEnds) {
    const std::string path = claude_session("s.jsonl", kTwo);
    watch("claude", path);
    // One watch has one poll thread, which makes the later drop to zero meaningful.
    EXPECT_EQ(tallow::running_poll_threads(), 1);
    EXPECT_EQ(call("unwatch_session").body, "null");
    append(path, claude_line("c", "b", "user", "more"));
    expect_quiet(0);
    // The thread need not have ended when unwatch_session answers, so its end is awaited with a
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (tallow::running_poll_threads() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tallow::running_poll_threads(), 0);
    EXPECT_EQ(app.events().size(), 0u);
    // Nothing watched: both succeed and send nothing.
    EXPECT_EQ(call("unwatch_session").body, "null");
    EXPECT_EQ(call("check_watched_session").body, "null");
}

TEST_F(WatchLive, WatchingTheSameSessionAgainReusesTheWatch) {
    const std::string path = claude_session("s.jsonl", kTwo);
    auto [count, digest] = read("claude", path);
    const json same = {{"agent", "claude"}, {"path", path}, {"knownCount", count}, {"knownDigest", digest}};
    ASSERT_EQ(call("watch_session", same).body, "null");
    ASSERT_EQ(call("watch_session", same).body, "null");
    // The same file named differently is the same session.
    const std::string dotted = (fs::path(path).parent_path() / "." / "s.jsonl").string();
    // Leaves out the known count and digest as well; this neither starts a second thread nor
    // disturbs the watch.
    ASSERT_EQ(call("watch_session", {{"agent", "claude"}, {"path", dotted}}).body, "null");
    EXPECT_EQ(tallow::running_poll_threads(), 1);

    // Another known state replaces the stored one: the next check reads again
    // and reports relative to it, here every message from the start.
    ASSERT_EQ(call("watch_session", {{"agent", "claude"}, {"path", path}, {"knownCount", 0}}).body, "null");
    EXPECT_EQ(tallow::running_poll_threads(), 1);
    // The file itself has not changed since the last look, so no inotify event is due. The forced
    // check makes the test independent of when the watch would next look by itself.
    call("check_watched_session");
    ASSERT_TRUE(app.wait_for(1, 2s));
    Event e = app.events().at(0);
    EXPECT_EQ(e.name, "session:append");
    EXPECT_EQ(e.payload["startIndex"], 0);
    EXPECT_TRUE(e.payload["previousWatchDigest"].is_null());
    EXPECT_EQ(e.payload["watchDigest"], digest);
    EXPECT_EQ(e.payload["messages"].size(), 2u);
}

TEST_F(WatchLive, RefusedPathsAndFilesKeepThePreviousWatch) {
    const std::string path = claude_session("s.jsonl", kTwo);
    watch("claude", path);
    // Content is the same as that of the accepted session; the location alone causes the refusal.
    const std::string outside = tmtest_write("elsewhere/x.jsonl", kTwo);
    EXPECT_EQ(call("watch_session", {{"agent", "claude"}, {"path", outside}}).body,
              "Session is outside this agent's history root");
    EXPECT_EQ(call("watch_session", {{"agent", "pi"}, {"path", path}}).body,
              "Lumen1 supports Codex and Claude Code history only");
    EXPECT_EQ(call("watch_session", {{"agent", "claude"}}).body,
              "invalid args `path` for command `watch_session`: command watch_session missing required key path");
    // The append to the first session proves that none of the three refused calls ended or
    // redirected its watch.
    append(path, claude_line("c", "b", "user", "more"));
    ASSERT_TRUE(app.wait_for(1, 2s));
    EXPECT_EQ(app.events().at(0).name, "session:append");
}

TEST_F(WatchLive, CodexAppendsToTheNewestRolloutOfAThread) {
    // One thread over two rollouts in two day folders: both folders are watched.
    tmtest_write(".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-th1.jsonl",
                 codex_meta("th1", "2025-01-01T00:00:00Z") + codex_user("first") + codex_agent("reply1"));
    const std::string newest =
        tmtest_write(".codex/sessions/2025/01/02/rollout-2025-01-02T00-00-00-th1.jsonl",
                     codex_meta("th1", "2025-01-02T00:00:00Z") + codex_user("later"));
    const size_t count = watch("codex", newest);
    // At least "first", "reply1" and "later": the older rollout is part of the session although
    // the newer file was named. The start index below is compared with this count, not with a
    // fixed number.
    ASSERT_GE(count, 3u);
    append(newest, codex_agent("reply2") + codex_user("again"));
    ASSERT_TRUE(app.wait_for(1, 2s));
    Event e = app.events().at(0);
    ASSERT_EQ(e.name, "session:append");
    EXPECT_EQ(e.payload["startIndex"], count);
    EXPECT_EQ(e.payload["messages"].size(), 2u);
    EXPECT_EQ(e.payload["watchDigest"], read("codex", newest).second);
}

TEST_F(WatchLive, CodexDatabaseSessionFollowsItsDatabase) {
    const fs::path codex = env.home() / ".codex";
    fs::create_directories(codex);
    const fs::path db = codex / "thread_history_1.sqlite";
    sql(db,
        "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
        "item_id TEXT, rollout_ordinal INTEGER);"
        "INSERT INTO thread_items VALUES " + history_item("first", 1) + ";");
    // The path names a thread, not a file; `t` is the thread_id that history_item writes. What
    // gets watched is the database underneath, while events still carry this path.
    const size_t count = watch("codex", "codex://t");
    ASSERT_EQ(count, 1u);
    // Ordinal 2 places the new row after the first, so the change is a pure append starting at
    // index 1.
    sql(db, "INSERT INTO thread_items VALUES " + history_item("second", 2) + ";");
    ASSERT_TRUE(app.wait_for(1, 2s));
    Event e = app.events().at(0);
    ASSERT_EQ(e.name, "session:append");
    EXPECT_EQ(e.payload["path"], "codex://t");
    EXPECT_EQ(e.payload["startIndex"], 1);
    ASSERT_EQ(e.payload["messages"].size(), 1u);
    EXPECT_EQ(e.payload["messages"][0]["blocks"][0]["text"], "second");
}

}  // namespace
