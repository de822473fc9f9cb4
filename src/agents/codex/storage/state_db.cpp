/*
 * Reads the thread rows of the newest state database in a Codex home, either straight from SQLite
 * or through a store of encoded rows. The direct path asks which columns the table has, builds a
 * SELECT to suit, and maps the result by column position. The kept path tries the store first,
 * falls back to the direct one, and stores what it read if the files held still meanwhile. The
 * lookup of one session works over rows already in memory, while child threads come from a query
 * of their own.
 */
#include "agents/codex/storage/state_db.hpp"

#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "util/bounded_cache.hpp"
#include "util/kept_file_blobs.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

// The SELECT over `threads` for the columns this database has; absent optional
// columns read as their defaults, a seconds column is multiplied once.
std::string threads_query(const std::set<std::string>& cols) {
    // Gives the column's name when the table has it, else an SQL expression to stand in its place.
    // With only `created_at` present, the creation time becomes `COALESCE(created_at * 1000,
    // created_at * 1000)`; with `created_at_ms` present but NULL in a row, COALESCE falls back to
    // `created_at * 1000`; with neither column it comes to 0.
    auto col = [&](const char* name, std::string fallback) {
        return cols.contains(name) ? std::string(name) : std::move(fallback);
    };
    std::string created = col("created_at", "0");
    std::string created_ms = col("created_at_ms", created + " * 1000");
    std::string updated = col("updated_at", "0");
    std::string updated_ms = col("updated_at_ms", updated + " * 1000");
    return "SELECT id, rollout_path, cwd, " + col("title", "''") + ", COALESCE(" + created_ms + ", " + created +
           " * 1000), COALESCE(" + updated_ms + ", " + updated + " * 1000), " + col("archived", "0") + ", " +
           col("source", "''") + ", " + col("thread_source", "NULL") + ", " + col("model", "NULL") + " FROM threads";
}

// The indexes here follow the column order of threads_query, so the two must change together. The
// first column that does not read fails the whole row.
Result<CodexThreadRow> map_row(const Statement& s) {
    CodexThreadRow row;
    auto id = s.text(0);
    if (!id) return std::unexpected(id.error());
    auto rollout = s.text(1);
    if (!rollout) return std::unexpected(rollout.error());
    auto cwd = s.text(2);
    if (!cwd) return std::unexpected(cwd.error());
    auto title = s.text(3);
    if (!title) return std::unexpected(title.error());
    auto created = s.integer(4);
    if (!created) return std::unexpected(created.error());
    auto updated = s.integer(5);
    if (!updated) return std::unexpected(updated.error());
    auto archived = s.integer(6);
    if (!archived) return std::unexpected(archived.error());
    auto source = s.text(7);
    if (!source) return std::unexpected(source.error());
    auto thread_source = s.optional_text(8);
    if (!thread_source) return std::unexpected(thread_source.error());
    auto model = s.optional_text(9);
    if (!model) return std::unexpected(model.error());
    row.id = std::move(*id);
    row.rollout_path = std::move(*rollout);
    row.cwd = std::move(*cwd);
    row.title = std::move(*title);
    row.created_ms = *created;
    // A negative update time becomes 0, while the creation time passes through as it is.
    row.updated_ms = *updated < 0 ? 0 : *updated;
    row.archived = *archived != 0;
    row.source = std::move(*source);
    row.thread_source = std::move(*thread_source);
    row.model = std::move(*model);
    return row;
}

