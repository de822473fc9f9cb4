// Codex's versioned SQLite databases ("state_N.sqlite", "thread_history_N.sqlite"
// directly in the Codex home; the highest N wins), opened strictly read-only so
// that Codex can keep writing them, plus the small statement layer the state and
// paginated-history readers share. Outside values only ever reach SQL as bound
// parameters; table names are fixed constants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tallow {

inline constexpr std::string_view kStateDbPrefix = "state_";
inline constexpr std::string_view kThreadHistoryDbPrefix = "thread_history_";

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
// One read-only connection, used by one thread, closed when dropped.
using CodexDb = std::unique_ptr<sqlite3, SqliteCloser>;

// N of a versioned database name "<prefix>N.sqlite" (N: decimal u64, at most one
// leading "+"), else none.
std::optional<uint64_t> versioned_db_number(std::string_view file_name, std::string_view prefix);

// The newest versioned database of `prefix` directly in `dir`: a regular file
// (links followed) whose canonical path stays inside the canonical folder. The
// path is `dir` joined with the name. None when there is none.
std::optional<std::filesystem::path> find_latest_db(const std::filesystem::path& dir, std::string_view prefix);

// How a connection will read its database file.
enum class DbReads {
    // A few rows here and there: page by page, as SQLite reads.
    scattered,
    // Whole tables in order: the file is read ahead in large blocks, which
    // serve the pages SQLite asks for next while its locks keep the file
    // unchanged.
    in_order,
};

// SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX on a plain file name, busy timeout
// 1,500 ms. Failure: "Cannot read Codex database {path}: {message}".
Result<CodexDb> open_codex_db(const std::filesystem::path& path, DbReads reads = DbReads::scattered);

// Lets a connection that reads rows one after another keep few pages of its
// own (the path down a table and one row's overflow pages) instead of
// SQLite's 2 MB: `kib` of them. Reads the schema when it is not read yet;
// false when that fails.
bool keep_few_pages(sqlite3* db, int kib = 256);

// Whether SQL compares the text values of a column of one of the fixed
// tables as their UTF-8 bytes (a column declared TEXT, compared BINARY, in a
// UTF-8 database), as C++ compares them.
bool text_compares_as_bytes(sqlite3* db, const char* table, const char* column);

// The column names of one of the fixed tables; empty for a missing table.
Result<std::set<std::string>> table_columns(sqlite3* db, std::string_view table);

// A prepared statement with typed column access that follows the rules the
// readers share: text must be non-null valid UTF-8, integers must be integers.
class Statement {
public:
    // Prepare failure gives the database's message alone.
    static Result<Statement> prepare(sqlite3* db, const std::string& sql);

    Status bind_text(int index, std::string_view value);
    // Ends the statement's read and drops its bindings, for the next use.
    void reset();
    // True for a row, false when done; a failure gives the database's message.
    Result<bool> step();

    // Steps to the end, inserting column `col` of every row (non-null text).
    template <class Set>
    Status collect_texts(int col, Set& out) {
        for (;;) {
            Result<bool> more = step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            Result<std::string> value = text(col);
            if (!value) return std::unexpected(value.error());
            out.insert(std::move(*value));
        }
    }

    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    // text and optional_text without a copy: valid until the next step.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::string_view>> optional_text_view(int col) const;
    Result<int64_t> integer(int col) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
    std::string type_error(int col) const;

    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

}  // namespace tallow
