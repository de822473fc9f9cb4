/*
 * Builds throwaway Codex home directories out of rollout files, a thread_history SQLite database
 * and numbered state databases, then checks how they merge into one session listing. Home writes
 * the fixtures, and its collect() runs the listing through both overloads and demands equal
 * results before a test looks at them. MarkerFacts replaces real transcript parsing with plain
 * marker lines, so a test sets titles, message counts and times by writing short text bodies. The
 * later tests feed the same fixtures to the statistics call and check its order, ancestry, early
 * stop and agreement with the listing.
 */
#include "agents/codex/storage/session_listing.hpp"

#include <gtest/gtest.h>

#include "agents/codex/storage/paginated_history.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using tmtest::meta_line;

namespace {

// Rollout facts read from marker lines: "PROMPT:x" (first counts), "NAME:x"
// (last counts), "MSG" (counted), "AT:n" (last activity).
class MarkerFacts final : public RolloutFacts {
public:
    RolloutSummary summarize_rollout(const std::string& path, int64_t, uint64_t) const override {
        RolloutSummary s;
        for (std::string line : tmtest::read_rollout_lines(path)) {
            // The equality test against "MSG" below needs the newline gone, and titles would
            // otherwise carry it at their end.
            if (line.ends_with('\n')) line.pop_back();
            if (line.starts_with("PROMPT:") && s.prompt_title.empty()) s.prompt_title = line.substr(7);
            if (line.starts_with("NAME:")) s.recorded_name = line.substr(5);
            if (line == "MSG") ++s.message_count;
        }
        return s;
    }
    // Without an AT line the caller's modified_ms comes back unchanged, so such a rollout keeps
    // the time it was given. The lines are not stripped here because std::stoll stops at the first
    // character that is not a digit.
    int64_t rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t,
                                    const CodexSessionMeta&) const override {
        int64_t at = modified_ms;
        for (std::string line : tmtest::read_rollout_lines(path))
            if (line.starts_with("AT:")) at = std::stoll(line.substr(3));
        return at;
    }
};

const char* kThreads =
    "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at_ms INTEGER, "
    "updated_at_ms INTEGER, archived INTEGER, source TEXT, thread_source TEXT, model TEXT);";

// The values must follow the column order of kThreads. The id and title are put between quotes
// here, while thread_source goes in as raw SQL, so callers pass either NULL or a literal with its
// own quotes such as 'subagent'. An id or title holding a single quote would break the statement.
std::string row(const std::string& id, const std::string& title = "", int archived = 0,
                const std::string& thread_source = "NULL", int64_t created = 0, int64_t updated = 0) {
    // The rollout path points at /nowhere, so a row is tied to a rollout written by Home through
    // its thread id and not through its path.
    return "INSERT INTO threads VALUES ('" + id + "', '/nowhere/" + id + ".jsonl', '/cwd/" + id + "', '" + title +
           "', " + std::to_string(created) + ", " + std::to_string(updated) + ", " + std::to_string(archived) +
           ", 'cli', " + thread_source + ", NULL);";
}

// One test's home directory with its writers and readers. Members are initialised in declaration
// order, so dir has to stay above home, which is built from dir.path().
struct Home {
    tmtest::TempDir dir;
    fs::path home = dir.path();
    MarkerFacts facts;

