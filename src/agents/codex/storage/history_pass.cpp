#include "agents/codex/storage/history_pass.hpp"

#include <sqlite3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "agents/codex/items/json_access.hpp"
#include "agents/codex/storage/codex_db.hpp"
#include "util/bounded_cache.hpp"
#include "util/kept_file_blobs.hpp"
#include "util/jsonl_reader.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

// Each row's thread id and item; with a query, also the columns that
// read_until reads (`turn`: its turn column), to tell which threads are whole.
std::string rows_sql(const std::string& turn) {
    return "SELECT thread_id, item_json" +
           (turn.empty() ? std::string() : ", created_at_ms, " + turn + ", item_id, rollout_ordinal") +
           " FROM thread_items WHERE rowid BETWEEN ?1 AND ?2";
}

// The counts are those of the per-thread query, summed here row by row. Its
// terms are taken from the item's bytes where that is sure to give what SQL
// gives (the item is text that a strict parser reads and that raises none of
// the questions below), else from SQL's own expressions over the same value,
// so that json_extract's reading of odd JSON counts as it does there.
constexpr const char* kCountTerms =
    "SELECT COALESCE(json_extract(?1, '$.type') IN ('userMessage','agentMessage'), 0), "
    "COALESCE(length(CAST(?1 AS BLOB)), 0)";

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

// A column's value is fetched once (sqlite3_column_value) and read through
// it: each call that fetches a column costs more than the tests of a row. The
// connection is used by one thread at a time, so its values need no guard.
std::string_view text_of(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// Whether the escape at `p` (a backslash and "u") writes one of the letters
// of "type".
bool escapes_type_letter(const char* p, const char* end) {
    return end - p >= 6 && p[2] == '0' && p[3] == '0' &&
           ((p[4] == '7' && (p[5] == '4' || p[5] == '9' || p[5] == '0')) || (p[4] == '6' && p[5] == '5'));
}

// Whether some name in `json` could be written "type" with an escape.
bool may_escape_type(std::string_view json) {
    const char* p = json.data();
    const char* const end = p + json.size();
#if defined(__SSE2__)
    // Every backslash followed by a "u", sixteen places at a time.
    const __m128i backslash = _mm_set1_epi8('\\'), u = _mm_set1_epi8('u');
    for (; end - p >= 17; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        for (unsigned m = static_cast<unsigned>(
                 _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(next, u))));
             m != 0; m &= m - 1)
            if (escapes_type_letter(p + __builtin_ctz(m), end)) return true;
    }
#endif
    for (; end - p >= 2; ++p)
        if (p[0] == '\\' && p[1] == 'u' && escapes_type_letter(p, end)) return true;
    return false;
}

// The first and the last member of an item named "type" once its name is
// unescaped, when the item is an object: SQL's term of the count looks at the
// first, the reader's user-message test at the last. One walk finds both.
struct TypeMembers {
    std::optional<simdjson::dom::element> first, last;
};

TypeMembers type_members(simdjson::dom::element root) {
    TypeMembers out;
    simdjson::dom::object object;
    if (root.get(object)) return out;
    for (auto field : object) {
        if (field.key != "type") continue;
        if (!out.first) out.first = field.value;
        out.last = field.value;
    }
    return out;
}

// Whether a text item, as the parser read it (`type`, from the bytes `item`),
// is a message, as SQL's term of the count has it; none when only SQL can
// tell, as for an item the parser cannot read. Text the parser reads as JSON is JSON to SQL too
// (which reads more: a NUL ends its text, and it takes numbers past a double,
// lone surrogates and deeper nesting), while SQL finds a member by the bytes
// of its name as written and ends the text of a value at an escaped NUL: a
// name that could be written "type" with an escape, and a type holding a NUL,
// are left to SQL. An item that starts with a first name written "type" as
// it is (as Codex writes every item) raises no such question: that member is
// the first that either reads, so its bytes need no look for escapes.
std::optional<int64_t> message_term(const TypeMembers& type, std::string_view item) {
    if (!type.first) return 0;  // not an object, or no name reads "type", however written
    if (!item.starts_with("{\"type\"") && may_escape_type(item)) return std::nullopt;
    std::string_view text;
    if (type.first->get(text)) return 0;  // not text
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return text == "userMessage" || text == "agentMessage" ? 1 : 0;
}

