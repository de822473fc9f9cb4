/*
 * Turns a folder and a name prefix into a read-only SQLite connection, then runs statements on it
 * with strict column types. find_latest_db picks the path, open_codex_db opens it through the file
 * layer of codex_db_vfs, and Statement::prepare borrows the raw connection, which has to outlive
 * the statement's use. Failures travel back as text in the Result, mostly SQLite's own message,
 * which is copied at once because the next call on the connection may replace it.
 */
#include "agents/codex/storage/codex_db.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

#include "agents/codex/storage/codex_db_vfs.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

// This wait also covers the file layer's hold_shm, which answers SQLITE_BUSY while a checkpoint or
// a WAL restart holds the read slots.
constexpr int kBusyTimeoutMs = 1500;

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}


}  // namespace

// The v2 close puts off the real closing while statements are still unfinalized, where plain
// sqlite3_close would refuse and leave the connection open.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

std::optional<uint64_t> versioned_db_number(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".sqlite";
    // The size test keeps the subtraction below from wrapping when prefix and suffix overlap:
    // "a.sqlite" with prefix "a.sq" passes both other tests, but 8 is less than 4 + 7.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // std::from_chars takes no plus sign, so one is removed here: "state_+7.sqlite" gives 7, while
    // "state_++7.sqlite" still holds a "+" and fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;  // overflow
    return n;
}

// Names are compared by number, so state_10 beats state_9, which a text comparison would put last.
// An unreadable folder gives the same empty answer as one without a database, and a listing that
// fails midway still returns the best found so far.
std::optional<fs::path> find_latest_db(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    fs::directory_iterator it(canonical_dir, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    uint64_t best_n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing itself failed
        std::string name = utf8_lossy(it->path().filename().native());
        std::optional<uint64_t> n = versioned_db_number(name, prefix);
        if (!n) continue;
        fs::path joined = dir / it->path().filename();
        std::error_code ec2;
        fs::path canonical = fs::canonical(joined, ec2);
        // A dangling link or a directory with a matching name is skipped on its own, so a
        // lower-numbered usable file can still be chosen.
        if (ec2 || !is_path_inside(canonical_dir, canonical) || !fs::is_regular_file(canonical, ec2)) continue;
        // Equal numbers (state_7 and state_07): the one listed later wins.
        if (!best || *n >= best_n) {
            best = joined;
            best_n = *n;
        }
    }
    return best;
}

Result<CodexDb> open_codex_db(const fs::path& path, DbReads reads) {
    const std::string& text = path.native();
    auto fail = [&](const std::string& message) {
        return std::unexpected("Cannot read Codex database " + utf8_lossy(text) + ": " + message);
    };
    if (!is_valid_utf8(text)) return fail("path is not valid UTF-8");
    // c_str() would end at the NUL, and SQLite would open the shorter name before it.
    if (text.find('\0') != std::string::npos) return fail("path contains a NUL byte");
    // Debian's SQLite reads names beginning with "file:" as URIs (SQLITE_USE_URI),
    // whose parameters could change how the file is opened; an absolute path
    // always begins with "/" and is taken as a plain file name.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail(os_error_text(ec));
    // Memory statistics take one process-wide lock on every allocation, which
    // threads reading many sessions at once then queue on; nothing reads them.
    // (Only possible before SQLite starts; later it is refused, harmlessly.)
    static const bool no_memory_statistics = [] {
        // This has to stay ahead of codex_db_vfs, whose sqlite3_vfs_find call starts SQLite.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)no_memory_statistics;
    // Never SQLite's own VFS: it would create "-wal" and "-shm" files in the
    // Codex home and write read marks into Codex's own.
    const char* vfs = codex_db_vfs(reads == DbReads::in_order);
    if (!vfs) return fail("cannot register the read-only file layer");
    sqlite3* raw = nullptr;
    // SQLite reads the file's content lazily, so a file that is not a database can pass here and
    // fail at its first statement.
    int rc = sqlite3_open_v2(absolute.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
    // Ownership is taken before rc is checked because a failed open usually still returns a handle
    // that must be closed. It is null only when SQLite could not allocate one, hence
    // sqlite3_errstr below.
    CodexDb db(raw);
    if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(raw)));
    return db;
}

