// search_sessions end to end through tallowmere-call: the checks that come
// before any history is read, then searches over fixture homes of both agents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"
#include "support/test_support.hpp"
#include "util/bounded_cache.hpp"
#include "util/kept_file_blobs.hpp"

using nlohmann::json;

namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SearchSessionsChecks, AgentProjectKeyAndQueryLengthInOrder) {
    tme2e::CallHome home;
    auto error = [&](const json& args) {
        auto r = home.call("search_sessions", args.dump());
        EXPECT_EQ(r.exit_code, r.ok ? 0 : 1);
        return r.ok ? std::string("<ok>") : r.error;
    };
    // The agent is checked before the query's length.
    EXPECT_EQ(error({{"agent", "pi"}, {"query", repeat("a", 5000)}, {"requestId", 1}}),
              "Lumen1 supports Codex and Claude Code history only");
    EXPECT_EQ(error({{"agent", "claude"}, {"query", "x"}, {"requestId", 1}, {"projectKey", "a/b"}}),
              "Invalid Claude project identity");
    EXPECT_EQ(error({{"agent", "claude"}, {"query", repeat("a", 4001)}, {"requestId", 1}}),
              "Search query is too long");
    EXPECT_EQ(error({{"agent", "codex"}, {"query", repeat("a", 4001)}, {"requestId", 1}, {"projectKey", "a/b"}}),
              "Search query is too long");
    // Characters are counted, not bytes: 4000 CJK characters pass the check, and
    // a blank query answers an empty list without reading anything.
    for (const json& args : {json{{"agent", "codex"}, {"query", repeat("\u691c", 4000)}, {"requestId", 2}},
                             json{{"agent", "claude"}, {"query", " \t "}, {"requestId", 3}, {"scope", "id"}}}) {
        auto r = home.call("search_sessions", args.dump());
        EXPECT_NE(r.error, "Search query is too long") << r.stdout_text;
    }
    auto blank = home.call("search_sessions", json{{"agent", "claude"}, {"query", "   "}, {"requestId", 4}}.dump());
    ASSERT_TRUE(blank.ok) << blank.stdout_text;
    EXPECT_EQ(blank.value, json::array());
    // Arguments are taken in order: requestId must be a count.
    EXPECT_EQ(error({{"agent", "claude"}, {"query", "x"}, {"requestId", -1}}).rfind("invalid args `requestId`", 0), 0u);
}