// What one range holds of one thread.
struct ThreadPart {
    int64_t messages = 0;
    int64_t bytes = 0;
    bool overflow = false;  // a sum past what SQL's own sum takes (it fails there)
    std::unique_ptr<RawScan> scan;
    // Whether every row so far reads as read_until reads it, each after the
    // one before in read's order; the places of the first and the last.
    bool whole = true;
    bool any = false;
    int64_t first_ordinal = 0, last_ordinal = 0;
    std::string first_item, last_item;

    void add(int64_t m, int64_t b) {
        overflow = overflow || __builtin_add_overflow(messages, m, &messages) ||
                   __builtin_add_overflow(bytes, b, &bytes);
    }
    // The next row's place: read's order is (rollout_ordinal, item_id), ids
    // compared as bytes, each strictly after the one before.
    void follow(int64_t ordinal, std::string_view item) {
        if (!any) {
            any = true;
            first_ordinal = ordinal;
            first_item.assign(item);
        } else if (ordinal < last_ordinal || (ordinal == last_ordinal && item <= last_item)) {
            whole = false;
            return;
        }
        last_ordinal = ordinal;
        last_item.assign(item);
    }
    // The rows of a later range after these.
    void join(ThreadPart& later) {
        add(later.messages, later.bytes);
        overflow = overflow || later.overflow;
        whole = whole && later.whole;
        if (whole && later.any) {
            follow(later.first_ordinal, later.first_item);
            last_ordinal = later.last_ordinal;
            last_item = std::move(later.last_item);
        }
        if (!later.scan) return;
        if (scan) scan->merge(*later.scan);
        else scan = std::move(later.scan);
    }
};
using Parts = std::unordered_map<std::string, ThreadPart>;

// Whether a row's columns after its item read as read_until reads them: the
// time and place whole numbers (Statement::integer), the ids UTF-8 text
// (Statement::text_view; the turn's may be null, optional_text_view). The
// item's JSON is UTF-8 where the parser reads it: the parser checks that.
// Sets the row's place.
bool row_reads(sqlite3_stmt* s, int64_t& ordinal, std::string_view& item) {
    auto utf8_text = [](sqlite3_value* v, std::string_view& out) {
        if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
        out = text_of(v);
        return is_valid_utf8(out);
    };
    sqlite3_value* const place = sqlite3_column_value(s, 5);
    sqlite3_value* const turn = sqlite3_column_value(s, 3);
    std::string_view turn_text;
    if (sqlite3_value_type(sqlite3_column_value(s, 2)) != SQLITE_INTEGER || sqlite3_value_type(place) != SQLITE_INTEGER ||
        (sqlite3_value_type(turn) != SQLITE_NULL && !utf8_text(turn, turn_text)) ||
        !utf8_text(sqlite3_column_value(s, 4), item))
        return false;
    ordinal = sqlite3_value_int64(place);
    return true;
}

// The item size a lane's parser is made ready for when the lane starts.
constexpr std::size_t kItemRoom = 64 * 1024;

