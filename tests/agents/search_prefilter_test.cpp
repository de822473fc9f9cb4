// The agents' quick byte test may only spare the search sessions that cannot
// match. Over sessions written here that hold JSON-escaped, control, non-ASCII
// and multiply lower-casing characters (plainly and as \uXXXX escapes), a
// search finds exactly what it finds when every session is read in full. Over
// a copy of the real homes, every session whose prompts hold a query (cut from
// the prompts themselves) passes the byte test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/search.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tallow;

namespace {

// The real adapter with its byte test switched off.
class ReadEverything final : public AgentAdapter {
public:
    explicit ReadEverything(const AgentAdapter& a) : a_(a) {}
    std::string agent_id() const override { return a_.agent_id(); }
    Result<std::vector<ProjectSummary>> list_projects(bool i, bool r) const override { return a_.list_projects(i, r); }
    Result<SessionList> list_sessions(const std::string& k, uint64_t o, uint64_t l, bool i, bool r) const override {
        return a_.list_sessions(k, o, l, i, r);
    }
    Result<std::vector<Msg>> read_session(const std::string& p) const override { return a_.read_session(p); }
    Result<SessionTranscript> read_child_session(const std::string& p, const std::string& c) const override {
        return a_.read_child_session(p, c);
    }
    int input_mode() const override { return a_.input_mode(); }
    Result<TokenUsage> session_usage(const std::string& p) const override { return a_.session_usage(p); }
    Result<std::optional<std::string>> last_prompt(const std::string& p) const override { return a_.last_prompt(p); }
    Result<std::vector<UsageTurn>> usage_records(const std::string& p) const override { return a_.usage_records(p); }
    uint64_t change_stamp(const std::string& p) const override { return a_.change_stamp(p); }
    bool contains_any(const std::string&, const std::string&) const override { return true; }
    std::vector<std::string> storage_files(const std::string& p) const override { return a_.storage_files(p); }
    std::optional<std::string> session_title(const std::string& p) const override { return a_.session_title(p); }

private:
    const AgentAdapter& a_;
};

std::vector<std::string> hit_keys(const AgentAdapter& agent, const std::string& query) {
    std::atomic<uint64_t> generation{0};
    SearchTextCache cache;  // fresh: every session goes through the byte test
    auto hits = search_adapter_sessions(agent, {query, std::nullopt, SearchScope::Keyword, 1}, generation, cache);
    EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error());
    std::vector<std::string> keys;
    if (hits)
        for (const SearchHit& h : *hits) keys.push_back(h.session.path + " " + h.matchedField + " " + h.snippet);
    return keys;
}

// Calls fn(session path, searchable entries) for every session the agent lists.
void for_each_session(const AgentAdapter& agent,
                      const std::function<void(const std::string&, const std::vector<SearchTextEntry>&)>& fn) {
    auto projects = agent.list_projects(false, false);
    if (!projects) return;
    for (const auto& p : *projects) {
        auto list = agent.list_sessions(p.dirName, 0, UINT64_MAX, false, false);
        if (!list) continue;
        for (const auto& s : list->sessions)
            if (auto msgs = agent.read_session(s.path)) fn(s.path, search_text_entries(*msgs));
    }
}

// Pieces of the prompts of every session, cut around the characters that the
// byte test has to see through: JSON escapes, non-ASCII, capitals.
std::set<std::string> queries_from_prompts(const AgentAdapter& agent) {
    std::set<std::string> out;
    for_each_session(agent, [&](const std::string&, const std::vector<SearchTextEntry>& entries) {
            for (const auto& e : entries) {
                const std::string& t = e.text;
                size_t picked = 0;
                for (size_t i = 0; i < t.size() && picked < 4; ++i) {
                    const unsigned char c = static_cast<unsigned char>(t[i]);
                    const bool special = c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || c == '/';
                    if (!special) continue;
                    size_t from = i >= 4 ? i - 4 : 0;
                    while (from > 0 && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) --from;
                    size_t to = std::min(t.size(), i + 6);
                    while (to < t.size() && (static_cast<unsigned char>(t[to]) & 0xC0) == 0x80) ++to;
                    std::string q = t.substr(from, to - from);
                    if (!trim_white_space(q).empty()) out.insert(q), ++picked;
                    i = to;
                }
            }
    });
    return out;
}

