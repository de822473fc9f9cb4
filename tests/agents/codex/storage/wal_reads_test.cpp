// Codex keeps its databases in WAL mode and writes them while this program
// reads: reading must leave the Codex home exactly as it was (no "-wal" or
// "-shm" of ours, no checkpoint, no folder change) and see one consistent
// state, Codex's uncheckpointed commits included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at_ms INTEGER, "
    "updated_at_ms INTEGER, archived INTEGER, source TEXT, thread_source TEXT, model TEXT);";

// Thread rows in pairs: a reader that sees half a pair saw half a commit.
std::string pair_sql(int n) {
    std::string sql;
    for (int k : {2 * n, 2 * n + 1}) {
        const std::string id = "t" + std::to_string(k);
        sql += "INSERT INTO threads VALUES ('" + id + "', '/r/" + id + ".jsonl', '/w', 'title " + id + "', " +
               std::to_string(k) + ", " + std::to_string(k) + ", 0, 'cli', NULL, NULL);";
    }
    return sql;
}

// Codex's side: a connection of SQLite's own that keeps the WAL to itself
// (no automatic checkpoints) until the test says otherwise.
struct Writer {
    sqlite3* db = nullptr;
    explicit Writer(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Codex's connections wait for a lock as its SQLite library sets them
        // to (five seconds), instead of failing a commit at once while a
        // reader holds the WAL index's read slots.
        sqlite3_busy_timeout(db, 5000);
        run("PRAGMA wal_autocheckpoint = 0;");
    }
    ~Writer() { sqlite3_close(db); }
    int run(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

std::vector<std::string> ids(const fs::path& home) {
    auto rows = read_state_threads(home);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    if (rows)
        for (const auto& r : *rows) out.push_back(r.id);
    return out;
}

}  // namespace

TEST(CodexWalReads, LeaveTheHomeAsItWasAndSeeUncheckpointedCommits) {
    tmtest::TempDir dir;
    const fs::path closed = dir.path() / "closed", held = dir.path() / "held", orphan = dir.path() / "orphan";
    for (const fs::path& home : {closed, held, orphan}) fs::create_directories(home);

    // Written and closed: SQLite folded the WAL back in and removed it.
    tmtest::sql_exec(closed / "state_1.sqlite", kSchema + pair_sql(0));
    // Codex still running: the second pair lies only in its WAL.
    tmtest::sql_exec(held / "state_1.sqlite", kSchema + pair_sql(0));
    Writer writer(held / "state_1.sqlite");
    ASSERT_EQ(writer.run(pair_sql(1)), SQLITE_OK);
    ASSERT_TRUE(fs::exists(held / "state_1.sqlite-wal") && fs::exists(held / "state_1.sqlite-shm"));
    // Codex gone without cleaning up, and its "-shm" lost: the WAL alone.
    fs::copy_file(held / "state_1.sqlite", orphan / "state_1.sqlite");
    fs::copy_file(held / "state_1.sqlite-wal", orphan / "state_1.sqlite-wal");

    const std::vector<std::string> two = {"t0", "t1"}, four = {"t0", "t1", "t2", "t3"};
    for (const auto& [home, want] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {closed, two}, {held, four}, {orphan, four}}) {
        const std::string before = tmtest::tree_state(home);
        EXPECT_EQ(ids(home), want) << home;
        for (DbReads reads : {DbReads::scattered, DbReads::in_order}) {
            auto db = open_codex_db(home / "state_1.sqlite", reads);
            ASSERT_TRUE(db) << db.error();
            auto columns = table_columns(db->get(), "threads");
            ASSERT_TRUE(columns) << columns.error();
            EXPECT_EQ(columns->size(), 10u);
        }
        EXPECT_EQ(tmtest::tree_state(home), before) << home;
    }

    // A commit made after a connection opened is seen by its next read.
    auto db = open_codex_db(held / "state_1.sqlite");
    ASSERT_TRUE(db);
    auto count = [&] {
        auto s = Statement::prepare(db->get(), "SELECT count(*) FROM threads");
        EXPECT_TRUE(s && s->step().value_or(false));
        return s ? s->integer(0).value_or(-1) : -1;
    };
    EXPECT_EQ(count(), 4);
    ASSERT_EQ(writer.run(pair_sql(2)), SQLITE_OK);
    EXPECT_EQ(count(), 6);
}

// Codex commits pairs of rows and checkpoints in every mode while reads go on:
// each read succeeds and sees whole commits only, never fewer than before,
// and every row intact.
TEST(CodexWalReads, StayConsistentWhileCodexWritesAndCheckpoints) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    tmtest::sql_exec(home / "state_1.sqlite", kSchema + pair_sql(0));
    std::atomic<int> commits = 1;
    std::atomic<int> reads = 0;
    // Stopped and joined however the test ends: a failed read ends it early,
    // and a writer left running would abort the process over the failure.
    std::jthread codex([&](std::stop_token stop) {
        Writer writer(home / "state_1.sqlite");
        const char* checkpoints[] = {"PRAGMA wal_checkpoint(PASSIVE);", "PRAGMA wal_checkpoint(RESTART);",
                                     "PRAGMA wal_checkpoint(TRUNCATE);"};
        for (int n = 1; !stop.stop_requested(); ++n) {
            // A few commits (a checkpoint among them) per read, so that every
            // read meets writes, while the table grows with the reads and not
            // with however much more of the machine the writer gets.
            while (n > 10 * (reads.load() + 1) && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (writer.run("BEGIN;" + pair_sql(n) + "COMMIT;") == SQLITE_OK) ++commits;
            if (n % 7 == 0) writer.run(checkpoints[n / 7 % 3]);
        }
    });
    std::size_t seen = 0;
    // At least 150 reads, and on until Codex has committed a few times over
    // (checkpoints of every mode among them): on a busy machine the reads
    // can otherwise all be over before Codex's first commit has got its turn.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int read = 0; read < 150 || (commits.load() < 30 && std::chrono::steady_clock::now() < until);
         ++read, ++reads) {
        auto rows = read_state_threads(home);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->size() % 2, 0u);
        EXPECT_GE(rows->size(), seen);
        seen = rows->size();
        for (const auto& r : *rows) EXPECT_EQ(r.title, "title " + r.id);
    }
    codex.request_stop();
    codex.join();
    EXPECT_GE(commits.load(), 30);
}
