/*
 * Reads Codex threads out of the newest paginated history database of a home: which threads it
 * holds, how many messages and bytes each has, and the messages themselves. A
 * PaginatedHistoryReader opens and checks the database once, when constructed, and keeps the
 * outcome, so a failed opening is reported by each later read. Reads are const and borrow a
 * connection from a pool guarded by a mutex, so no two reads at once share a connection or its
 * statements. A read first tries the rows in the order they are stored, and sorts them by ordinal
 * and item id only when that attempt cannot vouch for its answer.
 */
#include "agents/codex/storage/paginated_history.hpp"

#include <algorithm>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/storage/history_items.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "util/utc_text.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

// A home without such a database is a success holding nothing, while one that cannot be opened is
// an error, so callers can tell the two apart.
Result<std::optional<CodexDb>> open_thread_history_db(const fs::path& codex_home) {
    std::optional<fs::path> path = find_latest_db(codex_home, kThreadHistoryDbPrefix);
    if (!path) return std::optional<CodexDb>();
    auto db = open_codex_db(*path);
    if (!db) return std::unexpected(db.error());
    return std::optional<CodexDb>(std::move(*db));
}

Result<std::unordered_set<std::string>> paginated_thread_ids(sqlite3* db) {
    auto cols = table_columns(db, "thread_history_projection_state");
    if (!cols) return std::unexpected(cols.error());
    // Without the projection table's thread_id column the ids come from the items, where a thread
    // has a row per item, hence the DISTINCT.
    const char* sql = cols->contains("thread_id") ? "SELECT thread_id FROM thread_history_projection_state"
                                                   : "SELECT DISTINCT thread_id FROM thread_items";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected("Unsupported Codex history schema: " + stmt.error());
    std::unordered_set<std::string> ids;
    if (auto done = stmt->collect_texts(0, ids); !done) return std::unexpected(done.error());
    return ids;
}

