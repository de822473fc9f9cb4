#include "agents/codex/storage/history_pass.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>

#include "agents/codex/storage/codex_db.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

// The counts are taken in SQL with the very expressions of the per-thread
// query, so that they come out the same (json_extract's reading of odd JSON
// included); only the sums are made here.
constexpr const char* kCountedRows =
    "SELECT thread_id, item_json, "
    "COALESCE(json_extract(item_json, '$.type') IN ('userMessage','agentMessage'), 0), "
    "COALESCE(length(CAST(item_json AS BLOB)), 0) FROM thread_items WHERE rowid BETWEEN ?1 AND ?2";
constexpr const char* kRows = "SELECT thread_id, item_json FROM thread_items WHERE rowid BETWEEN ?1 AND ?2";

struct StmtFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

std::string_view text_of(sqlite3_stmt* s, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string_view();
}

// What one range holds of one thread.
struct ThreadPart {
    int64_t messages = 0;
    int64_t bytes = 0;
    bool overflow = false;  // a sum past what SQL's own sum takes (it fails there)
    std::unique_ptr<RawScan> scan;

    void add(int64_t m, int64_t b) {
        overflow = overflow || __builtin_add_overflow(messages, m, &messages) ||
                   __builtin_add_overflow(bytes, b, &bytes);
    }
};
using Parts = std::unordered_map<std::string, ThreadPart>;

// Reads the rows whose rowid lies in [lo, hi]; false when they could not all be read.
bool read_range(const fs::path& db_path, bool counted, int64_t lo, int64_t hi, const RawQuery* query,
                const std::atomic<bool>* stop, Parts& out) {
    auto db = open_codex_db(db_path, DbReads::in_order);
    if (!db) return false;
    // A row at a time: the path down the table and one row's overflow pages
    // are all the connection needs to keep (the read-ahead holds the rest).
    if (sqlite3_exec(db->get(), "PRAGMA cache_size = -256", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    Stmt stmt = prepare(db->get(), counted ? kCountedRows : kRows);
    if (!stmt) return false;
    sqlite3_stmt* s = stmt.get();
    if (sqlite3_bind_int64(s, 1, lo) != SQLITE_OK || sqlite3_bind_int64(s, 2, hi) != SQLITE_OK) return false;
    ThreadPart* last = nullptr;
    std::string last_id;
    for (uint64_t rows = 0;; ++rows) {
        if (stop && rows % 256 == 0 && stop->load(std::memory_order_relaxed)) return false;
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        // A thread is asked for by its id as text: an id stored otherwise (a
        // blob, or null) never equals it.
        if (sqlite3_column_type(s, 0) != SQLITE_TEXT) continue;
        const std::string_view id = text_of(s, 0);
        if (!last || id != last_id) {
            last_id.assign(id);
            last = &out[last_id];
        }
        if (counted) last->add(sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3));
        // An item that is not text fails the thread's read: it adds nothing.
        if (query && sqlite3_column_type(s, 1) == SQLITE_TEXT) {
            if (!last->scan) last->scan = std::make_unique<RawScan>(*query);
            last->scan->add_bytes(text_of(s, 1));
        }
    }
}

// Threads are asked for by `thread_id = ?`, while the pass groups rows by the
// bytes of their id: the same only for ids stored as UTF-8 text in a text
// column compared byte by byte (as Codex makes it).
bool ids_compare_as_bytes(sqlite3* db) {
    const char* type = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db, "main", "thread_items", "thread_id", &type, &collation, nullptr, nullptr,
                                      nullptr) != SQLITE_OK)
        return false;
    if (!type || !collation || sqlite3_stricmp(type, "TEXT") != 0 || sqlite3_stricmp(collation, "BINARY") != 0)
        return false;
    Stmt encoding = prepare(db, "PRAGMA encoding");
    if (!encoding || sqlite3_step(encoding.get()) != SQLITE_ROW) return false;
    return text_of(encoding.get(), 0) == "UTF-8";
}

