// Every command that reads history, with every listing flag, over a copy of
// the real homes and a Codex home whose databases are in WAL mode: the tree
// (every file's bytes, mode and time, every folder's time) is the same
// afterwards, both while Codex holds its databases open with commits still in
// their WAL and after it closed them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kDbThread = "019b0000-0000-7000-8000-0000000000d1";

std::string item(const std::string& type, const std::string& text) {
    return json{{"type", type}, {"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}

// Codex's side: its two databases in WAL mode, written through connections
// that keep their commits in the WAL until closed.
struct CodexDatabases {
    sqlite3* state = nullptr;
    sqlite3* history = nullptr;
    explicit CodexDatabases(const fs::path& codex) {
        fs::create_directories(codex);
        EXPECT_EQ(sqlite3_open((codex / "state_5.sqlite").c_str(), &state), SQLITE_OK);
        EXPECT_EQ(sqlite3_open((codex / "thread_history_2.sqlite").c_str(), &history), SQLITE_OK);
        run(state,
            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
            "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at_ms INTEGER, "
            "updated_at_ms INTEGER, archived INTEGER, source TEXT, thread_source TEXT, model TEXT);"
            "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
            "INSERT INTO threads VALUES ('" + kDbThread + "', '', '/work/db-only', 'kept in the database', "
            "1740823200000, 1740823203000, 0, 'cli', NULL, 'gpt-5');");
        run(history,
            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
            "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
            "item_id TEXT, rollout_ordinal INTEGER);"
            "CREATE TABLE thread_history_projection_state (thread_id TEXT);"
            "INSERT INTO thread_history_projection_state VALUES ('" + kDbThread + "');"
            "INSERT INTO thread_items VALUES ('" + kDbThread + "', '" + item("userMessage", "kept in the database") +
                "', 1740823201000, 't1', 'i1', 1);");
    }
    ~CodexDatabases() { close(); }
    void close() {
        sqlite3_close(state);
        sqlite3_close(history);
        state = history = nullptr;
    }
    static void run(sqlite3* db, const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }
};

const std::vector<json> kFlags = {json::object(),
                                  {{"includeCodexInternal", true}},
                                  {{"includeCodexArchived", true}},
                                  {{"includeCodexInternal", true}, {"includeCodexArchived", true}}};

// Calls every read command; gives the number of sessions listed per agent.
// All calls of one sweep go to one process, as in the program, where the
// same reads run warm after the first: a process per call spent nearly all
// of the sweep's time starting, and went past the test's time on a busy
// machine.
std::map<std::string, std::size_t> sweep(const tme2e::CallHome& home, const std::vector<std::string>& agents) {
    std::map<std::string, std::size_t> listed;
    tme2e::CallSession session(home);
    auto call = [&](const std::string& command, const json& args) {
        auto r = session.call(command, args.dump());
        // An answer, possibly an error, and no crash.
        EXPECT_TRUE(r.ok || !r.error.empty()) << command << " " << args.dump() << r.stdout_text;
        return r;
    };
    for (const std::string& agent : agents) {
        std::vector<std::string> paths, ids;
        for (const json& flags : kFlags) {
            json args = flags;
            args["agent"] = agent;
            auto projects = call("list_projects", args);
            EXPECT_TRUE(projects.ok) << projects.error;
            if (!projects.ok) continue;
            for (const json& project : projects.value) {
                json page = args;
                page.update({{"projectKey", project["dirName"]}, {"offset", 0}, {"limit", 1000}});
                auto sessions = call("list_sessions", page);
                EXPECT_TRUE(sessions.ok) << sessions.error;
                if (!sessions.ok || flags != kFlags.back()) continue;
                for (const json& s : sessions.value["sessions"]) {
                    paths.push_back(s["path"]);
                    ids.push_back(s["id"]);
                }
            }
        }
        listed[agent] = paths.size();
        for (const std::string& path : paths) {
            const json one = {{"agent", agent}, {"path", path}};
            for (const char* command :
                 {"read_session", "session_usage", "session_last_prompt", "watch_session", "check_watched_session"})
                call(command, one);
            if (agent == "codex")
                call("read_child_session", {{"agent", agent}, {"parentPath", path}, {"childThreadId", ids.front()}});
        }
        for (const json& search : {json{{"query", "the"}}, json{{"query", "database"}, {"scope", "keyword"}},
                                   json{{"query", "019"}, {"scope", "id"}}}) {
            json args = search;
            args.update({{"agent", agent}, {"requestId", 1}});
            EXPECT_TRUE(call("search_sessions", args).ok);
        }
    }
    return listed;
}

}  // namespace

TEST(ReadOnlySweep, EveryReadCommandLeavesTheHomesByteForByte) {
    tme2e::CallHome home;
    const bool real = tmtest::copy_real_homes(home.home());
    CodexDatabases codex(home.home() / ".codex");
    ASSERT_TRUE(fs::exists(home.home() / ".codex/state_5.sqlite-wal"));

    const std::string held = tmtest::tree_state(home.home());
    auto listed = sweep(home, {"claude", "codex"});
    EXPECT_EQ(tmtest::tree_state(home.home()), held);
    EXPECT_GE(listed["codex"], 1u);  // the database-only thread, committed only in the WAL
    if (real) EXPECT_GT(listed["claude"], 0u);

    codex.close();
    ASSERT_FALSE(fs::exists(home.home() / ".codex/state_5.sqlite-wal"));
    const std::string closed = tmtest::tree_state(home.home());
    EXPECT_EQ(sweep(home, {"codex"})["codex"], listed["codex"]);
    EXPECT_EQ(tmtest::tree_state(home.home()), closed);
}