    // Writes the meta line first and the marker lines after it, and returns what dir.write gives
    // back. The suffix of rel decides the format: a name ending in .zst gets the whole text
    // compressed, anything else gets it plain.
    fs::path rollout(const std::string& rel, const std::string& id, const std::string& body = "",
                     const std::string& ts = "") {
        std::string text = meta_line(id, ts, "/cwd/" + id) + "\n" + body;
        if (rel.ends_with(".zst")) return dir.write(rel, tmtest::zstd_compress(text));
        return dir.write(rel, text);
    }
    // The table is created only if it is absent, so a test can call this again later to add rows
    // to the same database.
    void history(const std::string& sql) {
        tmtest::sql_exec(home / "thread_history_1.sqlite",
                         "CREATE TABLE IF NOT EXISTS thread_items (thread_id TEXT, item_json TEXT, created_at_ms "
                         "INTEGER, turn_id TEXT, item_id TEXT, rollout_ordinal INTEGER);" + sql);
    }
    // Lists the home twice, once from the path and once from a prepared snapshot, and compares the
    // two. The entries returned come from the path overload, so they do not depend on snap, which
    // dies when this function returns.
    std::vector<CodexSessionEntry> collect(bool internal, bool archived) {
        auto r = collect_codex_sessions(home, internal, archived, facts);
        EXPECT_TRUE(r.has_value()) << r.error();
        CodexHomeSnapshot snap(home);
        auto s = collect_codex_sessions(snap, internal, archived, facts);
        EXPECT_TRUE(s.has_value());
        // The walk's own tables give the same entries in the same order.
        auto describe = [](const std::vector<CodexSessionEntry>& entries) {
            // Each entry becomes one line of text, so a mismatch prints as readable differences
            // and the order of entries and of their rollout files is compared too. A missing
            // thread row shows as "-".
            std::string out;
            for (const CodexSessionEntry& e : entries) {
                out += e.path() + " " + e.meta().id + " " + std::to_string(e.modified_ms) + " " +
                       std::to_string(e.size) + " " + (e.thread_row ? e.thread_row->id : "-") +
                       (e.internal ? " i" : "") + (e.archived ? " a" : "") + (e.paginated ? " p" : "") + ":";
                for (const RolloutEntry* f : e.rollout_files) out += " " + f->path;
                out += "\n";
            }
            return out;
        };
        // A failed result is replaced by an empty list, which avoids a throw from value(); the
        // failure itself has already been recorded by the checks above.
        EXPECT_EQ(describe(s.value_or(std::vector<CodexSessionEntry>{})),
                  describe(r.value_or(std::vector<CodexSessionEntry>{})));
        return r.value_or(std::vector<CodexSessionEntry>{});
    }
    // Summarises one entry as a caller with an open history database would. conn is only borrowed
    // from db, so db must stay alive until the summary is done; it is null when the database is
    // absent or could not be opened.
    SessionSummary summary(const CodexSessionEntry& e) {
        auto db = open_thread_history_db(home);
        sqlite3* conn = db && *db ? db->value().get() : nullptr;
        auto s = codex_session_summary(e, read_session_index(home), conn, facts);
        EXPECT_TRUE(s.has_value()) << s.error();
        return s.value_or(SessionSummary{});
    }
};

// Returns the first entry whose path ends with path_end, or null. The pointer goes into v, so it
// may be used only while v lives; a temporary list is good only for a comparison with null in the
// same expression.
const CodexSessionEntry* find(const std::vector<CodexSessionEntry>& v, const std::string& path_end) {
    for (const auto& e : v)
        if (e.path().ends_with(path_end)) return &e;
    return nullptr;
}

}  // namespace

