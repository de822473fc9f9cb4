/*
 * Keeps settings, captures, runs, reports and benchmarks in one SQLite database behind a single
 * connection. Methods take the mutex, then pass their SQL to exec(), which binds the values and
 * hands each row to a callback; names ending in _locked expect the caller to hold the mutex
 * already. Errors come back as SQLite's message, while a row that does not exist is a success with
 * an empty optional. open() has to succeed first, as it brings the tables to the shape the other
 * statements rely on.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallow::runtime {

namespace {

// Runs at every open, but IF NOT EXISTS leaves an existing table as it is, so a column added here
// also needs an ALTER like the one below. The CHECK holds model_settings to a single row. `seq`
// records the order of insertion, which the listings use for newest first.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS model_settings(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  base_url TEXT NOT NULL, model_id TEXT NOT NULL, api_key TEXT, version INTEGER NOT NULL,
  has_key INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS captures(
  id TEXT PRIMARY KEY, agent TEXT NOT NULL, session_path TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
  id TEXT PRIMARY KEY, capture_id TEXT NOT NULL, model_version INTEGER NOT NULL,
  prompt_version TEXT NOT NULL, question TEXT, state TEXT NOT NULL, failure_code TEXT,
  completed INTEGER NOT NULL, total INTEGER NOT NULL, progress TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reports(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  agent TEXT NOT NULL, session_path TEXT NOT NULL, entry TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS reports_by_session ON reports(agent, session_path, seq);
CREATE TABLE IF NOT EXISTS benchmarks(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  canonical TEXT NOT NULL, body TEXT NOT NULL, review TEXT);
)sql";

// api_key is written by older runtimes only (the key in the clear); ours
// keep has_key, which those databases lack until it is added here.
constexpr const char* kAddHasKey = "ALTER TABLE model_settings ADD COLUMN has_key INTEGER NOT NULL DEFAULT 0";

// Offsets and limits come from request text; SQLite takes signed 64-bit.
int64_t clamp_i64(uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v); }

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& file) {
    // Made owner-only before SQLite sees it: its journal files take the
    // database's permission bits, and an older runtime's key may be in here.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link.
    if (fd < 0) return std::unexpected("cannot open " + file.string());
    (void)::fchmod(fd, 0600);
    ::close(fd);
    sqlite3* db = nullptr;
    // There is no CREATE flag because the file was made above; SQLite takes an empty file as a new
    // database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a connection even when opening fails. Its message has to be copied
        // before the close, and the close is still needed.
        std::string err = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::unexpected(err);
    }
    // From here on the Store owns the connection, so each early return below closes it.
    std::unique_ptr<Store> store(new Store(db));
    // A statement that meets another connection's lock keeps trying for up to 5000 ms before it
    // fails as busy.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    // secure_delete: a key blanked from an older database must not linger in
    // the file's free space.
    const std::string setup =
        std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;") + kSchema;
    // The setup holds several statements, which sqlite3_exec runs in turn; exec() would run only
    // the first. The message is allocated by SQLite, so it is copied and then given back with
    // sqlite3_free.
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "schema";
        sqlite3_free(err);
        return std::unexpected(text);
    }
    // ADD COLUMN has no IF NOT EXISTS in SQLite, so the column is looked for first. table_info
    // gives one row per column with the name at index 1; a database just made from kSchema already
    // has it.
    bool has_key_column = false;
    auto columns = store->exec("PRAGMA table_info(model_settings)", {}, [&](const Row& row) {
        if (row.size() > 1 && std::get_if<std::string>(&row[1]) && std::get<std::string>(row[1]) == "has_key")
            has_key_column = true;
    });
    if (!columns) return std::unexpected(columns.error());
    if (!has_key_column)
        if (auto added = store->exec(kAddHasKey, {}); !added) return std::unexpected(added.error());
    return store;
}

// sqlite3_close refuses to close while a statement is open, which is why exec() finalizes its own
// before it returns.
Store::~Store() { sqlite3_close(db_); }

// Runs one statement to its end. It takes no lock itself: callers hold the mutex, except open(),
// whose store nobody else has yet. That matters because the error message and the change count
// belong to the connection, not to the statement.
std::expected<void, std::string> Store::exec(const char* sql, const std::vector<Value>& binds,
                                             const std::function<void(const Row&)>& each) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db_));
    for (size_t i = 0; i < binds.size(); ++i) {
        // SQLite counts parameters from 1, the vector from 0.
        const int at = static_cast<int>(i + 1);
        if (std::holds_alternative<std::nullptr_t>(binds[i])) sqlite3_bind_null(st, at);
        else if (auto* n = std::get_if<int64_t>(&binds[i])) sqlite3_bind_int64(st, at, *n);
        else {
            const auto& s = std::get<std::string>(binds[i]);
            // SQLITE_TRANSIENT has SQLite copy the text, so the bound value need not outlive this
            // call.
            sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Without a callback the rows are dropped, but stepping goes on so that the statement
        // completes.
        if (!each) continue;
        Row row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL: row.emplace_back(nullptr); break;
                case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
                default: {
                    // The text is fetched before its length, because fetching may convert the
                    // value and change the byte count. It is copied into the row, as SQLite's
                    // pointer does not outlast the next step. Any type other than NULL and integer
                    // arrives as text.
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    row.emplace_back(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
                }
            }
        }
        each(row);
    }
    std::expected<void, std::string> out;
    // The message is copied before finalize, while it still belongs to this failure.
    if (rc != SQLITE_DONE) out = std::unexpected(sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return out;
}

namespace {
// NULL and integers read as an empty string, so columns where NULL has a meaning go through
// maybe_text() instead.
std::string text_of(const std::variant<std::nullptr_t, int64_t, std::string>& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}
std::optional<std::string> maybe_text(const std::variant<std::nullptr_t, int64_t, std::string>& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}
// NULL, text and negative numbers read as 0. Together with clamp_i64() this means that a value
// above INT64_MAX comes back as INT64_MAX.
uint64_t uint_of(const std::variant<std::nullptr_t, int64_t, std::string>& v) {
    const auto* n = std::get_if<int64_t>(&v);
    return n && *n > 0 ? uint64_t(*n) : 0;
}
// An empty optional is bound as SQL NULL, which maybe_text() turns back into an empty optional.
std::variant<std::nullptr_t, int64_t, std::string> or_null(const std::optional<std::string>& s) {
    if (s) return *s;
    return nullptr;
}
}  // namespace

std::expected<ModelSettings, std::string> Store::settings() {
    std::lock_guard lock(mutex_);
    ModelSettings s;
    // A key that is only in api_key counts as set too: with has_key at its default 0 and api_key
    // filled, the expression gives 1. If nothing has been saved, the callback does not run and the
    // default settings are returned.
    auto r = exec("SELECT base_url, model_id, has_key != 0 OR api_key IS NOT NULL, version FROM model_settings "
                  "WHERE id = 1",
                  {}, [&](const Row& row) {
                      s.baseUrl = text_of(row[0]);
                      s.modelId = text_of(row[1]);
                      s.hasKey = uint_of(row[2]) != 0;
                      s.version = uint_of(row[3]);
                  });
    if (!r) return std::unexpected(r.error());
    return s;
}

// Writes the single settings row. `dropLegacyKey` asks for a key kept in the clear to be blanked
// as well, and the lookup below finds out whether there is one, so that the journal is cut only
// when needed.
std::expected<void, std::string> Store::save_settings(const ModelSettings& s, bool dropLegacyKey) {
    std::lock_guard lock(mutex_);
    bool had_legacy = false;
    if (dropLegacyKey) {
        auto r = exec("SELECT 1 FROM model_settings WHERE id = 1 AND api_key IS NOT NULL", {},
                      [&](const Row&) { had_legacy = true; });
        if (!r) return r;
    }
    // The fifth value feeds the CASE, which matters only when the row exists: 1 blanks api_key and
    // 0 leaves it. A key not yet moved therefore survives a save that keeps the key.
    auto r = exec(
        "INSERT INTO model_settings(id, base_url, model_id, api_key, version, has_key) VALUES (1, ?, ?, NULL, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET base_url = excluded.base_url, model_id = excluded.model_id, "
        "api_key = CASE WHEN ? THEN NULL ELSE api_key END, version = excluded.version, has_key = excluded.has_key",
        {s.baseUrl, s.modelId, clamp_i64(s.version), int64_t(s.hasKey ? 1 : 0), int64_t(had_legacy ? 1 : 0)});
    // Without a blanked key there is nothing to remove from the journal.
    if (!r || !had_legacy) return r;
    return checkpoint_locked();
}

std::expected<std::optional<std::string>, std::string> Store::legacy_key() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out;
    auto r = exec("SELECT api_key FROM model_settings WHERE id = 1 AND api_key IS NOT NULL", {},
                  [&](const Row& row) { out = maybe_text(row[0]); });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<void, std::string> Store::drop_legacy_key() {
    std::lock_guard lock(mutex_);
    // has_key is set in the same statement that blanks api_key; otherwise settings() would report
    // no key from then on. Call this only once the key is stored elsewhere.
    auto r = exec("UPDATE model_settings SET api_key = NULL, has_key = 1 WHERE id = 1 AND api_key IS NOT NULL", {});
    if (!r) return r;
    return checkpoint_locked();
}

// The caller holds the mutex. It has to run after the update has committed, since a checkpoint
// inside an open write transaction fails.
std::expected<void, std::string> Store::checkpoint_locked() {
    // The journal still holds pages with the key: copied back into the file
    // (whose freed bytes secure_delete zeroed) and cut to nothing.
    return exec("PRAGMA wal_checkpoint(TRUNCATE)", {}, [](const Row&) {});
}

std::expected<void, std::string> Store::add_capture(const CaptureRow& c) {
    std::lock_guard lock(mutex_);
    // Adding a capture whose id is already there succeeds and keeps the first row, even if the
    // agent or path differs.
    return exec("INSERT OR IGNORE INTO captures(id, agent, session_path) VALUES (?, ?, ?)",
                {c.id, c.agent, c.sessionPath});
}

std::expected<std::optional<RunRow>, std::string> Store::run(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::optional<RunRow> out;
    // The callback reads columns by position, so the SELECT list and the indexes below have to
    // change together. `id` is the primary key, so there is at most one row.
    auto r = exec(
        "SELECT id, capture_id, model_version, prompt_version, question, state, failure_code, completed, total, "
        "progress FROM runs WHERE id = ?",
        {id}, [&](const Row& row) {
            RunRow run;
            run.id = text_of(row[0]);
            run.captureId = text_of(row[1]);
            run.modelVersion = uint_of(row[2]);
            run.promptVersion = text_of(row[3]);
            run.question = maybe_text(row[4]);
            run.state = text_of(row[5]);
            run.failureCode = maybe_text(row[6]);
            run.completed = uint_of(row[7]);
            run.total = uint_of(row[8]);
            run.progress = text_of(row[9]);
            out = std::move(run);
        });
    if (!r) return std::unexpected(r.error());
    return out;
}

namespace {
// Shared by put_run() and finish_run(), whose value lists must follow this column order. On a
// known id it replaces every other column, so callers pass the complete run and not just what
// changed.
constexpr const char* kPutRun =
    "INSERT INTO runs(id, capture_id, model_version, prompt_version, question, state, failure_code, completed, "
    "total, progress) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "capture_id = excluded.capture_id, model_version = excluded.model_version, "
    "prompt_version = excluded.prompt_version, question = excluded.question, state = excluded.state, "
    "failure_code = excluded.failure_code, completed = excluded.completed, total = excluded.total, "
    "progress = excluded.progress";
// Only these two states count as open; finished runs are untouched. The saved progress, completed
// and total stay as they were.
constexpr const char* kInterrupt =
    "UPDATE runs SET state = 'INTERRUPTED', failure_code = 'REVIEW_INTERRUPTED' "
    "WHERE state IN ('PENDING', 'CANCELLING')";
}

std::expected<void, std::string> Store::put_run(const RunRow& r) {
    std::lock_guard lock(mutex_);
    return exec(kPutRun, {r.id, r.captureId, clamp_i64(r.modelVersion), r.promptVersion, or_null(r.question), r.state,
                          or_null(r.failureCode), clamp_i64(r.completed), clamp_i64(r.total), r.progress});
}

// The caller holds the mutex. The result is dropped, so a failure here goes unreported, unlike in
// interrupt_open_runs().
void Store::interrupt_open_runs_locked() { (void)exec(kInterrupt, {}); }

std::expected<void, std::string> Store::interrupt_open_runs() {
    std::lock_guard lock(mutex_);
    return exec(kInterrupt, {});
}

// Stores the report and the run's final state in one transaction, so there is never a report
// without its finished run or the reverse. Report ids are unique: finishing the same run twice
// fails at the insert and leaves the first report in place.
std::expected<void, std::string> Store::finish_run(const RunRow& r, const std::string& agent,
                                                   const std::string& sessionPath, const std::string& entry,
                                                   const std::string& report) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock at the start, so a busy database fails here, before anything
    // is written.
    if (auto b = exec("BEGIN IMMEDIATE", {}); !b) return b;
    auto done = exec("INSERT INTO reports(id, agent, session_path, entry, body) VALUES (?, ?, ?, ?, ?)",
                     {r.id, agent, sessionPath, entry, report});
    if (done)
        done = exec(kPutRun, {r.id, r.captureId, clamp_i64(r.modelVersion), r.promptVersion, or_null(r.question),
                              r.state, or_null(r.failureCode), clamp_i64(r.completed), clamp_i64(r.total),
                              r.progress});
    // Without the rollback the transaction would stay open on the shared connection and the next
    // BEGIN would fail.
    if (!done) {
        (void)exec("ROLLBACK", {});
        return done;
    }
    return exec("COMMIT", {});
}

std::expected<std::optional<std::string>, std::string> Store::report(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out;
    // An unknown id gives no row, so `out` stays empty and the call still succeeds.
    auto r = exec("SELECT body FROM reports WHERE id = ?", {id}, [&](const Row& row) { out = text_of(row[0]); });
    if (!r) return std::unexpected(r.error());
    return out;
}

// Lists entries newest first, with one fixed statement for each combination of filters. Limit 50
// with offset 50 gives the 51st to the 100th newest; a report added between two requests shifts
// the later page by one.
std::expected<std::vector<std::string>, std::string> Store::reports(const std::optional<std::string>& agent,
                                                                    const std::optional<std::string>& sessionPath,
                                                                    uint64_t offset, uint64_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto add = [&](const Row& row) { out.push_back(text_of(row[0])); };
    std::expected<void, std::string> r;
    if (agent && sessionPath)
        r = exec("SELECT entry FROM reports WHERE agent = ? AND session_path = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
                 {*agent, *sessionPath, clamp_i64(limit), clamp_i64(offset)}, add);
    else if (agent)
        r = exec("SELECT entry FROM reports WHERE agent = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
                 {*agent, clamp_i64(limit), clamp_i64(offset)}, add);
    else if (sessionPath)
        r = exec("SELECT entry FROM reports WHERE session_path = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
                 {*sessionPath, clamp_i64(limit), clamp_i64(offset)}, add);
    else
        r = exec("SELECT entry FROM reports ORDER BY seq DESC LIMIT ? OFFSET ?", {clamp_i64(limit), clamp_i64(offset)},
                 add);
    if (!r) return std::unexpected(r.error());
    return out;
}

// The lookup and the insert share one hold of the mutex, so two uploads of the same id cannot both
// find it free. A stored benchmark is never overwritten.
std::expected<Put, std::string> Store::put_benchmark(const std::string& id, const std::string& canonical,
                                                     const std::string& body) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> existing;
    auto r = exec("SELECT canonical FROM benchmarks WHERE id = ?", {id},
                  [&](const Row& row) { existing = text_of(row[0]); });
    if (!r) return std::unexpected(r.error());
    // The canonical texts decide: equal content is Same, and different content under the same id
    // is Conflict. Neither writes anything.
    if (existing) return *existing == canonical ? Put::Same : Put::Conflict;
    r = exec("INSERT INTO benchmarks(id, canonical, body) VALUES (?, ?, ?)", {id, canonical, body});
    if (!r) return std::unexpected(r.error());
    return Put::Stored;
}

std::expected<std::optional<std::string>, std::string> Store::benchmark(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out;
    auto r = exec("SELECT body FROM benchmarks WHERE id = ?", {id}, [&](const Row& row) { out = text_of(row[0]); });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<std::vector<std::string>, std::string> Store::benchmarks(uint64_t offset, uint64_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // An offset past the last row gives an empty list, not an error.
    auto r = exec("SELECT body FROM benchmarks ORDER BY seq DESC LIMIT ? OFFSET ?",
                  {clamp_i64(limit), clamp_i64(offset)}, [&](const Row& row) { out.push_back(text_of(row[0])); });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<std::optional<std::optional<std::string>>, std::string> Store::benchmark_review(const std::string& id) {
    std::lock_guard lock(mutex_);
    // The outer optional is empty when the benchmark does not exist, the inner one when it has no
    // review. The callback fills the outer one even for a NULL review, which keeps the two cases
    // apart.
    std::optional<std::optional<std::string>> out;
    auto r = exec("SELECT review FROM benchmarks WHERE id = ?", {id},
                  [&](const Row& row) { out = maybe_text(row[0]); });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<bool, std::string> Store::put_benchmark_review(const std::string& id, const std::string& review) {
    std::lock_guard lock(mutex_);
    auto r = exec("UPDATE benchmarks SET review = ? WHERE id = ?", {review, id});
    if (!r) return std::unexpected(r.error());
    // The count covers rows matched, even if the text is the same, so saving an equal review again
    // is still true; false means an unknown id. It is read under the same lock because another
    // write would replace it.
    return sqlite3_changes(db_) > 0;
}

}  // namespace tallow::runtime