// Splits [lo, hi] into `n` ranges of nearly equal width; hi >= lo.
std::vector<std::pair<int64_t, int64_t>> split_rowids(int64_t lo, int64_t hi, std::size_t n) {
    const __int128 width = static_cast<__int128>(hi) - lo + 1;
    n = static_cast<std::size_t>(std::min<__int128>(static_cast<__int128>(std::max<std::size_t>(n, 1)), width));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (std::size_t k = 0; k < n; ++k) {
        const __int128 from = lo + width * static_cast<__int128>(k) / static_cast<__int128>(n);
        const __int128 to = lo + width * static_cast<__int128>(k + 1) / static_cast<__int128>(n) - 1;
        out.emplace_back(static_cast<int64_t>(from), static_cast<int64_t>(to));
    }
    return out;
}

}  // namespace

std::optional<HistoryPass> read_history_pass(const fs::path& codex_home, const RawQuery* query, std::size_t ranges,
                                             const std::atomic<bool>* stop) {
    std::optional<fs::path> db_path = find_latest_db(codex_home, kThreadHistoryDbPrefix);
    if (!db_path) return std::nullopt;
    int64_t lo = 0, hi = 0;
    {
        auto db = open_codex_db(*db_path);
        if (!db || !ids_compare_as_bytes(db->get())) return std::nullopt;
        // Each bound alone is one step down the table; asked for together
        // they would be found by reading every row.
        Stmt bounds = prepare(db->get(),
                              "SELECT (SELECT min(rowid) FROM thread_items), (SELECT max(rowid) FROM thread_items)");
        if (!bounds || sqlite3_step(bounds.get()) != SQLITE_ROW) return std::nullopt;
        if (sqlite3_column_type(bounds.get(), 0) == SQLITE_NULL) return HistoryPass{PaginatedCountTable{}, {}};
        lo = sqlite3_column_int64(bounds.get(), 0);
        hi = sqlite3_column_int64(bounds.get(), 1);
        if (hi < lo) return std::nullopt;
    }
    if (ranges == 0) ranges = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const auto bounds = split_rowids(lo, hi, ranges);

    std::vector<Parts> parts;
    auto read_all = [&](bool counted) {
        parts.clear();
        parts.resize(bounds.size());
        std::atomic<bool> ok{true};
        tbb::parallel_for(std::size_t(0), bounds.size(), [&](std::size_t k) {
            if (!read_range(*db_path, counted, bounds[k].first, bounds[k].second, query, stop, parts[k])) ok = false;
        });
        return ok.load();
    };
    HistoryPass pass;
    bool counted = read_all(true);
    // A row that SQL cannot count (JSON it will not read) leaves the counting
    // to the list; the bytes can still be looked at.
    auto stopped = [&] { return stop && stop->load(); };
    if (!counted && (stopped() || !read_all(false))) return std::nullopt;
    if (stopped()) return std::nullopt;

    Parts merged = std::move(parts.front());
    for (std::size_t k = 1; k < parts.size(); ++k) {
        for (auto& [id, part] : parts[k]) {
            auto [it, fresh] = merged.try_emplace(id);
            ThreadPart& into = it->second;
            if (fresh) {
                into = std::move(part);
                continue;
            }
            into.add(part.messages, part.bytes);
            into.overflow = into.overflow || part.overflow;
            if (!part.scan) continue;
            if (into.scan) into.scan->merge(*part.scan);
            else into.scan = std::move(part.scan);
        }
    }
    if (counted) {
        pass.counts.emplace();
        for (const auto& [id, part] : merged) {
            if (part.overflow) {
                pass.counts.reset();
                break;
            }
            pass.counts->emplace(id, PaginatedCounts{static_cast<uint64_t>(std::max<int64_t>(part.messages, 0)),
                                                     static_cast<uint64_t>(std::max<int64_t>(part.bytes, 0))});
        }
    }
    if (query) {
        for (const auto& [id, part] : merged) {
            // The reader takes Markdown links to files out of prompts and puts
            // image labels in place of clipboard image paths: a query can then
            // span text that no item holds as it is.
            const RawScan* scan = part.scan.get();
            if (scan && (scan->all_pieces_seen() || scan->saw_link() || scan->saw_clipboard() || scan->incomplete()))
                pass.can_hold.insert(id);
        }
    }
    return pass;
}

}  // namespace tallow