Result<PaginatedCounts> paginated_summary_counts(sqlite3* db, std::string_view thread_id) {
    auto fail = [](const std::string& message) {
        return std::unexpected("Cannot read Codex history summary: " + message);
    };
    // SUM over no rows is NULL, so COALESCE makes a thread without items count 0 and 0. The IN
    // test gives 1 or 0 per row, which SUM turns into a count. The cast to BLOB makes length count
    // bytes rather than characters: "é" adds 2, not 1.
    auto stmt = Statement::prepare(
        db,
        "SELECT COALESCE(SUM(json_extract(item_json, '$.type') IN ('userMessage','agentMessage')), 0), "
        "COALESCE(SUM(length(CAST(item_json AS BLOB))), 0) FROM thread_items WHERE thread_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, thread_id); !bound) return fail(bound.error());
    Result<bool> row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("no summary row");
    auto messages = stmt->integer(0);
    if (!messages) return fail(messages.error());
    auto bytes = stmt->integer(1);
    if (!bytes) return fail(bytes.error());
    // Clamped before the cast, since a negative number would turn into a huge unsigned one.
    return PaginatedCounts{static_cast<uint64_t>(std::max<int64_t>(*messages, 0)),
                           static_cast<uint64_t>(std::max<int64_t>(*bytes, 0))};
}

Result<std::vector<Msg>> read_paginated_history(const fs::path& codex_home, std::string_view thread_id,
                                                const Result<std::vector<CodexThreadRow>>* state_rows) {
    // Checked here although read_until checks it too: a malformed id is then refused before a
    // reader opens the database and loads its thread ids.
    if (auto valid = parse_codex_locator(std::string(kCodexLocatorPrefix) + std::string(thread_id)); !valid)
        return std::unexpected(valid.error());
    return PaginatedHistoryReader(codex_home).read(thread_id, state_rows);
}

// try_emplace keeps the first row of a repeated id, the same one a search from the front of `rows`
// finds. The values point into `rows`, which must outlive the table and not be changed meanwhile.
FirstStateRows first_state_rows(const std::vector<CodexThreadRow>& rows) {
    FirstStateRows by_id;
    by_id.reserve(rows.size());
    for (const CodexThreadRow& r : rows) by_id.try_emplace(r.id, &r);
    return by_id;
}

// The log is looked at too, because in WAL mode a commit goes to "-wal" and can leave the main
// file untouched until a checkpoint.
DbState db_state(const fs::path& db) {
    return {file_state(db.native()), file_state(db.native() + "-wal")};
}

// A state without the database's own never vouches, as two unknown states would otherwise compare
// equal. The files' status is taken anew on each call, and only once the id is known to be among
// the whole threads.
bool WholeThreads::vouch_for(std::string_view id, const fs::path& db) const {
    return state.db && ids.contains(std::string(id)) && db_state(db) == state;
}

struct PaginatedHistoryReader::Connection {
    // Has to stay the first member: members are destroyed in reverse order, so the statements go
    // before their connection.
    CodexDb db;
    // Prepared on first use; dropped before the connection closes.
    std::optional<Statement> in_place, in_order;
};

// open() fills other members while ready_ is being initialised, so those, and home_ which it
// reads, must be declared before ready_.
PaginatedHistoryReader::PaginatedHistoryReader(const fs::path& codex_home) : home_(codex_home), ready_(open()) {}

// Defined here, where Connection is a complete type, as destroying the pooled connections needs.
PaginatedHistoryReader::~PaginatedHistoryReader() = default;

Status PaginatedHistoryReader::open() {
    auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    std::optional<fs::path> db_path = find_latest_db(home_, kThreadHistoryDbPrefix);
    if (!db_path) return fail("Codex paginated history database not found");
    std::error_code ec;
    // Both paths are resolved before they are compared, so that a symlink in the home that leads
    // to a database elsewhere is refused.
    canonical_db_ = fs::canonical(*db_path, ec);
    if (ec) return fail(os_error_text(ec));
    fs::path canonical_home = fs::canonical(home_, ec);
    if (ec) return fail(os_error_text(ec));
    if (!is_path_inside(canonical_home, canonical_db_)) return fail("Codex history database is outside its root");
    auto db = open_codex_db(canonical_db_);
    if (!db) return fail(db.error());
    locator_path_ = utf8_lossy(canonical_db_.native());
    auto threads = paginated_thread_ids(db->get());
    if (!threads) return fail(threads.error());
    threads_ = std::move(*threads);
    // With no turn_id column the literal NULL takes its place in the SELECT, so the columns after
    // it keep their numbers. A failure to list the columns does not fail the opening; it is kept
    // and returned by read_until.
    auto cols = table_columns(db->get(), "thread_items");
    if (cols) turn_column_ = cols->contains("turn_id") ? "turn_id" : "NULL";
    else turn_column_ = std::unexpected(cols.error());
    // Rows are taken where they lie only when "rowid" names the row's own
    // number, and item ids order as their bytes do.
    in_place_ = cols && !cols->contains("rowid") && text_compares_as_bytes(db->get(), "thread_items", "item_id");
    idle_.push_back(std::make_unique<Connection>(Connection{std::move(*db), std::nullopt, std::nullopt}));
    return {};
}

// The most recently returned connection is lent first. The lock covers the pool alone, so opening
// a further connection holds up no other read.
Result<PaginatedHistoryReader::Lent> PaginatedHistoryReader::borrow() const {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            Lent connection = std::move(idle_.back());
            idle_.pop_back();
            return connection;
        }
    }
    // Every connection is lent: one more, as a read alone would open it.
    auto db = open_codex_db(canonical_db_);
    if (!db) return std::unexpected(db.error());
    return std::make_unique<Connection>(Connection{std::move(*db), std::nullopt, std::nullopt});
}

// Nothing is closed here: the pool grows to the most connections lent at once and keeps them, with
// their prepared statements, until the reader goes.
void PaginatedHistoryReader::give_back(Lent connection) const {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(connection));
}

Result<std::vector<Msg>> PaginatedHistoryReader::read(std::string_view thread_id,
                                                      const Result<std::vector<CodexThreadRow>>* state_rows) const {
    return read_until(thread_id, state_rows, nullptr);
}

