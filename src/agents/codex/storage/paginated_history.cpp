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
    return PaginatedCounts{static_cast<uint64_t>(std::max<int64_t>(*messages, 0)),
                           static_cast<uint64_t>(std::max<int64_t>(*bytes, 0))};
}

Result<std::vector<Msg>> read_paginated_history(const fs::path& codex_home, std::string_view thread_id,
                                                const Result<std::vector<CodexThreadRow>>* state_rows) {
    if (auto valid = parse_codex_locator(std::string(kCodexLocatorPrefix) + std::string(thread_id)); !valid)
        return std::unexpected(valid.error());
    return PaginatedHistoryReader(codex_home).read(thread_id, state_rows);
}

PaginatedHistoryReader::PaginatedHistoryReader(const fs::path& codex_home) : home_(codex_home), ready_(open()) {}

Status PaginatedHistoryReader::open() {
    auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    std::optional<fs::path> db_path = find_latest_db(home_, kThreadHistoryDbPrefix);
    if (!db_path) return fail("Codex paginated history database not found");
    std::error_code ec;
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
    auto cols = table_columns(db->get(), "thread_items");
    if (cols) turn_column_ = cols->contains("turn_id") ? "turn_id" : "NULL";
    else turn_column_ = std::unexpected(cols.error());
    idle_.push_back(std::move(*db));
    return {};
}

Result<CodexDb> PaginatedHistoryReader::borrow() const {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            CodexDb db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    // Every connection is lent: one more, as a read alone would open it.
    return open_codex_db(canonical_db_);
}

void PaginatedHistoryReader::give_back(CodexDb db) const {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
}

Result<std::vector<Msg>> PaginatedHistoryReader::read(std::string_view thread_id,
                                                      const Result<std::vector<CodexThreadRow>>* state_rows) const {
    return read_until(thread_id, state_rows, nullptr);
}

Result<std::vector<Msg>> PaginatedHistoryReader::read_until(std::string_view thread_id,
                                                            const Result<std::vector<CodexThreadRow>>* state_rows,
                                                            const LastMessage& last) const {
    if (auto valid = parse_codex_locator(std::string(kCodexLocatorPrefix) + std::string(thread_id)); !valid)
        return std::unexpected(valid.error());
    if (!ready_) return std::unexpected(ready_.error());
    if (!threads_.contains(std::string(thread_id)))
        return std::unexpected(std::string("Codex paginated history not found for this session"));

    Result<std::vector<CodexThreadRow>> read_rows;
    if (!state_rows) read_rows = read_state_threads(home_);
    const Result<std::vector<CodexThreadRow>>& rows = state_rows ? *state_rows : read_rows;
    if (!rows) return std::unexpected(rows.error());
    std::optional<std::string> model;
    auto row = std::find_if(rows->begin(), rows->end(), [&](const CodexThreadRow& r) { return r.id == thread_id; });
    if (row != rows->end()) model = row->model;

    if (!turn_column_) return std::unexpected(turn_column_.error());
    auto borrowed = borrow();
    if (!borrowed) return std::unexpected(borrowed.error());
    CodexDb db = std::move(*borrowed);
    struct Return {
        const PaginatedHistoryReader& reader;
        CodexDb& db;
        ~Return() { reader.give_back(std::move(db)); }
    } give_back_when_done{*this, db};
    auto stmt = Statement::prepare(db.get(), "SELECT item_json, created_at_ms, " + *turn_column_ +
                                                  ", item_id, rollout_ordinal FROM thread_items WHERE thread_id = ?1 "
                                                  "ORDER BY rollout_ordinal, item_id");
    if (!stmt) return std::unexpected("Cannot read Codex paginated history: " + stmt.error());
    if (auto bound = stmt->bind_text(1, thread_id); !bound) return std::unexpected(bound.error());

    simdjson::dom::parser parser;
    std::vector<Msg> messages;
    bool building = true;
    for (;;) {
        Result<bool> more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item_json = stmt->text_view(0);
        if (!item_json) return std::unexpected(item_json.error());
        auto created = stmt->integer(1);
        if (!created) return std::unexpected(created.error());
        auto turn_id = stmt->optional_text_view(2);
        if (!turn_id) return std::unexpected(turn_id.error());
        auto item_id = stmt->text_view(3);
        if (!item_id) return std::unexpected(item_id.error());
        auto ordinal = stmt->integer(4);
        if (!ordinal) return std::unexpected(ordinal.error());

        simdjson::dom::element item;
        if (auto error = parser.parse(item_json->data(), item_json->size()).get(item))
            return std::unexpected("Invalid Codex history item: " + std::string(simdjson::error_message(error)));
        // Past the last message wanted, an item only has to read as above.
        if (!building) continue;
        std::optional<Msg> msg = projection_item_message(item);
        if (!msg) continue;
        std::optional<std::string_view> own_id = cj::str(item, "id");
        if (own_id && !own_id->empty()) msg->uuid = std::string(*own_id);
        else if (!item_id->empty()) msg->uuid = std::string(*item_id);
        else msg->uuid.reset();
        std::optional<std::string> turn = *turn_id ? std::optional<std::string>(**turn_id) : std::nullopt;
        msg->sourceLocator =
            CodexProjectionLocator{locator_path_, std::string(thread_id), turn, std::string(*item_id), *ordinal};
        msg->turnId = std::move(turn);
        msg->phase = std::nullopt;
        if (std::optional<std::string_view> phase = cj::str(item, "phase")) msg->phase = normalize_phase(*phase);
        msg->timestamp = format_utc_millis(*created);
        if (msg->role == "assistant") msg->model = model;
        msg->msgId.clear();
        messages.push_back(std::move(*msg));
        if (last && last(messages.back(), messages.size() - 1)) building = false;
    }
    return messages;
}

}  // namespace tallow