// A lane's connection to the database, with its statements and parser, kept
// for every range the lane reads: opening a connection costs more than
// reading a small range.
class RangeReader {
public:
    // Null when the database could not be opened or its statements prepared.
    // `turn`: see rows_sql.
    static std::unique_ptr<RangeReader> open(const fs::path& db_path, const std::string& turn) {
        auto db = open_codex_db(db_path, DbReads::in_order);
        // Few pages: a lane's pages are fresh memory, dearer than reading
        // again a page of the path down the table. One read transaction for
        // all the lane's ranges: each range would otherwise take and leave
        // its locks and check the file anew.
        if (!db || !keep_few_pages(db->get(), 64) ||
            sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            return nullptr;
        std::unique_ptr<RangeReader> reader(new RangeReader(std::move(*db), !turn.empty()));
        reader->stmt_ = prepare(reader->db_.get(), rows_sql(turn).c_str());
        reader->terms_ = prepare(reader->db_.get(), kCountTerms);
        if (!reader->stmt_ || !reader->terms_) return nullptr;
        // Room for the items of most rows from the start: the parser would
        // otherwise grow to each larger item in turn, and each growth is
        // memory the kernel hands out fresh, dearer than parsing the item.
        // Where the room cannot be had, the parser grows as it would.
        make_line_room(reader->parser_, kItemRoom);
        return reader;
    }

    // Reads the rows whose rowid lies in [lo, hi]; false when they could not
    // all be read. `counted` is cleared when some row cannot be counted.
    bool read(bool& counted, int64_t lo, int64_t hi, const RawQuery* query, const std::atomic<bool>* stop,
              Parts& out);

private:
    RangeReader(CodexDb db, bool check) : db_(std::move(db)), check_(check) {}

    CodexDb db_;
    const bool check_;
    Stmt stmt_, terms_;
    simdjson::dom::parser parser_;
};

bool RangeReader::read(bool& counted, int64_t lo, int64_t hi, const RawQuery* query, const std::atomic<bool>* stop,
                       Parts& out) {
    sqlite3_stmt* s = stmt_.get();
    sqlite3_reset(s);
    if (sqlite3_bind_int64(s, 1, lo) != SQLITE_OK || sqlite3_bind_int64(s, 2, hi) != SQLITE_OK) return false;
    // Leaves the statement done, whatever way the range ends.
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() { sqlite3_reset(s); }
    } reset{s};
    // SQL's terms for the item as it is stored (type and bytes alike).
    auto sql_terms = [&](ThreadPart& part) {
        sqlite3_stmt* t = terms_.get();
        sqlite3_reset(t);
        if (sqlite3_bind_value(t, 1, sqlite3_column_value(s, 1)) != SQLITE_OK || sqlite3_step(t) != SQLITE_ROW)
            counted = false;
        else
            part.add(sqlite3_column_int64(t, 0), sqlite3_column_int64(t, 1));
        sqlite3_reset(t);
        sqlite3_clear_bindings(t);
    };
    ThreadPart* last = nullptr;
    std::string last_id;
    for (uint64_t rows = 0;; ++rows) {
        if (stop && rows % 256 == 0 && stop->load(std::memory_order_relaxed)) return false;
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        // A thread is asked for by its id as text: an id stored otherwise (a
        // blob, or null) never equals it.
        sqlite3_value* const id_value = sqlite3_column_value(s, 0);
        if (sqlite3_value_type(id_value) != SQLITE_TEXT) continue;
        const std::string_view id = text_of(id_value);
        if (!last || id != last_id) {
            last_id.assign(id);
            last = &out[last_id];
        }
        // An item that is not text fails the thread's read: it adds nothing
        // to the scan (and is counted by SQL, before anything converts it).
        sqlite3_value* const item_value = sqlite3_column_value(s, 1);
        if (sqlite3_value_type(item_value) != SQLITE_TEXT) {
            if (counted) sql_terms(*last);
            last->whole = false;
            continue;
        }
        const std::string_view item = text_of(item_value);
        if (!counted && !query) continue;
        simdjson::dom::element root;
        const bool parsed = !parser_.parse(item.data(), item.size()).get(root);
        const TypeMembers type = parsed ? type_members(root) : TypeMembers{};
        if (check_ && last->whole) {
            int64_t ordinal = 0;
            std::string_view item_id;
            if (parsed && row_reads(s, ordinal, item_id)) last->follow(ordinal, item_id);
            else last->whole = false;
        }
        if (counted) {
            if (std::optional<int64_t> term = parsed ? message_term(type, item) : std::nullopt)
                last->add(*term, static_cast<int64_t>(item.size()));
            else
                sql_terms(*last);
        }
        // A user text comes only from an item the reader takes as a user
        // message: by its type, read as the reader reads it. Command output and
        // the assistant's texts are most of the bytes, and a common word in
        // them would send the thread to a full read for nothing. An item the
        // parser cannot read is looked at all the same.
        if (query && (!parsed || cj::as_str(type.last) == std::optional<std::string_view>("userMessage"))) {
            if (!last->scan) last->scan = std::make_unique<RawScan>(*query);
            last->scan->add_bytes(item);
        }
    }
}