// `last` is shown each finished message with its index, and the message it answers true for is the
// final one returned. Rows after it are still stepped and parsed, so that a broken one fails this
// read as it would a full read, unless `whole` vouches for the thread. `by_id` only speeds up
// finding the thread's state row and should be built from the same rows.
Result<std::vector<Msg>> PaginatedHistoryReader::read_until(std::string_view thread_id,
                                                            const Result<std::vector<CodexThreadRow>>* state_rows,
                                                            const LastMessage& last,
                                                            const FirstStateRows* by_id,
                                                            const WholeThreads* whole) const {
    if (auto valid = parse_codex_locator(std::string(kCodexLocatorPrefix) + std::string(thread_id)); !valid)
        return std::unexpected(valid.error());
    if (!ready_) return std::unexpected(ready_.error());
    // The ids are those present when the reader was constructed; a thread added later needs a new
    // reader.
    if (!threads_.contains(std::string(thread_id)))
        return std::unexpected(std::string("Codex paginated history not found for this session"));

    Result<std::vector<CodexThreadRow>> read_rows;
    // Unreadable state rows fail the whole read, though only the thread's model is taken from
    // them; a thread merely absent from them is read without a model.
    if (!state_rows) read_rows = read_state_threads(home_);
    const Result<std::vector<CodexThreadRow>>& rows = state_rows ? *state_rows : read_rows;
    if (!rows) return std::unexpected(rows.error());
    std::optional<std::string> model;
    if (by_id) {
        if (auto row = by_id->find(thread_id); row != by_id->end()) model = row->second->model;
    } else if (auto row = std::find_if(rows->begin(), rows->end(), [&](const CodexThreadRow& r) { return r.id == thread_id; });
               row != rows->end()) {
        model = row->model;
    }

    if (!turn_column_) return std::unexpected(turn_column_.error());
    auto borrowed = borrow();
    if (!borrowed) return std::unexpected(borrowed.error());
    Connection& connection = **borrowed;
    // Runs on every way out below. The statements are reset before the connection goes back, since
    // another thread may borrow it at once, and a statement left mid-row would keep its read open.
    struct Return {
        const PaginatedHistoryReader& reader;
        Lent& connection;
        ~Return() {
            for (auto* stmt : {&connection->in_place, &connection->in_order})
                if (*stmt) (*stmt)->reset();
            reader.give_back(std::move(connection));
        }
    } give_back_when_done{*this, *borrowed};
    const std::string columns = "SELECT item_json, created_at_ms, " + *turn_column_ + ", item_id, rollout_ordinal ";

    simdjson::dom::parser parser;
    std::vector<Msg> messages;
    // One pass of a statement's rows. `in_place`: rows in the order they are
    // stored, which is read's order only when each comes after the one before
    // it; none when that pass cannot tell read's answer.
    auto pass = [&](Statement& stmt, bool in_place) -> std::optional<Result<std::vector<Msg>>> {
        using Answer = std::optional<Result<std::vector<Msg>>>;
        // read's own failures are answered by read's own order.
        auto fail = [&](std::string error) { return in_place ? Answer() : Answer(std::unexpected(std::move(error))); };
        // Both passes fill the same vector, and an abandoned one may have left messages in it.
        // `last` may likewise have been called already, and then sees the messages again from
        // index 0.
        messages.clear();
        if (auto bound = stmt.bind_text(1, thread_id); !bound) return fail(bound.error());
        bool building = true;
        std::string last_item_id;
        int64_t last_ordinal = 0;
        uint64_t count = 0;
        for (;; ++count) {
            Result<bool> more = stmt.step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto item_json = stmt.text_view(0);
            if (!item_json) return fail(item_json.error());
            auto created = stmt.integer(1);
            if (!created) return fail(created.error());
            auto turn_id = stmt.optional_text_view(2);
            if (!turn_id) return fail(turn_id.error());
            auto item_id = stmt.text_view(3);
            if (!item_id) return fail(item_id.error());
            auto ordinal = stmt.integer(4);
            if (!ordinal) return fail(ordinal.error());
            if (in_place) {
                // Stored order counts only while (ordinal, item id) strictly rises: (5, a), (5,
                // b), (6, a) goes on, while (5, b), (5, a) gives up and leaves the thread to the
                // sorted statement. An equal pair gives up too.
                if (count > 0 && (*ordinal < last_ordinal || (*ordinal == last_ordinal && *item_id <= last_item_id)))
                    return Answer();
                last_ordinal = *ordinal;
                // Copied, because the view of the column ends with the next step.
                last_item_id.assign(*item_id);
            }

            simdjson::dom::element item;
            if (auto error = parser.parse(item_json->data(), item_json->size()).get(item))
                return fail("Invalid Codex history item: " + std::string(simdjson::error_message(error)));
            // Past the last message wanted, an item only has to read as above.
            if (!building) continue;
            std::optional<Msg> msg = projection_item_message(item);
            if (!msg) continue;
            std::optional<std::string_view> own_id = cj::str(item, "id");
            // The id inside the item wins over the row's item_id; an empty text counts as no id in
            // either place.
            if (own_id && !own_id->empty()) msg->uuid = std::string(*own_id);
            else if (!item_id->empty()) msg->uuid = std::string(*item_id);
            else msg->uuid.reset();
            std::optional<std::string> turn = *turn_id ? std::optional<std::string>(**turn_id) : std::nullopt;
            msg->sourceLocator =
                CodexProjectionLocator{locator_path_, std::string(thread_id), turn, std::string(*item_id), *ordinal};
            // Moved only now that the locator above has taken its copy.
            msg->turnId = std::move(turn);
            msg->phase = std::nullopt;
            if (std::optional<std::string_view> phase = cj::str(item, "phase")) msg->phase = normalize_phase(*phase);
            msg->timestamp = format_utc_millis(*created);
            if (msg->role == "assistant") msg->model = model;
            msg->msgId.clear();
            messages.push_back(std::move(*msg));
            if (last && last(messages.back(), messages.size() - 1)) {
                building = false;
                // The rows still to come are the thread's rows after this one
                // in the table. This statement's snapshot was taken after the
                // read that found them whole began, and the database has not
                // changed since that read began: they would all read.
                if (in_place && whole && whole->vouch_for(thread_id, canonical_db_)) return Answer(std::move(messages));
            }
        }
        // No row: none there, or rows spread too far to be read in place.
        if (in_place && count == 0) return Answer();
        return Answer(std::move(messages));
    };

    // A thread's rows mostly lie together, in read's order, where Codex wrote
    // them one after another: read in place, they are found without a lookup
    // per row from the index and without sorting them. The range of row
    // numbers is taken from the index in the same statement, and left empty
    // when it holds many rows of other threads.
    if (in_place_) {
        // For a thread of 100 rows the limit is 2 * 100 + 256 = 456: a span of 455 is read, while
        // one of 456 makes the upper bound NULL, which matches no row, and the pass then gives no
        // answer. Should preparing fail, nothing is reported and the sorted statement serves the
        // read.
        if (!connection.in_place)
            if (auto stmt = Statement::prepare(
                    connection.db.get(),
                    columns + "FROM thread_items NOT INDEXED WHERE thread_id = ?1 AND rowid BETWEEN "
                              "(SELECT min(rowid) FROM thread_items WHERE thread_id = ?1) AND "
                              "(SELECT CASE WHEN max(rowid) - min(rowid) < 2 * count(*) + 256 THEN max(rowid) END "
                              "FROM thread_items WHERE thread_id = ?1)"))
                connection.in_place.emplace(std::move(*stmt));
        if (connection.in_place) {
            std::optional<Result<std::vector<Msg>>> answer = pass(*connection.in_place, true);
            // Ends the read an abandoned pass left halfway, before the sorted statement starts on
            // the same connection.
            connection.in_place->reset();
            if (answer) return std::move(*answer);
        }
    }
    if (!connection.in_order) {
        auto stmt = Statement::prepare(connection.db.get(),
                                       columns + "FROM thread_items WHERE thread_id = ?1 ORDER BY rollout_ordinal, item_id");
        if (!stmt) return std::unexpected("Cannot read Codex paginated history: " + stmt.error());
        connection.in_order.emplace(std::move(*stmt));
    }
    // Dereferenced unchecked: the empty answers in `pass` are given only when `in_place` is true,
    // so here it holds either messages or an error.
    return std::move(*pass(*connection.in_order, false));
}

}  // namespace tallow
