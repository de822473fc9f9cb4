#include "agents/codex/storage/codex_db.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

#include "agents/codex/storage/rollout_access.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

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

// A VFS over the platform's own that reads a main database file ahead in
// large blocks. SQLite asks for one page per read; a table read in order asks
// for pages that mostly follow one another in the file, so one read of many
// pages serves the next ones from memory. The block is dropped whenever the
// connection's locks change (taking or leaving a lock, or a read mark of a
// WAL database): within one read transaction the pages SQLite reads from the
// file cannot change, and between two they may. Reads that the block cannot
// serve, and every other file, go to the platform's VFS unchanged, so a short
// or failed read gives what it would have given there. No memory mapping:
// a database cut short while mapped would end the process.
namespace read_ahead {

constexpr const char* kName = "tallowmere-read-ahead";
constexpr int kBlock = 256 * 1024;
// A page just before the block (SQLite writes overflow pages before the page
// that points to them) is served by starting the next block a little earlier.
constexpr sqlite3_int64 kBehind = 16 * 1024;

sqlite3_vfs* g_base = nullptr;

struct File {
    sqlite3_file head;  // first: SQLite sees this
    sqlite3_file* base;  // the platform's file, stored right after this struct
    char* block;         // for a main database only
    sqlite3_int64 block_at;
    int block_size;
    sqlite3_int64 file_size;  // as the block: -1 until asked for under the current locks
};

constexpr int kFileSize = (static_cast<int>(sizeof(File)) + 15) / 16 * 16;

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* base(sqlite3_file* f) { return self(f)->base; }
void drop(sqlite3_file* f) {
    self(f)->block_size = 0;
    self(f)->file_size = -1;
}

int x_close(sqlite3_file* f) {
    std::free(self(f)->block);
    self(f)->block = nullptr;
    return base(f)->pMethods->xClose(base(f));
}

// Reads the block holding [at, at + n); false when it cannot be read whole.
bool fill(File* f, sqlite3_int64 at, int n) {
    f->block_size = 0;
    sqlite3_file* b = f->base;
    if (f->file_size < 0 && b->pMethods->xFileSize(b, &f->file_size) != SQLITE_OK) {
        f->file_size = -1;
        return false;
    }
    const sqlite3_int64 from = std::max<sqlite3_int64>(0, (at - kBehind) / 4096 * 4096);
    const sqlite3_int64 length = std::min<sqlite3_int64>(kBlock, f->file_size - from);
    if (length < at + n - from) return false;
    if (b->pMethods->xRead(b, f->block, static_cast<int>(length), from) != SQLITE_OK) return false;
    f->block_at = from;
    f->block_size = static_cast<int>(length);
    return true;
}

int x_read(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
    File* f = self(file);
    auto held = [&] { return at >= f->block_at && at + n <= f->block_at + f->block_size; };
    if (f->block && n > 0 && n <= kBlock / 4 && at >= 0 && (held() || fill(f, at, n))) {
        std::memcpy(out, f->block + (at - f->block_at), static_cast<std::size_t>(n));
        return SQLITE_OK;
    }
    return f->base->pMethods->xRead(f->base, out, n, at);
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    drop(f);
    return base(f)->pMethods->xWrite(base(f), p, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    drop(f);
    return base(f)->pMethods->xTruncate(base(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return base(f)->pMethods->xSync(base(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return base(f)->pMethods->xFileSize(base(f), size); }
int x_lock(sqlite3_file* f, int level) {
    drop(f);
    return base(f)->pMethods->xLock(base(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    drop(f);
    return base(f)->pMethods->xUnlock(base(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) { return base(f)->pMethods->xCheckReservedLock(base(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return base(f)->pMethods->xFileControl(base(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return base(f)->pMethods->xSectorSize(base(f)); }
int x_device(sqlite3_file* f) { return base(f)->pMethods->xDeviceCharacteristics(base(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    drop(f);
    return base(f)->pMethods->xShmMap(base(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    drop(f);
    return base(f)->pMethods->xShmLock(base(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    drop(f);
    base(f)->pMethods->xShmBarrier(base(f));
}
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    drop(f);
    return base(f)->pMethods->xShmUnmap(base(f), delete_flag);
}

// Version 2: shared memory for WAL databases, no memory-mapped pages.
const sqlite3_io_methods kMethods = {
    2,           x_close,         x_read,        x_write,   x_truncate,   x_sync,
    x_file_size, x_lock,          x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,       x_shm_lock,    x_shm_barrier,    x_shm_unmap,    nullptr,
    nullptr,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = self(file);
    f->head.pMethods = nullptr;
    f->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileSize);
    f->base->pMethods = nullptr;
    f->block = nullptr;
    f->block_at = 0;
    f->block_size = 0;
    f->file_size = -1;
    const int rc = g_base->xOpen(g_base, name, f->base, flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (f->base->pMethods) f->head.pMethods = &kMethods;
    if (rc == SQLITE_OK && f->base->pMethods && f->base->pMethods->iVersion >= 2 && (flags & SQLITE_OPEN_MAIN_DB))
        f->block = static_cast<char*>(std::malloc(kBlock));
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync) { return g_base->xDelete(g_base, name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* name))(void) { return g_base->xDlSym(g_base, lib, name); }
void x_dl_close(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
    return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int x_current_time_ms(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64) return g_base->xCurrentTimeInt64(g_base, out);
    double days = 0;
    const int rc = g_base->xCurrentTime(g_base, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs g_vfs;

// The VFS's name once registered, else null (the connection then uses the default).
const char* registered() {
    static const char* name = []() -> const char* {
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base) return nullptr;
        g_vfs = sqlite3_vfs{};
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = kFileSize + g_base->szOsFile;
        g_vfs.mxPathname = g_base->mxPathname;
        g_vfs.zName = kName;
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_last_error;
        g_vfs.xCurrentTimeInt64 = x_current_time_ms;
        return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? kName : nullptr;
    }();
    return name;
}

}  // namespace read_ahead

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

std::optional<uint64_t> versioned_db_number(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".sqlite";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;  // overflow
    return n;
}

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
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)no_memory_statistics;
    const char* vfs = reads == DbReads::in_order ? read_ahead::registered() : nullptr;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(absolute.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
    CodexDb db(raw);
    if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(raw)));
    return db;
}

bool keep_few_pages(sqlite3* db) {
    return sqlite3_exec(db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<std::set<std::string>> table_columns(sqlite3* db, std::string_view table) {
    // Only the fixed table names of the readers ever get here.
    auto stmt = Statement::prepare(db, "PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt) return std::unexpected(stmt.error());
    std::set<std::string> columns;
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
    if (sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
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

Result<std::string> Statement::text(int col) const {
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_TEXT) return std::unexpected(type_error(col));
    const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    std::string value(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (!is_valid_utf8(value))
        return std::unexpected("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " +
                               sqlite3_column_name(stmt_.get(), col));
    return value;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
    if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) return std::optional<std::string>();
    Result<std::string> value = text(col);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<int64_t> Statement::integer(int col) const {
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
    return static_cast<int64_t>(sqlite3_column_int64(stmt_.get(), col));
}

}  // namespace tallow