Result<std::vector<CodexThreadRow>> read_rows_of(const fs::path& path) {
    auto db = open_codex_db(path);
    if (!db) return std::unexpected(db.error());
    auto cols = table_columns(db->get(), "threads");
    if (!cols) return std::unexpected(cols.error());
    // The schema is read by now, so this reads nothing.
    keep_few_pages(db->get());
    // `id`, `rollout_path` and `cwd` are named without a fallback, so a table that lacks one of
    // them fails at this prepare and is reported as an unsupported schema.
    auto stmt = Statement::prepare(db->get(), threads_query(*cols));
    if (!stmt) return std::unexpected("Unsupported Codex state schema: " + stmt.error());
    std::vector<CodexThreadRow> rows;
    // An error at any step, or in any row, drops the rows gathered so far, so a caller gets the
    // full list or an error, and kept_state_threads cannot store a short list.
    for (;;) {
        Result<bool> more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Result<CodexThreadRow> row = map_row(*stmt);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// One store for the whole process, built on first use and shared by the lookup, save and reload
// functions below.
KeptFileBlobs& kept_rows_store() {
    static KeptFileBlobs s("codex-state-rows-v1.bin", uint64_t{64} << 20, uint64_t{64} << 20);
    return s;
}

// A kept value: the "-wal" file's presence and state, then the number of rows
// and each row's fields in turn (see put_kept_word), a text that may be
// absent with a presence word first.
std::string rows_value(const std::optional<FileState>& wal, const std::vector<CodexThreadRow>& rows) {
    std::string out;
    put_kept_state(out, wal);
    put_kept_word(out, rows.size());
    for (const CodexThreadRow& r : rows) {
        for (const std::string* text : {&r.id, &r.rollout_path, &r.cwd, &r.title, &r.source}) put_kept_text(out, *text);
        // Signed times are stored as their 64-bit pattern and cast back on reading, so a creation
        // time of -1 goes out as 2^64 - 1 and returns as -1.
        put_kept_word(out, static_cast<uint64_t>(r.created_ms));
        put_kept_word(out, static_cast<uint64_t>(r.updated_ms));
        put_kept_word(out, r.archived ? 1 : 0);
        for (const std::optional<std::string>* text : {&r.thread_source, &r.model}) {
            put_kept_word(out, text->has_value() ? 1 : 0);
            if (*text) put_kept_text(out, **text);
        }
    }
    return out;
}

// The rows of a value kept under the "-wal" state `wal`; none when it was kept
// under another or does not read back whole.
std::optional<std::vector<CodexThreadRow>> rows_of_value(std::string_view value, const std::optional<FileState>& wal) {
    // The expected state is encoded the same way rows_value does it and compared as a prefix, so
    // the stored state never has to be decoded. The fields after it carry no names, so this
    // function must read them in exactly the order rows_value writes them.
    std::string head;
    put_kept_state(head, wal);
    if (!value.starts_with(head)) return std::nullopt;
    KeptWords words(value.substr(head.size()));
    const uint64_t count = words.word();
    // Each row takes at least ten words.
    if (!words.ok() || count > words.rest().size() / 80) return std::nullopt;
    // The count comes from stored bytes, so it is bounded above before it sizes this vector. Five
    // texts, three numbers and two presence words make ten words, or 80 bytes, so 800 remaining
    // bytes allow at most 10 rows. Dividing the size, rather than multiplying the count, keeps a
    // huge count from wrapping past the check.
    std::vector<CodexThreadRow> rows(count);
    for (CodexThreadRow& r : rows) {
        for (std::string* t : {&r.id, &r.rollout_path, &r.cwd, &r.title, &r.source}) *t = words.text();
        r.created_ms = static_cast<int64_t>(words.word());
        r.updated_ms = static_cast<int64_t>(words.word());
        r.archived = words.word() != 0;
        for (std::optional<std::string>* t : {&r.thread_source, &r.model})
            if (words.word() != 0) *t = words.text();
        if (!words.ok()) return std::nullopt;
    }
    // Bytes left over mean the value is not what rows_value wrote for this count, so all of it is
    // refused.
    if (!words.rest().empty()) return std::nullopt;
    return rows;
}

}  // namespace

Result<std::vector<CodexThreadRow>> read_state_threads(const fs::path& codex_home) {
    std::optional<fs::path> path = find_latest_db(codex_home, kStateDbPrefix);
    if (!path) return std::vector<CodexThreadRow>{};
    return read_rows_of(*path);
}

Result<std::vector<CodexThreadRow>> kept_state_threads(const fs::path& codex_home) {
    std::optional<fs::path> path = find_latest_db(codex_home, kStateDbPrefix);
    if (!path) return std::vector<CodexThreadRow>{};
    // Taken before the rows are read: a write during the read leaves states
    // that the rows are not kept under.
    const DbState before = db_state(*path);
    std::string key = path_cache_key(*path);
    // The store is asked by path and database state, and the "-wal" state is checked inside the
    // value. A commit that has so far reached only the "-wal" still finds the entry, but
    // rows_of_value turns it down and the rows are read again. Without a state for the database
    // file, the store is neither asked nor filled.
    if (before.db)
        if (std::optional<std::string> value = kept_rows_store().find(key, *before.db))
            if (auto rows = rows_of_value(*value, before.wal)) return std::move(*rows);
    Result<std::vector<CodexThreadRow>> rows = read_rows_of(*path);
    if (rows && before.db && db_state(*path) == before)
        kept_rows_store().put(std::move(key), *before.db, rows_value(before.wal, *rows));
    return rows;
}

void save_kept_state_threads() { kept_rows_store().save(); }

void reload_kept_state_threads() { kept_rows_store().reload(); }

Result<std::optional<CodexThreadRow>> find_thread_in(const std::vector<CodexThreadRow>& rows,
                                                     std::string_view session) {
    std::optional<std::string> thread_id;
    if (has_codex_locator_prefix(session)) {
        auto id = parse_codex_locator(session);
        if (!id) return std::unexpected(id.error());
        thread_id = std::move(*id);
    }
    const fs::path as_path{std::string(session)};
    // The first match in row order wins. For the ".zst" form, the length, prefix and suffix tests
    // together mean exact equality: "/a/r.jsonl.zst" has 14 characters, the row's "/a/r.jsonl" has
    // 10, and the last four are the suffix.
    for (const CodexThreadRow& row : rows) {
        // Compared as paths (component by component), and with ".zst" after
        // it, without making a path or a text for every row.
        if ((thread_id && row.id == *thread_id) || as_path.compare(row.rollout_path) == 0 ||
            (session.size() == row.rollout_path.size() + 4 && session.starts_with(row.rollout_path) &&
             session.ends_with(".zst")))
            return std::optional<CodexThreadRow>(row);
    }
    return std::optional<CodexThreadRow>();
}

Result<std::optional<CodexThreadRow>> find_state_thread(const fs::path& codex_home, std::string_view session) {
    // A malformed locator is reported before any database is opened, so its error comes back even
    // where there is no database. find_thread_in parses the locator again for its own use.
    if (has_codex_locator_prefix(session)) {
        auto id = parse_codex_locator(session);
        if (!id) return std::unexpected(id.error());
    }
    auto rows = read_state_threads(codex_home);
    if (!rows) return std::unexpected(rows.error());
    return find_thread_in(*rows, session);
}

Result<std::set<std::string>> child_thread_ids(const fs::path& codex_home, std::string_view parent_id) {
    std::optional<fs::path> path = find_latest_db(codex_home, kStateDbPrefix);
    if (!path) return std::set<std::string>{};
    auto db = open_codex_db(*path);
    if (!db) return std::unexpected(db.error());
    auto cols = table_columns(db->get(), "thread_spawn_edges");
    if (!cols) return std::unexpected(cols.error());
    // The query names both columns and would not prepare without them, so a database that records
    // no such edges gives an empty set instead of an error.
    if (!cols->contains("parent_thread_id") || !cols->contains("child_thread_id")) return std::set<std::string>{};
    auto stmt = Statement::prepare(db->get(), "SELECT child_thread_id FROM thread_spawn_edges WHERE parent_thread_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, parent_id); !bound) return std::unexpected(bound.error());
    // Only direct children are collected, not their own children; the set drops repeated ids.
    std::set<std::string> ids;
    if (auto done = stmt->collect_texts(0, ids); !done) return std::unexpected(done.error());
    return ids;
}

}  // namespace tallow