void expect_same_hits(const char* agent_name, const std::set<std::string>& queries) {
    const AgentAdapter& agent = **agent_for(agent_name);
    const ReadEverything full(agent);
    for (const std::string& q : queries) {
        const auto want = hit_keys(full, q);
        EXPECT_EQ(hit_keys(agent, q), want) << agent_name << " query " << json(q).dump();
    }
}

using tmtest::write_bytes;
using tmtest::zstd_compress;

// Prompts holding what a byte test over the stored JSON can miss.
const std::vector<std::string> kTrickyPrompts = {
    "quote \"inside\" and back\\slash",
    "tab\there and a\nline feed",
    "Kelvin \u212A capital and dotted \u0130stanbul",
    "caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \u2192 arrow",
    "ΟΔΟΣ final sigma",
    "bell\u0007 control",
    // Text the readers edit: a Markdown link to a file and a path taken out of
    // running text join what stood around them; a clipboard image path becomes
    // an image label.
    "alpha[notes](docs/notes.md)omega",
    "call(/tmp/tool.py)twice",
    "see /tmp/clipboard-1.png now",
};
const std::vector<std::string> kTrickyQueries = {
    "\"inside\"", "back\\slash", "tab\there", "a\nline", "kelvin k", "\u212A", "k capital", "i\u0307stanbul",
    "caf\u00e9", "\u00e9", "\u65e5\u672c", "\u2192", "οδος", "ς final", "bell\u0007", "\u0007",
    "alphaomega", "call()tw", "[image #1]", "ll()twi",
};

// Runs `sql` on a database file (created when missing), binding `values` in
// turn to the statement's parameters, once per row of values.
void sql_rows(const fs::path& db, const std::string& sql, const std::vector<std::vector<std::string>>& rows) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    for (const auto& values : rows) {
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(stmt, int(i + 1), values[i].data(), int(values[i].size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(conn);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
}

// Writes the tricky prompts in both agents' files, once as JSON writes them
// plainly and once with every non-ASCII character escaped as \uXXXX; for
// Codex also as threads kept only in its databases, a prompt's words spread
// over items of their own besides.
void write_tricky_sessions(const fs::path& home) {
    auto escaped = [](const std::string& s, bool ascii) { return json(s).dump(-1, ' ', ascii); };
    auto user_item = [](const std::string& text_json) {
        return R"({"type":"userMessage","content":[{"type":"text","text":)" + text_json + "}]}";
    };
    std::vector<std::vector<std::string>> threads, items;
    int n = 0;
    for (bool ascii : {false, true}) {
        for (const std::string& prompt : kTrickyPrompts) {
            ++n;
            char id[64];
            std::snprintf(id, sizeof id, "5e0c1d2a-7b3f-4c1e-9a55-%012d", n);
            const std::string line =
                R"({"type":"user","uuid":"u)" + std::to_string(n) + R"(","parentUuid":null,"sessionId":")" + id +
                R"(","cwd":"/work/tricky","timestamp":"2025-05-01T10:00:00.000Z","message":{"role":"user","content":)" +
                escaped(prompt, ascii) + "}}\n";
            write_bytes(home / ".claude/projects/-work-tricky" / (std::string(id) + ".jsonl"), line);

            char tid[64];
            std::snprintf(tid, sizeof tid, "019a0000-0000-7000-8000-%012d", n);
            const std::string meta = R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" +
                                     std::string(tid) + R"(","timestamp":"2025-03-01T10:00:00.000Z","cwd":"/work/tricky"}})";
            const std::string user = R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":)" +
                                     escaped(prompt, ascii) + "}}";
            const std::string body = meta + "\n" + user + "\n";
            const fs::path dir = home / ".codex/sessions/2025/03/01";
            const std::string name = "rollout-2025-03-01T10-00-00-" + std::string(tid) + ".jsonl";
            if (n % 2 == 0)
                write_bytes(dir / (name + ".zst"), zstd_compress(body));
            else
                write_bytes(dir / name, body);

            char did[64];
            std::snprintf(did, sizeof did, "019b0000-0000-7000-8000-%012d", n);
            threads.push_back({did, "/work/tricky"});
            items.push_back({did, "a" + std::to_string(n), user_item(escaped(prompt, ascii))});
            // Each word again, in an item of its own of another thread.
            std::snprintf(did, sizeof did, "019c0000-0000-7000-8000-%012d", n);
            threads.push_back({did, "/work/tricky"});
            std::istringstream words(prompt);
            int w = 0;
            for (std::string word; words >> word;)
                items.push_back({did, "w" + std::to_string(++w), user_item(escaped(word, ascii))});
        }
    }
    sql_rows(home / ".codex/state_5.sqlite",
             "CREATE TABLE IF NOT EXISTS threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, "
             "created_at_ms INTEGER, updated_at_ms INTEGER, archived INTEGER, source TEXT)",
             {{}});
    sql_rows(home / ".codex/state_5.sqlite",
             "INSERT INTO threads VALUES (?1, '/nowhere/' || ?1 || '.jsonl', ?2, '', 1741000000000, 1741000000000, 0, "
             "'cli')",
             threads);
    const fs::path history = home / ".codex/thread_history_2.sqlite";
    sql_rows(history,
             "CREATE TABLE IF NOT EXISTS thread_items (thread_id TEXT, item_id TEXT, rollout_ordinal INTEGER, "
             "turn_id TEXT, created_at_ms INTEGER, item_json TEXT)",
             {{}});
    sql_rows(history, "INSERT INTO thread_items VALUES (?1, ?2, 0, NULL, 1741000000000, ?3)", items);
}