bool keep_few_pages(sqlite3* db, int kib) {
    // A negative cache_size counts KiB, a positive one pages: -256 means 256 KiB whatever the page
    // size. The setting lasts for this connection only.
    const std::string pragma = "PRAGMA cache_size = -" + std::to_string(kib);
    return sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// False also covers every failed lookup, so it means "not established", and a caller may rely on
// byte order only after true.
bool text_compares_as_bytes(sqlite3* db, const char* table, const char* column) {
    const char* type = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db, "main", table, column, &type, &collation, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return false;
    // An undeclared type comes back as null. Both strings belong to SQLite and must be compared
    // before the next statement is prepared.
    if (!type || !collation || sqlite3_stricmp(type, "TEXT") != 0 || sqlite3_stricmp(collation, "BINARY") != 0)
        return false;
    // In a UTF-16 database BINARY compares UTF-16 bytes: in little-endian form U+0100 (00 01)
    // sorts before "A" (41 00), the reverse of UTF-8.
    sqlite3_stmt* encoding = nullptr;
    bool utf8 = false;
    if (sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &encoding, nullptr) == SQLITE_OK &&
        sqlite3_step(encoding) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding, 0));
        utf8 = name && std::string_view(name) == "UTF-8";
    }
    sqlite3_finalize(encoding);
    return utf8;
}

Result<std::set<std::string>> table_columns(sqlite3* db, std::string_view table) {
    // Only the fixed table names of the readers ever get here.
    auto stmt = Statement::prepare(db, "PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt) return std::unexpected(stmt.error());
    std::set<std::string> columns;
    // Column 1 of table_info is the name; column 0 is the position.
    if (auto done = stmt->collect_texts(1, columns); !done) return std::unexpected(done.error());
    return columns;
}

Result<Statement> Statement::prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    return Statement(db, s);
}

Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
    // Indexes start at 1, unlike result columns, which start at 0.
    if (sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
}

void Statement::reset() {
    // A statement left before its last row keeps the read transaction open, and with it the file
    // layer's hold on the "-shm". The returned code is ignored because it only repeats the last
    // step's error.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

std::string Statement::type_error(int col) const {
    const char* name = sqlite3_column_name(stmt_.get(), col);
    return std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_.get(), col)) +
           " at index: " + std::to_string(col) + ", name: " + (name ? name : "");
}

Result<std::string_view> Statement::text_view(int col) const {
    // The type is checked before sqlite3_column_text, which would turn a number into text and make
    // a later type query unreliable.
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_TEXT) return std::unexpected(type_error(col));
    const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
    // Asked after the text call, this is the length of the UTF-8 form, and it counts embedded NUL
    // bytes.
    int n = sqlite3_column_bytes(stmt_.get(), col);
    std::string_view value(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (!is_valid_utf8(value))
        return std::unexpected("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " +
                               sqlite3_column_name(stmt_.get(), col));
    return value;
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int col) const {
    // NULL is a success holding an empty optional; other non-text values still fail in text_view.
    if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) return std::optional<std::string_view>();
    Result<std::string_view> value = text_view(col);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string_view>(*value);
}

Result<std::string> Statement::text(int col) const {
    Result<std::string_view> value = text_view(col);
    if (!value) return std::unexpected(value.error());
    return std::string(*value);
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    Result<std::optional<std::string_view>> value = optional_text_view(col);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**value));
}

Result<int64_t> Statement::integer(int col) const {
    // Without this check SQLite would convert silently: 3.7 would read as 3 and the text "abc" as
    // 0.
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
    return static_cast<int64_t>(sqlite3_column_int64(stmt_.get(), col));
}

}  // namespace tallow
