// Codex's paginated history: the newest "thread_history_N.sqlite", one row per
// thread item. Tells which threads it holds, counts a thread's messages and
// bytes for the session list, and reads a thread's items in order into
// messages that point back to their rows ("codexProjection" locators).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/state_db.hpp"

namespace tallow {

// A connection to the newest paginated-history database; none without one.
Result<std::optional<CodexDb>> open_thread_history_db(const std::filesystem::path& codex_home);

// The threads the database holds: those of `thread_history_projection_state`
// when it has a `thread_id` column, else the distinct ids of `thread_items`.
Result<std::unordered_set<std::string>> paginated_thread_ids(sqlite3* db);

struct PaginatedCounts {
    uint64_t message_count = 0;  // "userMessage" and "agentMessage" items
    uint64_t byte_count = 0;     // bytes of every item's JSON text
    bool operator==(const PaginatedCounts&) const = default;
};
Result<PaginatedCounts> paginated_summary_counts(sqlite3* db, std::string_view thread_id);

// The thread's messages in (rollout_ordinal, item_id) order, msgId left empty.
// `state_rows`, when given, are the home's state-database threads already read
// (a request that reads many threads reads them once).
Result<std::vector<Msg>> read_paginated_history(const std::filesystem::path& codex_home, std::string_view thread_id,
                                                const Result<std::vector<CodexThreadRow>>* state_rows = nullptr);

}  // namespace tallow