TEST(CodexListing, MergesTreesRowsAndPaginatedThreads) {
    Home h;
    // A thread in both trees.
    h.rollout("sessions/rollout-2025-01-02T00-00-00-a.jsonl", "a", "AT:5000\nMSG\n");
    h.rollout("archived_sessions/rollout-2025-01-01T00-00-00-a.jsonl", "a", "AT:7000\nMSG\nMSG\n");
    // Archived only, row not archived, paginated: listed as codex:// when archived ones are hidden.
    h.rollout("archived_sessions/rollout-2025-01-03T00-00-00-b.jsonl", "b");
    // Internal and archived.
    h.rollout("sessions/rollout-2025-01-04T00-00-00-c.jsonl", "c");
    // No thread id: keyed by path.
    h.rollout("sessions/rollout-2025-01-05T00-00-00-x.jsonl", "", "PROMPT:hello\nMSG\n");
    // Row d has history items but no rollout, and its title is only blanks. Row lonely has neither
    // a rollout nor history items, so there is nothing to list for it.
    tmtest::sql_exec(h.home / "state_1.sqlite",
                     std::string(kThreads) + row("b", "Row B", 0, "NULL", 1700000000123, 9000) +
                         row("c", "", 1, "'subagent'") + row("d", "  ", 0, "NULL", 1700000000123, 8000) +
                         row("lonely"));
    h.history("INSERT INTO thread_items VALUES ('b', '{\"type\":\"userMessage\"}', 0, NULL, '1', 1),"
              "('d', '{\"type\":\"agentMessage\"}', 0, NULL, '1', 1), ('d', '{\"type\":\"reasoning\"}', 0, NULL, "
              "'2', 2);");

    auto hidden = h.collect(false, false);
    ASSERT_EQ(hidden.size(), 4u);
    // Both files of a form one entry, named after the earlier dated file even though that one lies
    // in the archived tree. One live file is enough to keep the thread from counting as archived.
    const auto* a = find(hidden, "rollout-2025-01-01T00-00-00-a.jsonl");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->path().find("archived_sessions") != std::string::npos);
    EXPECT_EQ(a->rollout_files.size(), 2u);
    EXPECT_FALSE(a->archived);
    EXPECT_EQ(a->modified_ms, 7000);
    const auto* b = find(hidden, "codex://b");
    ASSERT_NE(b, nullptr);
    // 1700000000123 ms from the row's created_at_ms becomes the timestamp, with the 123 ms kept;
    // the modified time is the row's updated_at_ms.
    EXPECT_EQ(b->meta().timestamp, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(b->modified_ms, 9000);
    const auto* d = find(hidden, "codex://d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(find(hidden, "codex://lonely"), nullptr);
    EXPECT_EQ(find(hidden, "-c.jsonl"), nullptr);

    SessionSummary sb = h.summary(*b);
    EXPECT_EQ(sb.id, "b");
    EXPECT_EQ(sb.title, "Row B");
    EXPECT_EQ(sb.fileName, "b");
    EXPECT_EQ(sb.path, "codex://b");
    EXPECT_EQ(sb.cwd, "/cwd/b");
    EXPECT_EQ(sb.messageCount, 1u);
    // With no file behind the entry, size is the byte length of the stored item JSON.
    EXPECT_EQ(sb.size, std::string("{\"type\":\"userMessage\"}").size());
    SessionSummary sd = h.summary(*d);
    // The blank row title counts as no title. Of d's two items only the agentMessage is counted,
    // not the reasoning.
    EXPECT_EQ(sd.title, "(untitled session)");
    EXPECT_EQ(sd.messageCount, 1u);
    SessionSummary sx = h.summary(*find(hidden, "-x.jsonl"));
    // Without a thread id the file name less its extension serves as the id.
    EXPECT_EQ(sx.id, "rollout-2025-01-05T00-00-00-x");
    EXPECT_EQ(sx.title, "hello");
    EXPECT_EQ(sx.messageCount, 1u);
    SessionSummary sa = h.summary(*a);
    // Messages add up over the files of a thread: one MSG in the live file and two in the archived
    // one.
    EXPECT_EQ(sa.messageCount, 3u);
    EXPECT_EQ(sa.size, a->size);

    auto shown = h.collect(false, true);
    ASSERT_EQ(shown.size(), 5u);
    const auto* c = find(shown, "-c.jsonl");
    ASSERT_NE(c, nullptr);
    // The file of c is in the live tree, so the archived mark comes from its row. It is listed
    // although internal is false, because asking for archived threads is enough.
    EXPECT_TRUE(c->internal && c->archived);
    const auto* b_files = find(shown, "-b.jsonl");
    ASSERT_NE(b_files, nullptr);
    EXPECT_TRUE(b_files->archived);
    EXPECT_TRUE(b_files->paginated);
    EXPECT_EQ(find(shown, "codex://b"), nullptr);

    // Without the flags' consent an internal, live thread stays hidden.
    tmtest::sql_exec(h.home / "state_2.sqlite", std::string(kThreads) + row("c", "", 0, "'SubAgent'"));
    // state_2 has the higher number and replaces state_1 as the source of rows. There c is no
    // longer archived, and the spelling SubAgent still marks it internal.
    EXPECT_EQ(find(h.collect(false, false), "-c.jsonl"), nullptr);
    EXPECT_NE(find(h.collect(true, false), "-c.jsonl"), nullptr);
}

TEST(CodexListing, RowsOfListedThreadsStayOutWhenEveryFileHasAnId) {
    // Every file has an id, so the walk's tables key the threads by id alone;
    // collect() checks that they list what the home's own walk lists.
    Home h;
    h.rollout("sessions/rollout-2025-01-01T00-00-00-a.jsonl", "a", "AT:5000\n");
    h.rollout("archived_sessions/rollout-2025-01-02T00-00-00-b.jsonl", "b");
    tmtest::sql_exec(h.home / "state_1.sqlite", std::string(kThreads) + row("a", "first") + row("a", "second") +
                                                     row("b") + row("e") + row("e"));
    h.history("INSERT INTO thread_items VALUES ('a', '{}', 0, NULL, '1', 1), ('b', '{}', 0, NULL, '1', 1),"
              "('e', '{}', 0, NULL, '1', 1);");
    struct Case {
        bool archived;
        std::vector<std::string> paths;
    };
    for (const Case& c : {Case{false, {"-a.jsonl", "codex://b", "codex://e", "codex://e"}},
                          Case{true, {"-b.jsonl", "-a.jsonl", "codex://e", "codex://e"}}}) {
        auto listed = h.collect(false, c.archived);
        ASSERT_EQ(listed.size(), c.paths.size()) << c.archived;
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_TRUE(listed[i].path().ends_with(c.paths[i])) << c.archived << " " << listed[i].path();
    }
}

TEST(CodexListing, TitlesFollowIndexThenRecordedNameThenPrompt) {
    Home h;
    h.rollout("sessions/rollout-2025-01-01T00-00-00-n.jsonl", "n", "PROMPT:p\nNAME:recorded\n");
    h.rollout("sessions/rollout-2025-01-01T00-00-00-i.jsonl", "i", "PROMPT:p\nNAME:recorded\n");
    h.rollout("sessions/rollout-2025-01-01T00-00-00-u.jsonl", "u", "");
    // Three files: the first without a prompt title, the second with one, the third with a name.
    h.rollout("sessions/rollout-2025-01-01T00-00-00-m.jsonl", "m", "MSG\n");
    h.rollout("sessions/rollout-2025-01-02T00-00-00-m.jsonl", "m", "PROMPT:second\nMSG\nMSG\n");
    h.rollout("sessions/rollout-2025-01-03T00-00-00-m.jsonl", "m", "NAME:third\nMSG\n");
    h.rollout("sessions/rollout-2025-01-01T00-00-00-q.jsonl", "q", "");
    h.rollout("sessions/rollout-2025-01-02T00-00-00-q.jsonl", "q", "PROMPT:q-second\n");
    h.dir.write("session_index.jsonl", "{\"id\":\"i\",\"thread_name\":\"From index\"}\n");
    auto all = h.collect(false, false);
    // The suffix must match a listed entry, as the pointer from find is dereferenced at once.
    auto title = [&](const std::string& end) { return h.summary(*find(all, end)).title; };
    EXPECT_EQ(title("00-n.jsonl"), "recorded");
    EXPECT_EQ(title("00-i.jsonl"), "From index");
    EXPECT_EQ(title("00-u.jsonl"), "(untitled session)");
    // The name recorded in the third file beats the prompt title of the second, so names from all
    // files are weighed before any prompt.
    EXPECT_EQ(title("2025-01-01T00-00-00-m.jsonl"), "third");
    // The first file of q offers no title, so the search goes on to the next file.
    EXPECT_EQ(title("2025-01-01T00-00-00-q.jsonl"), "q-second");
    // One, two and one MSG lines over the three files make 4.
    EXPECT_EQ(h.summary(*find(all, "2025-01-01T00-00-00-m.jsonl")).messageCount, 4u);
}

TEST(CodexListing, CompressedThreadSummarisedFromHistory) {
    Home h;
    fs::path z = h.rollout("sessions/rollout-2025-01-01T00-00-00-z.jsonl.zst", "z", "MSG\n");
    tmtest::sql_exec(h.home / "state_1.sqlite", std::string(kThreads) + row("z", "Z row", 0, "NULL", 0, 4242));
    h.history("INSERT INTO thread_items VALUES ('z', '{\"type\":\"agentMessage\"}', 0, NULL, '1', 1);");
    auto all = h.collect(false, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path(), z);
    EXPECT_EQ(all[0].modified_ms, 4242);  // the row's time stands for a compressed file
    SessionSummary s = h.summary(all[0]);
    EXPECT_EQ(s.title, "Z row");
    EXPECT_EQ(s.messageCount, 1u);
    // For a compressed rollout the size is that of the file on disk, not of the item JSON in the
    // history.
    EXPECT_EQ(s.size, fs::file_size(z));
    // The counts of this thread come from the history database, so a null connection gives an
    // error and not a summary with zero messages.
    auto missing = codex_session_summary(all[0], {}, nullptr, h.facts);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Codex history database missing");
}

TEST(CodexListing, FailuresOfTheDatabasesFailTheListing) {
    Home h;
    tmtest::sql_exec(h.home / "state_1.sqlite", "CREATE TABLE other (x);");
    auto r = collect_codex_sessions(h.home, true, true, h.facts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unsupported Codex state schema: no such table: threads");
    // This second home has no state database, which is no error, so the listing gets as far as the
    // history database and fails there.
    Home g;
    tmtest::sql_exec(g.home / "thread_history_1.sqlite", "CREATE TABLE other (x);");
    r = collect_codex_sessions(g.home, true, true, g.facts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unsupported Codex history schema: no such table: thread_items");
}

TEST(CodexListing, StatisticsOrderAncestryAndStop) {
    Home h;
    // Writes the meta line by hand because Home::rollout has no way to set forked_from_id.
    auto forked = [&](const std::string& rel, const std::string& id, const std::string& parent) {
        h.dir.write(rel, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\",\"cwd\":\"/p\",\"forked_from_id\":\"" +
                             parent + "\"}}\nAT:100\n");
    };
    forked("sessions/r-a.jsonl", "a", "b");
    forked("sessions/r-b.jsonl", "b", "a");  // a cycle: neither has ancestors
    forked("sessions/r-child.jsonl", "child", "root");
    forked("sessions/r-grand.jsonl", "grand", "child");
    h.rollout("sessions/r-root.jsonl", "root", "AT:100\n");
    h.rollout("sessions/r-late.jsonl", "late", "AT:900\n");

    auto stats = codex_sessions_for_stats(h.home, [] { return true; }, h.facts);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    std::vector<std::string> ids;
    for (const auto& s : *stats) ids.push_back(s.summary.id);
    // The newest comes first, so late leads with 900. The other five tie at 100 and go by number
    // of ancestors: a, b and root have none, child has one, grand has two. That puts a parent
    // ahead of its forks.
    EXPECT_EQ(ids, (std::vector<std::string>{"late", "a", "b", "root", "child", "grand"}));
    // Ancestors run from the nearest parent outwards.
    EXPECT_EQ(stats->back().ancestors, (std::vector<std::string>{"child", "root"}));
    EXPECT_EQ(stats->back().project, "/p");
    EXPECT_EQ(stats->back().rollout_paths, std::vector<fs::path>{h.home / "sessions/r-grand.jsonl"});

    auto none = codex_sessions_for_stats(h.home, [] { return false; }, h.facts);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // The callback says true twice and then false, so two of the six sessions come back: a stop
    // yields the part already done, as a success.
    int budget = 2;
    auto two = codex_sessions_for_stats(h.home, [&] { return budget-- > 0; }, h.facts);
    EXPECT_EQ(two.value().size(), 2u);
}

TEST(CodexListing, StatisticsCountHistoryThreadsAsTheListDoes) {
    Home h;
    h.rollout("sessions/rollout-2025-01-01T00-00-00-z.jsonl.zst", "z", "MSG\n");
    tmtest::sql_exec(h.home / "state_1.sqlite",
                     std::string(kThreads) + row("z", "Z row", 0, "NULL", 0, 10) + row("d", "D row", 0, "NULL", 0, 20));
    // The é takes two bytes in UTF-8, so the size comparison below would fail if one side counted
    // characters and the other bytes.
    h.history(
        "INSERT INTO thread_items VALUES ('z', '{\"type\":\"agentMessage\"}', 0, NULL, '1', 1);"
        "INSERT INTO thread_items VALUES ('d', '{\"type\":\"userMessage\"}', 0, NULL, '1', 1);"
        "INSERT INTO thread_items VALUES ('d', '{\"type\":\"reasoning\",\"text\":\"é\"}', 0, NULL, '2', 2);"
        "INSERT INTO thread_items VALUES ('d', '{\"type\":\"agentMessage\"}', 0, NULL, '3', 3);");
    const std::vector<CodexSessionEntry> all = h.collect(true, true);
    auto stats = codex_sessions_for_stats(h.home, [] { return true; }, h.facts);
    ASSERT_TRUE(stats.has_value()) << stats.error();
    ASSERT_EQ(stats->size(), 2u);
    for (const CodexStatsSession& s : *stats) {
        const CodexSessionEntry* e = find(all, s.summary.path);
        ASSERT_NE(e, nullptr) << s.summary.path;
        const SessionSummary row = h.summary(*e);
        EXPECT_EQ(s.summary.id, row.id);
        EXPECT_EQ(s.summary.title, row.title);
        EXPECT_EQ(s.summary.messageCount, row.messageCount);
        EXPECT_EQ(s.summary.size, row.size);
    }
    // Thread d leads because its row was updated at 20, against 10 for z. Its user and agent
    // messages count and its reasoning item does not, which gives 2.
    EXPECT_EQ(stats->front().summary.id, "d");
    EXPECT_EQ(stats->front().summary.messageCount, 2u);

    // An item the database cannot read fails the listing as the thread's own count does.
    h.history("INSERT INTO thread_items VALUES ('d', 'not json', 0, NULL, '4', 4);");
    auto db = open_thread_history_db(h.home);
    ASSERT_TRUE(db && *db);
    // The error of the single-thread count is taken as the expected text, so the test needs no
    // fixed wording from SQLite.
    auto alone = paginated_summary_counts(db->value().get(), "d");
    ASSERT_FALSE(alone.has_value());
    auto failed = codex_sessions_for_stats(h.home, [] { return true; }, h.facts);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), alone.error());
}