TEST(SearchPrefilter, NeverSparesASessionThatMatchesTrickyPrompts) {
    tmtest::IsolatedEnv env;
    write_tricky_sessions(env.home());
    std::set<std::string> queries(kTrickyQueries.begin(), kTrickyQueries.end());
    for (const char* agent : {"claude", "codex"}) {
        if (!(*agent_for(agent))->list_projects(false, false)) continue;  // this agent's listing is not built
        // The sessions are found at all: the comparison below is not empty.
        EXPECT_FALSE(hit_keys(**agent_for(agent), "final sigma").empty()) << agent;
        if (std::string(agent) == "codex") {
            const std::string db_only = "codex://019b0000-0000-7000-8000-000000000005";
            const auto keys = hit_keys(**agent_for(agent), "final sigma");
            EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.starts_with(db_only); }));
        }
        // The edited prompts are read as the queries expect.
        const char* edited = std::string(agent) == "claude" ? "call()tw" : "alphaomega";
        EXPECT_FALSE(hit_keys(ReadEverything(**agent_for(agent)), edited).empty()) << agent;
        EXPECT_FALSE(hit_keys(ReadEverything(**agent_for(agent)), "[image #1]").empty()) << agent;
        expect_same_hits(agent, queries);
    }
}

// A name given to a thread later in the title index comes back as a reminder
// in that thread's transcript only: a query held by one thread's name is
// looked for in that thread, of one rollout file or of several, and never
// makes another thread match.
TEST(SearchPrefilter, FindsARenameReminderInItsOwnThreadOnly) {
    tmtest::IsolatedEnv env;
    const fs::path dir = env.home() / ".codex/sessions/2025/03/02";
    auto rollout = [&](const std::string& id, const std::string& at, const std::string& prompt) {
        return R"({"timestamp":"2025-03-02T)" + at + R"(.000Z","type":"session_meta","payload":{"id":")" + id +
               R"(","timestamp":"2025-03-02T)" + at + R"(.000Z","cwd":"/work/names"}})" + "\n" +
               R"({"timestamp":"2025-03-02T)" + at + R"(.500Z","type":"event_msg","payload":{"type":"user_message","message":")" +
               prompt + "\"}}\n";
    };
    const std::string one = "019d0000-0000-7000-8000-000000000001", other = "019d0000-0000-7000-8000-000000000002",
                      split = "019d0000-0000-7000-8000-000000000003";
    write_bytes(dir / ("rollout-2025-03-02T10-00-00-" + one + ".jsonl"), rollout(one, "10:00:00", "tune the widget"));
    write_bytes(dir / ("rollout-2025-03-02T10-00-00-" + other + ".jsonl"), rollout(other, "10:00:00", "tune the lamp"));
    // A thread resumed into a second file.
    write_bytes(dir / ("rollout-2025-03-02T11-00-00-" + split + ".jsonl"), rollout(split, "11:00:00", "first part"));
    write_bytes(dir / ("rollout-2025-03-02T11-30-00-" + split + ".jsonl"), rollout(split, "11:30:00", "second part"));
    write_bytes(env.home() / ".codex/session_index.jsonl",
                R"({"id":")" + one + R"(","thread_name":"Gizmo tuning","updated_at":"2025-03-02T10:30:00.000Z"})" "\n"
                R"({"id":")" + other + R"(","thread_name":"Lamp","updated_at":"2025-03-02T10:30:00.000Z"})" "\n"
                R"({"id":")" + split + R"(","thread_name":"Gizmo again","updated_at":"2025-03-02T12:00:00.000Z"})" "\n");
    const AgentAdapter& agent = **agent_for("codex");
    if (!agent.list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
    // The titles hold the names: the queries reach past them into the reminders.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tuning\". this", one}, {"lamp\". this", other}, {"again\". this", split}};
    for (const auto& [query, id] : cases) {
        const auto keys = hit_keys(agent, query);
        EXPECT_EQ(keys, hit_keys(ReadEverything(agent), query)) << query;
        ASSERT_EQ(keys.size(), 1u) << query;
        EXPECT_NE(keys[0].find(id + ".jsonl text <system-reminder>"), std::string::npos) << keys[0];
    }
}

