/*
 * Checks how the numbered SQLite files of a Codex home are chosen and how thread rows and
 * parent-child links are read from them. Tests that need several schemas add a database with a
 * higher number for each step, since the highest number is the one read; the steps therefore
 * depend on their order. A missing database means an empty result, while a bad threads schema or a
 * value of the wrong type fails the whole read with a fixed message.
 */
#include "agents/codex/storage/state_db.hpp"

#include <gtest/gtest.h>

#include "agents/codex/storage/codex_db.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// Has both the seconds and the millisecond form of each time, so a test can show which of the two
// is used.
const char* kFullThreads =
    "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER, "
    "created_at_ms INTEGER, updated_at INTEGER, updated_at_ms INTEGER, archived INTEGER, source TEXT, "
    "thread_source TEXT, model TEXT);";

}  // namespace

TEST(CodexDb, VersionedNamesAndNewestNumber) {
    struct Case {
        const char* name;
        std::optional<uint64_t> n;
    };
    // One leading plus sign and leading zeros are accepted; a second sign, a minus, a blank or an
    // empty number is not. The last two cases sit on either side of the uint64_t limit: the
    // maximum parses, and one more gives no number instead of wrapping round.
    for (const Case& c : std::vector<Case>{{"state_5.sqlite", 5},
                                           {"state_+12.sqlite", 12},
                                           {"state_007.sqlite", 7},
                                           {"state_.sqlite", {}},
                                           {"state_+.sqlite", {}},
                                           {"state_++1.sqlite", {}},
                                           {"state_-1.sqlite", {}},
                                           {"state_ 1.sqlite", {}},
                                           {"state_5.sqlite-wal", {}},
                                           {"State_5.sqlite", {}},
                                           {"state_x.sqlite", {}},
                                           {"state_18446744073709551615.sqlite", UINT64_MAX},
                                           {"state_18446744073709551616.sqlite", {}}})
        EXPECT_EQ(versioned_db_number(c.name, "state_"), c.n) << c.name;

    tmtest::TempDir dir;
    fs::path home = dir.path() / "home";
    dir.write("home/state_3.sqlite", "");
    dir.write("home/state_12.sqlite", "");
    dir.write("home/state_12.sqlite-wal", "");
    dir.write("home/State_50.sqlite", "");
    dir.write("home/state_60.sqlite-wal", "");
    // A directory is passed over although its name carries the highest number.
    fs::create_directories(home / "state_100.sqlite");
    dir.write("outside/state_99.sqlite", "");
    // A link whose target lies outside the home is ignored too, so 99 does not win.
    fs::create_symlink(dir.path() / "outside/state_99.sqlite", home / "state_99.sqlite");
    // Numbers are compared as numbers: 12 beats 3, where a comparison of the names as text would
    // choose state_3.
    EXPECT_EQ(find_latest_db(home, "state_"), home / "state_12.sqlite");
    dir.write("home/state_+13.sqlite", "");
    EXPECT_EQ(find_latest_db(home, "state_"), home / "state_+13.sqlite");
    // A link to a file inside the home counts.
    fs::create_symlink(home / "state_3.sqlite", home / "state_20.sqlite");
    // The result is the path of the link itself and not of state_3, its target.
    EXPECT_EQ(find_latest_db(home, "state_"), home / "state_20.sqlite");
    // Neither a prefix without files nor a missing directory is an error; both give no path.
    EXPECT_EQ(find_latest_db(home, "thread_history_"), std::nullopt);
    EXPECT_EQ(find_latest_db(dir.path() / "missing", "state_"), std::nullopt);
}