// Sets a file's modification time, in whole seconds since 1970.
void set_mtime(const std::filesystem::path& p, time_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string claude_user(const std::string& uuid, const json& content) {
    return json{{"type", "user"}, {"uuid", uuid}, {"parentUuid", nullptr}, {"cwd", "/work/app"},
                {"timestamp", "2025-05-01T10:00:00.000Z"}, {"message", {{"role", "user"}, {"content", content}}}}
               .dump() + "\n";
}
std::string claude_assistant(const std::string& uuid, const std::string& text) {
    return json{{"type", "assistant"}, {"uuid", uuid}, {"timestamp", "2025-05-01T10:00:01.000Z"},
                {"message", {{"id", "m-" + uuid}, {"role", "assistant"}, {"model", "claude-sonnet-4-5"},
                             {"content", {{{"type", "text"}, {"text", text}}}}}}}
               .dump() + "\n";
}

TEST(SearchSessionsClaude, HitsInOrderWithSnippetsAndScopes) {
    tme2e::CallHome home;
    const std::string a = ".claude/projects/-work-app/";
    const std::string b = ".claude/projects/-work-lib/";
    const std::string long_prompt = repeat("word ", 24) + "word\n" + repeat("word ", 5) + "the Parser crash" +
                                    repeat(" tail", 10) + "\t" + repeat("tail ", 20);
    // Project -work-app: a title match (the first prompt is the title) that also
    // matches in its text, and a text match in the third message.
    set_mtime(home.write(a + "11111111-aaaa-4000-8000-000000000001.jsonl",
                         claude_user("u1", "Fix the parser crash") + claude_assistant("a1", "parser parser")),
              1700000300);
    set_mtime(home.write(a + "11111111-aaaa-4000-8000-000000000002.jsonl",
                         claude_user("u1", "Hello there") + claude_assistant("a1", "the parser is fine") +
                             claude_user("u2", json::array({{{"type", "text"}, {"text", long_prompt}}}))),
              1700000200);
    // Project -work-lib: only the assistant mentions the parser; the id holds "cafe".
    set_mtime(home.write(b + "cafe0000-aaaa-4000-8000-000000000003.jsonl",
                         claude_user("u1", "Tokenizer work") + claude_assistant("a1", "the parser")),
              1700000400);

    auto search = [&](json args) {
        args["agent"] = "claude";
        args["requestId"] = 7;
        auto r = home.call("search_sessions", args.dump());
        EXPECT_TRUE(r.ok) << r.stdout_text;
        return r.value;
    };
    json hits = search({{"query", "  PARSER crash"}});
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    // Most recently modified first.
    EXPECT_EQ(hits[0]["session"]["id"], "11111111-aaaa-4000-8000-000000000001");
    EXPECT_EQ(hits[0]["matchedField"], "title");
    EXPECT_EQ(hits[0]["snippet"], "Fix the parser crash");
    EXPECT_TRUE(hits[0]["matchMsgIndex"].is_null());
    EXPECT_TRUE(hits[0]["matchMsgUuid"].is_null());
    EXPECT_EQ(hits[0]["projectKey"], "-work-app");
    EXPECT_EQ(hits[0]["projectDisplay"], "/work/app");
    EXPECT_EQ(hits[0]["session"]["path"], (home.home() / a / "11111111-aaaa-4000-8000-000000000001.jsonl").string());
    EXPECT_EQ(hits[1]["matchedField"], "text");
    EXPECT_EQ(hits[1]["matchMsgIndex"], 2);
    EXPECT_EQ(hits[1]["matchMsgUuid"], "u2");
    // The query is 12 characters, 154 in: 60 either side, white space collapsed.
    EXPECT_EQ(hits[1]["snippet"], "\u2026" + repeat(" word", 11) + " the Parser crash" + repeat(" tail", 12) + "\u2026");
    // Keys in order.
    auto raw = home.call("search_sessions", json{{"agent", "claude"}, {"query", "Fix the"}, {"requestId", 8}}.dump());
    EXPECT_NE(raw.stdout_text.find(R"(,"matchedField":"title","snippet":"Fix the parser crash","matchMsgIndex":null,"matchMsgUuid":null})"),
              std::string::npos)
        << raw.stdout_text;
    EXPECT_NE(raw.stdout_text.find(R"([{"projectKey":"-work-app","projectDisplay":"/work/app","session":{"id":)"),
              std::string::npos);

    // Assistant text never matches; ids match only outside the keyword scope.
    EXPECT_EQ(search({{"query", "the parser is fine"}}).size(), 0u);
    EXPECT_EQ(search({{"query", "CAFE"}}).size(), 1u);
    EXPECT_EQ(search({{"query", "cafe"}, {"scope", "keyword"}}).size(), 0u);
    EXPECT_EQ(search({{"query", "parser"}, {"scope", "id"}}).size(), 0u);
    EXPECT_EQ(search({{"query", "tokenizer"}, {"scope", "id"}}).size(), 0u);
    EXPECT_EQ(search({{"query", "tokenizer"}, {"scope", "ID"}}).size(), 1u);
    // A project key keeps that project only.
    EXPECT_EQ(search({{"query", "parser"}, {"projectKey", "-work-lib"}}).size(), 0u);
    EXPECT_EQ(search({{"query", "work"}, {"projectKey", "-work-lib"}})[0]["projectKey"], "-work-lib");
}

}  // namespace