// A rename inside a rollout comes back as a reminder too, in words that no
// file holds: a query that takes in those words finds it even when the title
// index names no thread at all.
TEST(SearchPrefilter, FindsTheWordsOfARenameInsideARollout) {
    tmtest::IsolatedEnv env;
    const std::string id = "019d0000-0000-7000-8000-000000000004";
    write_bytes(env.home() / ".codex/sessions/2025/03/02" / ("rollout-2025-03-02T10-00-00-" + id + ".jsonl"),
                R"({"timestamp":"2025-03-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                    R"(","timestamp":"2025-03-02T10:00:00.000Z","cwd":"/work/names"}})" "\n"
                    R"({"timestamp":"2025-03-02T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"tune the widget"}})" "\n"
                    R"({"timestamp":"2025-03-02T10:09:00.000Z","type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"Gizmo"}})" "\n");
    const AgentAdapter& agent = **agent_for("codex");
    if (!agent.list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
    for (const std::string query : {"focus or intent", "session \"gizmo", "gizmo\". this", "system-reminder>"}) {
        const auto keys = hit_keys(agent, query);
        EXPECT_EQ(keys, hit_keys(ReadEverything(agent), query)) << query;
        EXPECT_EQ(keys.size(), 1u) << query;
    }
}

TEST(SearchPrefilter, NeverSparesASessionThatMatchesOverTheRealHomes) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home())) GTEST_SKIP() << "real homes not present";
    for (const char* name : {"claude", "codex"}) {
        const AgentAdapter& agent = **agent_for(name);
        if (!agent.list_projects(false, false)) continue;  // this agent's listing is not built
        std::set<std::string> queries = queries_from_prompts(agent);
        size_t checked = 0;
        // Queries that span text the reader joined where it took a path out of
        // a prompt, or an image label it put in.
        for (const char* q : {"the", "README", "Fix", "\"", "\\", "/", "le></outpu", "_DIR\"] com"}) queries.insert(q);
        const bool claude = std::string(name) == "claude";
        for_each_session(agent, [&](const std::string& path, const std::vector<SearchTextEntry>& entries) {
            for (const std::string& query : queries) {
                const std::string q = prepare_search_query(query);
                if (!make_snippet(entries, q)) continue;
                ++checked;
                EXPECT_TRUE(agent.contains_any(path, q)) << name << " " << path << " query " << json(q).dump();
            }
        });
        // The real Codex home holds only a handful of rollouts.
        EXPECT_GT(checked, claude ? 100u : 0u) << name;
    }
}

}  // namespace
