#include "agents/codex/storage/codex_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// What one query answers: its rows as text, or the failure's code and message.
std::string answer(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return "prepare failed: " + std::string(sqlite3_errmsg(db));
    }
    std::string out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            out += text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, c))) : "NULL";
            out += '|';
        }
        out += '\n';
    }
    if (rc != SQLITE_DONE) out += "failed " + std::to_string(rc) + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return out;
}

// Rows large enough to spill onto overflow pages, spread over many pages.
std::string rows(int from, int to) {
    std::string sql;
    for (int i = from; i < to; ++i)
        sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", printf('%.*c', " + std::to_string(100 + i * 37 % 9000) +
               ", char(97 + " + std::to_string(i % 26) + ")));";
    return sql;
}

constexpr const char* kWhole = "SELECT id, length(v), substr(v, 1, 3), hex(substr(v, -2)) FROM t ORDER BY rowid";
constexpr const char* kByIndex = "SELECT count(*), sum(length(v)) FROM t WHERE v > 'm'";
// A table on the first pages, which one block read ahead holds whole.
constexpr const char* kSmall = "SELECT * FROM s";

}  // namespace

// A connection that reads ahead answers every query as a plain one does, in
// either journal mode, and sees what was written between its reads (the block
// read ahead never outlives the locks it was read under).
TEST(CodexDb, ReadingAheadAnswersAsPlainReads) {
    for (const char* mode : {"DELETE", "WAL"}) {
        tmtest::TempDir dir;
        const fs::path path = dir.path() / "thread_history_1.sqlite";
        tmtest::sql_exec(path, std::string("PRAGMA journal_mode = ") + mode +
                                   "; CREATE TABLE s (n INTEGER); INSERT INTO s VALUES (1);"
                                   "CREATE TABLE t (id INTEGER, v TEXT); CREATE INDEX t_v ON t (v);" + rows(0, 400));
        auto ahead = open_codex_db(path, DbReads::in_order);
        auto plain = open_codex_db(path);
        ASSERT_TRUE(ahead && plain) << mode;
        const std::string before = answer(plain->get(), kWhole);
        EXPECT_EQ(answer(ahead->get(), kWhole), before) << mode;
        EXPECT_EQ(answer(ahead->get(), kByIndex), answer(plain->get(), kByIndex)) << mode;
        EXPECT_EQ(answer(ahead->get(), kSmall), "1|\n") << mode;

        // A writer that stays open keeps its pages in the WAL until it checkpoints.
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
        for (const std::string& change :
             {std::string("UPDATE s SET n = 2;"), rows(400, 420), std::string("UPDATE t SET v = upper(v) WHERE id % 3 = 0; DELETE FROM t WHERE id % 7 = 0;"),
              std::string("PRAGMA wal_checkpoint(TRUNCATE);"), std::string("DELETE FROM t WHERE id > 100; VACUUM;")}) {
            ASSERT_EQ(sqlite3_exec(writer, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
            const std::string now = answer(plain->get(), kWhole);
            EXPECT_EQ(answer(ahead->get(), kWhole), now) << mode << " after " << change.substr(0, 30);
            EXPECT_EQ(answer(ahead->get(), kByIndex), answer(plain->get(), kByIndex)) << mode;
            EXPECT_EQ(answer(ahead->get(), kSmall), "2|\n") << mode;
        }
        EXPECT_NE(answer(ahead->get(), kWhole), before);
        sqlite3_close(writer);
    }
}

// A database cut short fails its reads as it does without reading ahead.
TEST(CodexDb, ReadingAheadACutDatabaseFailsAlike) {
    tmtest::TempDir dir;
    const fs::path whole = dir.path() / "whole.sqlite";
    tmtest::sql_exec(whole, "CREATE TABLE t (id INTEGER, v TEXT);" + rows(0, 300));
    const std::string bytes = tmtest::read_file(whole);
    for (std::size_t keep : {bytes.size() / 2, bytes.size() - 4096, std::size_t(4096 * 3 + 100), std::size_t(50)}) {
        const fs::path cut = dir.path() / ("cut" + std::to_string(keep) + ".sqlite");
        tmtest::write_bytes(cut, bytes.substr(0, keep));
        auto ahead = open_codex_db(cut, DbReads::in_order);
        auto plain = open_codex_db(cut);
        ASSERT_TRUE(ahead && plain) << keep;
        EXPECT_EQ(answer(ahead->get(), kWhole), answer(plain->get(), kWhole)) << keep;
    }
    auto missing = open_codex_db(dir.path() / "missing.sqlite", DbReads::in_order);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot read Codex database ")) << missing.error();
}

TEST(CodexDb, KeepsFewPagesWhereTheSchemaReads) {
    tmtest::TempDir dir;
    tmtest::sql_exec(dir.path() / "a.sqlite", "CREATE TABLE t (x);");
    auto db = open_codex_db(dir.path() / "a.sqlite");
    ASSERT_TRUE(db);
    EXPECT_TRUE(keep_few_pages(db->get()));
    EXPECT_EQ(answer(db->get(), "PRAGMA cache_size"), "-256|\n");
    dir.write("b.sqlite", std::string(8192, 'x'));
    auto not_db = open_codex_db(dir.path() / "b.sqlite");
    ASSERT_TRUE(not_db);
    EXPECT_FALSE(keep_few_pages(not_db->get()));
}