TEST(CodexStateDb, ReadsRowsWithWhateverColumnsExist) {
    tmtest::TempDir dir;
    fs::path home = dir.path();
    EXPECT_EQ(read_state_threads(home).value().size(), 0u);  // no database: no rows

    tmtest::sql_exec(home / "state_1.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                     "INSERT INTO threads VALUES ('a', '/x/a.jsonl', '/w');");
    auto rows = read_state_threads(home);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // Only id, rollout_path and cwd exist in this table. The other fields take defaults: empty
    // text, zero times, not archived, and no value for thread source and model.
    EXPECT_EQ((*rows)[0], (CodexThreadRow{"a", "/x/a.jsonl", "/w", "", 0, 0, false, "", std::nullopt, std::nullopt}));

    tmtest::sql_exec(home / "state_2.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, created_at INTEGER, "
                     "updated_at_ms INTEGER, archived INTEGER, model TEXT);"
                     "INSERT INTO threads VALUES ('s', '/r', '/c', 1700000000, -5, 2, NULL);"
                     "INSERT INTO threads VALUES ('t', '/r2', '/c', 3, 7, 0, 'gpt');");
    rows = read_state_threads(home);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    // Only created_at exists here, in seconds, so 1700000000 is multiplied by 1000.
    EXPECT_EQ((*rows)[0].created_ms, 1700000000000);
    // The stored -5 comes back as 0: a negative update time is not passed on.
    EXPECT_EQ((*rows)[0].updated_ms, 0);
    // Archived is stored as 2; a value other than 1 can still mean true.
    EXPECT_TRUE((*rows)[0].archived);
    EXPECT_EQ((*rows)[0].model, std::nullopt);
    EXPECT_EQ((*rows)[1].updated_ms, 7);
    EXPECT_EQ((*rows)[1].model, "gpt");

    tmtest::sql_exec(home / "state_3.sqlite",
                     std::string(kFullThreads) +
                         "INSERT INTO threads VALUES ('f', '/r', '/c', 'T', 1, -2500, 2, NULL, 0, 'cli', "
                         "'subagent', 'm');");
    rows = read_state_threads(home);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // created_at_ms wins over created_at and keeps its sign, so the result is -2500 and not 1000.
    // updated_at_ms is NULL, so updated_at is used instead: 2 seconds become 2000.
    EXPECT_EQ((*rows)[0], (CodexThreadRow{"f", "/r", "/c", "T", -2500, 2000, false, "cli", "subagent", "m"}));
}

TEST(CodexStateDb, FailuresAreWholeAndWorded) {
    tmtest::TempDir dir;
    fs::path home = dir.path();
    tmtest::sql_exec(home / "state_1.sqlite", "CREATE TABLE other (x);");
    auto r = read_state_threads(home);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unsupported Codex state schema: no such table: threads");

    // Unlike title or model, rollout_path is a required column, so its absence is an error and not
    // a default.
    tmtest::sql_exec(home / "state_2.sqlite", "CREATE TABLE threads (id TEXT, cwd TEXT);");
    r = read_state_threads(home);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unsupported Codex state schema: no such column: rollout_path");

    // A missing title column would read as empty text, but a NULL inside an existing one is an
    // error. The good first row is not returned either. The index in the message counts from zero:
    // id, rollout_path, cwd, title.
    tmtest::sql_exec(home / "state_3.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT);"
                     "INSERT INTO threads VALUES ('a', '/r', '/c', 'ok');"
                     "INSERT INTO threads VALUES ('b', '/r', '/c', NULL);");
    r = read_state_threads(home);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid column type Null at index: 3, name: title");

    // A real number in a time column is refused and not cut down to 1.
    tmtest::sql_exec(home / "state_4.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, updated_at_ms);"
                     "INSERT INTO threads VALUES ('a', '/r', '/c', 1.5);");
    r = read_state_threads(home);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Invalid column type Real"), std::string::npos);

    dir.write("state_5.sqlite", "this is not a database, just some text that is long enough...................");
    r = read_state_threads(home);
    ASSERT_FALSE(r.has_value());
    // The message may come with or without the schema prefix, and either form is accepted.
    EXPECT_TRUE(r.error().starts_with("file is not a database") ||
                r.error().starts_with("Unsupported Codex state schema: file is not a database"))
        << r.error();
}

TEST(CodexStateDb, NamesAreNeverTakenAsUris) {
    tmtest::TempDir dir;
    // Read as a URI, this name would ask SQLite for a VFS called nope, and the open would fail. As
    // a plain path it is just an odd directory name.
    const fs::path home = "file:h?vfs=nope";
    fs::create_directories(dir.path() / home);
    tmtest::sql_exec(dir.path() / home / "state_1.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                     "INSERT INTO threads VALUES ('a', '/r', '/c');");
    const fs::path before = fs::current_path();
    // The home must be relative for this check, because an absolute path would not begin with
    // "file:". The working directory belongs to the whole process, so it is put back before the
    // assertions: a failing ASSERT returns at once and would leave later tests running from here.
    fs::current_path(dir.path());
    auto rows = read_state_threads(home);  // a relative home whose text looks like a URI
    fs::current_path(before);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
}

TEST(CodexStateDb, FindsThreadsByLocatorOrRolloutPath) {
    tmtest::TempDir dir;
    fs::path home = dir.path();
    tmtest::sql_exec(home / "state_1.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                     "INSERT INTO threads VALUES ('abc', '/x/one.jsonl', '/c');"
                     "INSERT INTO threads VALUES ('def', '/x/two.jsonl', '/c');");
    struct Case {
        std::string session;
        std::optional<std::string> id;
    };
    for (const Case& c : std::vector<Case>{{"codex://abc", "abc"},
                                           {"codex://zzz", std::nullopt},
                                           {"/x/two.jsonl", "def"},
                                           {"/x//two.jsonl", "def"},
                                           {"/x/two.jsonl.zst", "def"},
                                           {"/x/three.jsonl", std::nullopt}}) {
        auto row = find_state_thread(home, c.session);
        ASSERT_TRUE(row.has_value()) << row.error();
        EXPECT_EQ(row->has_value() ? std::optional<std::string>((*row)->id) : std::nullopt, c.id) << c.session;
    }
    auto bad = find_state_thread(home, "codex://a.b");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid Codex history path");
}

TEST(CodexStateDb, ChildThreadIdsFromSpawnEdges) {
    tmtest::TempDir dir;
    fs::path home = dir.path();
    EXPECT_TRUE(child_thread_ids(home, "p").value().empty());
    // With the child column missing the answer is an empty set, where the thread reader would
    // report an unsupported schema.
    tmtest::sql_exec(home / "state_1.sqlite", "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT);");
    EXPECT_TRUE(child_thread_ids(home, "p").value().empty());
    tmtest::sql_exec(home / "state_2.sqlite",
                     "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
                     "INSERT INTO thread_spawn_edges VALUES ('p', 'c1'), ('p', 'c2'), ('p', 'c1'), ('q', 'c3');");
    // The edge from p to c1 is stored twice and folds into one id in the set; c3 belongs to q and
    // stays out.
    EXPECT_EQ(child_thread_ids(home, "p").value(), (std::set<std::string>{"c1", "c2"}));
    // The id is bound, never spliced into the SQL.
    EXPECT_TRUE(child_thread_ids(home, "p' OR '1'='1").value().empty());
}
