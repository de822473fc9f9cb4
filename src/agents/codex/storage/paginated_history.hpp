// Codex's paginated history: the newest "thread_history_N.sqlite", one row per
// thread item. Tells which threads it holds, counts a thread's messages and
// bytes for the session list, and reads a thread's items in order into
// messages that point back to their rows ("codexProjection" locators).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "util/bounded_cache.hpp"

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

// The state rows by thread id, the first row of each id (the row a read takes
// the thread's model from): for a request that reads many threads, which would
// otherwise look through every row for each.
using FirstStateRows = std::unordered_map<std::string_view, const CodexThreadRow*>;
FirstStateRows first_state_rows(const std::vector<CodexThreadRow>& rows);

// The states of a database and of its "-wal" (none when there is none): a
// commit changes the one, a checkpoint the other.
struct DbState {
    std::optional<FileState> db, wal;
    bool operator==(const DbState&) const = default;
};
DbState db_state(const std::filesystem::path& db);

// Threads that a read of every row of the database found whole: each of
// their rows reads as read_until reads it (its columns of their types, its
// texts UTF-8, its item JSON that the parser reads), and by row number their
// rows lie in read's order. It holds while the database keeps `state`, the
// one it had throughout that read.
struct WholeThreads {
    DbState state;
    std::unordered_set<std::string> ids;
    // Whether the thread `id` is one of them, of the database at `db` as it
    // still is.
    bool vouch_for(std::string_view id, const std::filesystem::path& db) const;
};

// Reads threads of one home's paginated history as read_paginated_history
// does, with the database found, checked and opened, and the threads it holds
// read, once for all reads: a request that reads many threads makes one. Its
// connections are lent to one reading thread at a time. A failure to find or
// open the database is what every read then answers.
class PaginatedHistoryReader {
public:
    explicit PaginatedHistoryReader(const std::filesystem::path& codex_home);
    ~PaginatedHistoryReader();
    Result<std::vector<Msg>> read(std::string_view thread_id,
                                  const Result<std::vector<CodexThreadRow>>* state_rows = nullptr) const;
    // read's messages up to and including the first that `last` (given each
    // message and its place) accepts, or all of them. The items after it are
    // looked at only as far as read needs them to fail, so that this fails
    // exactly where read does. `last` may be asked again from the first
    // message on (place 0) when the read starts over. `by_id`, when given,
    // is first_state_rows of `state_rows`. Where `whole` vouches for the
    // thread's rows, those after that message are not read when they are
    // read where they lie (as they mostly are): nothing in them can fail.
    using LastMessage = std::function<bool(const Msg&, std::size_t)>;
    Result<std::vector<Msg>> read_until(std::string_view thread_id,
                                        const Result<std::vector<CodexThreadRow>>* state_rows,
                                        const LastMessage& last, const FirstStateRows* by_id = nullptr,
                                        const WholeThreads* whole = nullptr) const;

private:
    // A connection with the statements it has prepared.
    struct Connection;
    using Lent = std::unique_ptr<Connection>;
    Status open();
    Result<Lent> borrow() const;
    void give_back(Lent connection) const;

    std::filesystem::path home_;
    std::filesystem::path canonical_db_;
    std::string locator_path_;
    std::unordered_set<std::string> threads_;
    Result<std::string> turn_column_;  // of thread_items: "turn_id", or NULL when it has none
    // Whether a thread's rows may be read where they lie (see read_until).
    bool in_place_ = false;
    mutable std::mutex mu_;
    mutable std::vector<Lent> idle_;
    Status ready_;  // last: open() fills the members above first
};

}  // namespace tallow