// Threads are asked for by `thread_id = ?`, while the pass groups rows by the
// bytes of their id: the same only for ids stored as UTF-8 text in a text
// column compared byte by byte (as Codex makes it).
bool ids_compare_as_bytes(sqlite3* db) { return text_compares_as_bytes(db, "thread_items", "thread_id"); }

// Rowid ranges per CPU that a pass reads: small enough that the threads the
// walk keeps busy at first still find ranges left when they come free.
constexpr std::size_t kRangesPerCpu = 8;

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
    // Taken before the rows are read: a write during the read leaves another.
    const DbState before = db_state(*db_path);
    int64_t lo = 0, hi = 0;
    std::string turn;
    {
        auto db = open_codex_db(*db_path);
        if (!db || !ids_compare_as_bytes(db->get())) return std::nullopt;
        // Without the columns that read_until reads, no thread reads.
        if (auto cols = table_columns(db->get(), "thread_items");
            query && cols && cols->contains("created_at_ms") && cols->contains("item_id") &&
            cols->contains("rollout_ordinal"))
            turn = cols->contains("turn_id") ? "turn_id" : "NULL";
        // Each bound alone is one step down the table; asked for together
        // they would be found by reading every row.
        Stmt bounds = prepare(db->get(),
                              "SELECT (SELECT min(rowid) FROM thread_items), (SELECT max(rowid) FROM thread_items)");
        if (!bounds || sqlite3_step(bounds.get()) != SQLITE_ROW) return std::nullopt;
        if (sqlite3_column_type(bounds.get(), 0) == SQLITE_NULL) return HistoryPass{PaginatedCountTable{}, {}, std::nullopt};
        lo = sqlite3_column_int64(bounds.get(), 0);
        hi = sqlite3_column_int64(bounds.get(), 1);
        if (hi < lo) return std::nullopt;
    }
    if (ranges == 0) ranges = kRangesPerCpu * std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const auto bounds = split_rowids(lo, hi, ranges);

    std::vector<Parts> parts(bounds.size());
    std::unique_ptr<bool[]> range_counted(new bool[bounds.size()]);
    std::fill_n(range_counted.get(), bounds.size(), true);
    std::atomic<bool> ok{true};
    // Lanes on the pool, each taking the next range left until none is, on
    // one connection of its own: a lane that starts late, once the walk's
    // readers are done, still finds work, or none and opens nothing.
    // Isolated: while it waits, the calling thread takes none of the pool's
    // other work (the walk's readers run until the walk ends).
    const std::size_t lanes =
        std::min<std::size_t>(bounds.size(), static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    std::atomic<std::size_t> next{0};
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, lanes, 1),
            [&](const tbb::blocked_range<std::size_t>& some) {
                for (std::size_t lane = some.begin(); lane != some.end(); ++lane) {
                    std::unique_ptr<RangeReader> reader;
                    for (std::size_t k; ok.load(std::memory_order_relaxed) &&
                                        (k = next.fetch_add(1, std::memory_order_relaxed)) < bounds.size();) {
                        if (!reader) reader = RangeReader::open(*db_path, turn);
                        if (!reader || !reader->read(range_counted[k], bounds[k].first, bounds[k].second, query,
                                                     stop, parts[k]))
                            ok = false;
                    }
                }
            },
            tbb::simple_partitioner());
    });
    if (!ok || (stop && stop->load())) return std::nullopt;
    // A row that SQL cannot count (JSON it will not read) leaves the counting
    // to the list; the bytes can still be looked at.
    bool counted = std::all_of(range_counted.get(), range_counted.get() + bounds.size(), [](bool c) { return c; });
    HistoryPass pass;
    pass.db = *db_path;
    if (before.db && db_state(*db_path) == before) pass.steady = before;

    Parts merged = std::move(parts.front());
    for (std::size_t k = 1; k < parts.size(); ++k) {
        for (auto& [id, part] : parts[k]) {
            auto [it, fresh] = merged.try_emplace(id);
            ThreadPart& into = it->second;
            if (fresh) into = std::move(part);
            else into.join(part);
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
        if (!turn.empty() && pass.steady) {
            pass.whole.emplace().state = before;
            for (const std::string& id : pass.can_hold)
                if (merged.at(id).whole) pass.whole->ids.insert(id);
        }
    }
    return pass;
}