namespace {

using tme2e::lines_text;

json codex_meta(const std::string& id, const std::string& cwd) {
    return {{"timestamp", "2025-03-01T10:00:00Z"}, {"type", "session_meta"},
            {"payload", {{"id", id}, {"cwd", cwd}, {"timestamp", "2025-03-01T10:00:00Z"}}}};
}
json codex_event(const std::string& ts, json payload) {
    return {{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}};
}


void sql(const std::filesystem::path& db, const std::string& statements) {
    EXPECT_EQ(tme2e::run_sql(db, statements), "");
}

const std::string kThread = "019a0000-0000-7000-8000-00000000abcd";
const std::string kPrompt = "Please look at the tokenizer; the PARSER crashes on tabs";
const std::string kSecond = "and the parser again";

// The same thread stored three ways: a plain rollout, a compressed rollout,
// only in the state and paginated-history databases (whose thread row holds
// the title).
enum class Stored { Plain, Zstd, Databases };

std::string user_item(const std::string& text) {
    return json{{"type", "userMessage"}, {"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}

// The thread only in the state and paginated-history databases.
void store_in_databases(tme2e::CallHome& home, const std::filesystem::path& cwd) {
    std::filesystem::create_directories(home.home() / ".codex");
    sql(home.home() / ".codex/state_5.sqlite",
        "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER, "
        "updated_at INTEGER, archived INTEGER, source TEXT, model TEXT);"
        "INSERT INTO threads VALUES ('" + kThread + "', '', '" + cwd.string() + "', '" + kPrompt +
            "', 1740823200, 1740823203, 0, 'cli', 'gpt-5');");
    sql(home.home() / ".codex/thread_history_1.sqlite",
        "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
        "item_id TEXT, rollout_ordinal INTEGER);"
        "INSERT INTO thread_items VALUES ('" + kThread + "', '" + user_item(kPrompt) +
            "', 1740823201000, 't1', 'i1', 1), ('" + kThread + "', '" +
            json{{"type", "agentMessage"}, {"text", "parser fixed"}}.dump() + "', 1740823202000, 't1', 'i2', 2), ('" +
            kThread + "', '" + user_item(kSecond) + "', 1740823203000, 't2', 'i3', 3);");
}

json codex_hits(Stored how, const std::string& query) {
    tme2e::CallHome home;
    const std::filesystem::path cwd = home.home() / "proj";
    std::filesystem::create_directories(cwd);
    const std::string rollout = ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-" + kThread + ".jsonl";
    const std::string body =
        lines_text({codex_meta(kThread, cwd.string()),
                    codex_event("2025-03-01T10:00:01Z", {{"type", "user_message"}, {"message", kPrompt}}),
                    codex_event("2025-03-01T10:00:02Z", {{"type", "agent_message"}, {"message", "parser fixed"}}),
                    codex_event("2025-03-01T10:00:03Z", {{"type", "user_message"}, {"message", kSecond}})});
    if (how == Stored::Plain) home.write(rollout, body);
    if (how == Stored::Zstd) home.write(rollout + ".zst", tmtest::zstd_compress(body));
    if (how == Stored::Databases) store_in_databases(home, cwd);
    auto r = home.call("search_sessions", json{{"agent", "codex"}, {"query", query}, {"requestId", 3}}.dump());
    EXPECT_TRUE(r.ok) << r.stdout_text << r.stderr_text;
    json hits = r.value;
    for (json& h : hits) {
        // What depends on where and how the session is stored.
        EXPECT_EQ(h["projectKey"], cwd.string());
        h.erase("projectKey");
        h.erase("projectDisplay");
        h["session"] = h["session"]["id"];
        // A paginated-history message carries its item id as uuid.
        if (how == Stored::Databases && h["matchMsgUuid"].is_string()) h["matchMsgUuid"] = nullptr;
    }
    return hits;
}

TEST(SearchSessionsCodex, PlainCompressedAndDatabaseSessionsGiveTheSameHits) {
    for (const std::string query : {"parser crashes", "PARSER AGAIN", "tokenizer", "abcd", "parser fixed", "nothing"}) {
        const json plain = codex_hits(Stored::Plain, query);
        EXPECT_EQ(codex_hits(Stored::Zstd, query), plain) << query;
        EXPECT_EQ(codex_hits(Stored::Databases, query), plain) << query;
        if (query == "parser crashes") {
            ASSERT_EQ(plain.size(), 1u);
            // The first prompt is the title.
            EXPECT_EQ(plain[0]["matchedField"], "title");
        }
        if (query == "PARSER AGAIN") {
            ASSERT_EQ(plain.size(), 1u) << plain.dump();
            EXPECT_EQ(plain[0]["matchedField"], "text");
            EXPECT_EQ(plain[0]["snippet"], kSecond);
            EXPECT_EQ(plain[0]["matchMsgIndex"], 2);
        }
        if (query == "abcd") EXPECT_EQ(plain.size(), 1u);
        if (query == "parser fixed" || query == "nothing") EXPECT_EQ(plain.size(), 0u) << query;
    }
}

// A Codex search for a prompt of the database thread, with the data folder
// `data` (kept between searches).
std::string kept_search(tme2e::CallHome& home, const std::filesystem::path& data) {
    home.set_env("TALLOWMERE_DATA_DIR", data.string());
    auto r = home.call("search_sessions", json{{"agent", "codex"}, {"query", "PARSER AGAIN"}, {"requestId", 3}}.dump());
    EXPECT_TRUE(r.ok) << r.stdout_text << r.stderr_text;
    return r.stdout_text;
}

// The same search with nothing kept: a data folder of its own, removed after.
std::string search_without_kept(tme2e::CallHome& home, const std::string& name) {
    const std::filesystem::path fresh = home.data_dir() / ("fresh-" + name);
    const std::string reply = kept_search(home, fresh);
    std::filesystem::remove_all(fresh);
    return reply;
}

// A search keeps the texts of a thread kept only in the databases by their
// state; a later one in a new process answers from them until the history
// changes, and then as a search without anything kept does.
TEST(SearchSessionsCodex, KeptDatabaseThreadTextsAnswerUntilTheHistoryChanges) {
    tme2e::CallHome home;
    const std::filesystem::path cwd = home.home() / "proj";
    std::filesystem::create_directories(cwd);
    store_in_databases(home, cwd);
    const std::filesystem::path kept_data = home.data_dir() / "kept";
    auto search = [&](const std::filesystem::path& data) { return kept_search(home, data); };
    auto without = [&](const std::string& name) { return search_without_kept(home, name); };
    const std::string first = without("first");
    ASSERT_NE(first.find("\"matchMsgIndex\":2"), std::string::npos) << first;
    EXPECT_EQ(search(kept_data), first);
    ASSERT_TRUE(std::filesystem::exists(kept_data / "listing" / "codex-texts-v1.bin"));
    EXPECT_EQ(search(kept_data), first);

    // An earlier prompt that holds the query: the hit is now the first message.
    sql(home.home() / ".codex/thread_history_1.sqlite",
        "INSERT INTO thread_items VALUES ('" + kThread + "', '" + user_item("the parser again, first") +
            "', 1740823200500, 't0', 'i0', 0);");
    const std::string changed = without("changed");
    ASSERT_NE(changed.find("\"matchMsgIndex\":0"), std::string::npos) << changed;
    EXPECT_EQ(search(kept_data), changed);
    EXPECT_EQ(search(kept_data), changed);
}

// A change to the home or to what a search kept, made before the next search.
struct KeptStep {
    std::string name;
    std::function<void()> change;
};

// The kept store `store` damaged: a value's bytes, then the file cut short.
std::vector<KeptStep> damaged_store_steps(const std::filesystem::path& store) {
    return {
        {"a value damaged", [store] {
             std::string bytes = tmtest::read_file(store.string());
             bytes[bytes.size() - 2] ^= 1;
             tmtest::write_bytes(store, bytes);
         }},
        {"cut short", [store] { std::filesystem::resize_file(store, 20); }},
    };
}

// After each step, a search with the data folder `kept_data` gives the reply
// of one without anything kept, and so does the next, which takes what that
// one kept.
void expect_steps_as_without(tme2e::CallHome& home, const std::filesystem::path& kept_data,
                             const std::vector<KeptStep>& steps) {
    for (const KeptStep& s : steps) {
        s.change();
        for (const std::string& step : {s.name, s.name + ", kept again"}) {
            const std::string reply = search_without_kept(home, "fresh");
            EXPECT_EQ(kept_search(home, kept_data), reply) << step;
        }
    }
}

// Edits the value kept in `kept_data`'s store `name` for the database `db` as
// it is now.
void edit_kept_value(const std::filesystem::path& kept_data, const std::string& name, const std::filesystem::path& db,
                     const std::function<void(std::string&)>& edit) {
    const tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", kept_data.c_str());
    tallow::KeptFileBlobs kept(name, uint64_t{64} << 20, uint64_t{64} << 20);
    const std::string key = tallow::text_path_cache_key(db.string());
    const auto now = tallow::file_state(db.string());
    ASSERT_TRUE(now);
    auto value = kept.find(key, *now);
    ASSERT_TRUE(value);
    edit(*value);
    kept.put(key, *now, std::move(*value));
    kept.save();
}

// A home whose thread lies only in the state and paginated-history databases.
struct DatabaseHome {
    DatabaseHome() {
        std::filesystem::create_directories(cwd);
        store_in_databases(home, cwd);
    }
    tme2e::CallHome home;
    const std::filesystem::path cwd = home.home() / "proj";
    const std::filesystem::path history = home.home() / ".codex/thread_history_1.sqlite";
    const std::filesystem::path state = home.home() / ".codex/state_5.sqlite";
};

// A search keeps every thread's counts of the paginated history by the state
// of the databases; a later one in a new process lists the database threads
// from them without reading every row, and answers its test from the threads'
// texts. Each change since (an item added, the state database changed, the
// threads' kept texts gone, a damaged store) gives the reply of a search
// without anything kept.
TEST(SearchSessionsCodex, KeptHistoryCountsAnswerAnUnchangedHistoryAndNeverStale) {
    DatabaseHome databases;
    tme2e::CallHome& home = databases.home;
    const std::filesystem::path &cwd = databases.cwd, &history = databases.history, &state = databases.state;
    // A second thread whose prompts do not hold the query: the first search's
    // byte test of the rows leaves its texts unread.
    const std::string other = "019a0000-0000-7000-8000-00000000ef01";
    sql(state, "INSERT INTO threads VALUES ('" + other + "', '', '" + cwd.string() +
                   "', 'Quiet', 1740823200, 1740823209, 0, 'cli', 'gpt-5');");
    sql(history, "INSERT INTO thread_items VALUES ('" + other + "', '" + user_item("nothing to see") +
                     "', 1740823204000, 't9', 'i9', 1);");
    const std::filesystem::path kept_data = home.data_dir() / "kept";
    const std::filesystem::path store = kept_data / "listing" / "codex-history-counts-v1.bin";
    expect_steps_as_without(home, kept_data, {{"first", [] {}}});
    ASSERT_TRUE(std::filesystem::exists(store));
    const std::string first = kept_search(home, kept_data);
    ASSERT_NE(first.find("\"messageCount\":3"), std::string::npos) << first;

    // The kept counts stand in for the rows: an edited one shows.
    edit_kept_value(kept_data, "codex-history-counts-v1.bin", history, [](std::string& value) {
        const std::size_t at = value.find(kThread);
        ASSERT_NE(at, std::string::npos);
        const uint64_t edited = 77;
        value.replace(at + kThread.size(), 8, reinterpret_cast<const char*>(&edited), 8);
    });
    EXPECT_NE(kept_search(home, kept_data).find("\"messageCount\":77"), std::string::npos);

    std::vector<KeptStep> steps = {
        {"an item added to the history", [&] {
             sql(history, "INSERT INTO thread_items VALUES ('" + kThread + "', '" +
                              json{{"type", "agentMessage"}, {"text", "one more"}}.dump() +
                              "', 1740823203500, 't2', 'i4', 4);");
         }},
        {"the state database changed", [&] { sql(state, "UPDATE threads SET title = 'Quieter' WHERE id = '" + other + "';"); }},
        {"the threads' kept texts gone",
         [&] { std::filesystem::remove(kept_data / "listing" / "codex-texts-v1.bin"); }},
    };
    for (KeptStep& s : damaged_store_steps(store)) steps.push_back(std::move(s));
    expect_steps_as_without(home, kept_data, steps);
}

// A search keeps the state database's rows by the state of it and its
// "-wal"; a later one in a new process takes them from there rather than
// reading every row. Each change since (a title changed, a thread added, a
// newer state database, a damaged store) gives the reply of a search without
// anything kept.
TEST(SearchSessionsCodex, KeptStateRowsAnswerAnUnchangedStateDatabaseAndNeverStale) {
    DatabaseHome databases;
    tme2e::CallHome& home = databases.home;
    const std::filesystem::path &cwd = databases.cwd, &history = databases.history, &state = databases.state;
    const std::filesystem::path kept_data = home.data_dir() / "kept";
    const std::filesystem::path store = kept_data / "listing" / "codex-state-rows-v1.bin";
    expect_steps_as_without(home, kept_data, {{"first", [] {}}});
    ASSERT_TRUE(std::filesystem::exists(store));

    // The kept rows stand in for the database's: an edited title shows.
    edit_kept_value(kept_data, "codex-state-rows-v1.bin", state, [](std::string& value) {
        const std::size_t at = value.find(kPrompt);
        ASSERT_NE(at, std::string::npos);
        value.replace(at, 6, "Kindly");
    });
    EXPECT_NE(kept_search(home, kept_data).find("Kindly look at the tokenizer"), std::string::npos);

    const std::string other = "019a0000-0000-7000-8000-00000000ef02";
    std::vector<KeptStep> steps = {
        {"a title changed", [&] { sql(state, "UPDATE threads SET title = 'The parser again, renamed';"); }},
        {"a thread added", [&] {
             sql(state, "INSERT INTO threads VALUES ('" + other + "', '', '" + cwd.string() +
                            "', 'Another', 1740823300, 1740823309, 0, 'cli', 'gpt-5');");
             sql(history, "INSERT INTO thread_items VALUES ('" + other + "', '" + user_item("the parser again too") +
                              "', 1740823304000, 't8', 'i8', 1);");
         }},
        {"a newer state database", [&] {
             const std::filesystem::path newer = home.home() / ".codex/state_6.sqlite";
             std::filesystem::copy_file(state, newer);
             sql(newer, "UPDATE threads SET title = 'Newer' WHERE id = '" + other + "';");
         }},
    };
    for (KeptStep& s : damaged_store_steps(store)) steps.push_back(std::move(s));
    expect_steps_as_without(home, kept_data, steps);
}

}  // namespace