std::shared_ptr<const PaginatedCountTable> remembered_history_counts(const fs::path& codex_home) {
    static BoundedCache<DbState, std::shared_ptr<const PaginatedCountTable>> cache;
    const std::optional<fs::path> db_path = find_latest_db(codex_home, kThreadHistoryDbPrefix);
    if (!db_path) return nullptr;
    // Taken before the read: a write during it leaves states that miss.
    const DbState before = db_state(*db_path);
    std::string key = path_cache_key(*db_path);
    if (before.db)
        if (auto hit = cache.get(key, before)) return *hit;
    std::optional<HistoryPass> pass = read_history_pass(codex_home, nullptr);
    if (!pass || !pass->counts) return nullptr;
    auto counts = std::make_shared<const PaginatedCountTable>(std::move(*pass->counts));
    // Kept only when the pass read the database whose states were taken.
    if (before.db && find_latest_db(codex_home, kThreadHistoryDbPrefix) == db_path)
        cache.put(std::move(key), before, counts);
    return counts;
}

namespace {

KeptFileBlobs& kept_counts_store() {
    static KeptFileBlobs s("codex-history-counts-v1.bin", uint64_t{64} << 20, uint64_t{64} << 20);
    return s;
}

// A kept value: the "-wal" file's presence and state, the caller's guard
// (as a text), then the number of threads and each thread's id (a text) and
// counts (see put_kept_word).
std::string value_head(const std::optional<FileState>& wal, std::string_view guard) {
    std::string out;
    put_kept_state(out, wal);
    put_kept_text(out, guard);
    return out;
}

}  // namespace

std::shared_ptr<const PaginatedCountTable> kept_history_counts(const fs::path& codex_home, std::string_view guard) {
    const std::optional<fs::path> db_path = find_latest_db(codex_home, kThreadHistoryDbPrefix);
    if (!db_path) return nullptr;
    const DbState now = db_state(*db_path);
    if (!now.db) return nullptr;
    const std::optional<std::string> value = kept_counts_store().find(path_cache_key(*db_path), *now.db);
    const std::string head = value_head(now.wal, guard);
    if (!value || !std::string_view(*value).starts_with(head)) return nullptr;
    KeptWords words(std::string_view(*value).substr(head.size()));
    auto table = std::make_shared<PaginatedCountTable>();
    const uint64_t threads = words.word();
    if (threads > words.rest().size() / 24) return nullptr;
    table->reserve(threads);
    for (uint64_t i = 0; i < threads && words.ok(); ++i) {
        std::string id = words.text();
        PaginatedCounts counts;
        counts.message_count = words.word();
        counts.byte_count = words.word();
        table->insert_or_assign(std::move(id), counts);
    }
    if (!words.ok() || !words.rest().empty()) return nullptr;
    return table;
}

void keep_history_counts(const HistoryPass& pass, std::string_view guard) {
    if (!pass.counts || !pass.steady || !pass.steady->db) return;
    std::string value = value_head(pass.steady->wal, guard);
    put_kept_word(value, pass.counts->size());
    for (const auto& [id, counts] : *pass.counts) {
        put_kept_text(value, id);
        put_kept_word(value, counts.message_count);
        put_kept_word(value, counts.byte_count);
    }
    kept_counts_store().put(path_cache_key(pass.db), *pass.steady->db, std::move(value));
}

void save_kept_history_counts() { kept_counts_store().save(); }

void reload_kept_history_counts() { kept_counts_store().reload(); }

}  // namespace tallow
