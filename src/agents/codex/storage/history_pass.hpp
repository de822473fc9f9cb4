// One read of the whole paginated history when a search starts, in place of a
// counting query per listed thread and a full read per searched thread: every
// thread's list counts, and whether a thread's items can hold the search's
// query at all, judged from their bytes as the rollout files are. The rows are
// split into many rowid ranges, which lanes side by side, each on its own
// read-only connection, take one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agents/codex/storage/paginated_history.hpp"
#include "agents/model/raw_query_scan.hpp"

namespace tallow {

// Counts of every thread that has items, as paginated_summary_counts gives
// them; a thread without items counts nothing.
using PaginatedCountTable = std::unordered_map<std::string, PaginatedCounts>;

struct HistoryPass {
    // None when some row could not be counted (the list then counts each
    // thread on its own and reports the failure there).
    std::optional<PaginatedCountTable> counts;
    // The threads some of whose items' bytes can hold the query, or hold the
    // start of an edit the reader makes to prompt text (with a query only).
    std::unordered_set<std::string> can_hold;
    // Those of them that the pass found whole (with a query only, and when
    // the database kept its state throughout the pass).
    std::optional<WholeThreads> whole;
    // The database read and the state it kept throughout the read; none
    // when it changed while read (the counts are then of no one state).
    std::filesystem::path db;
    std::optional<DbState> steady;
};

// Reads the newest paginated history of the home. `query`: the search's query,
// or null for the counts alone. `ranges`: how many rowid ranges to split the
// rows into (0: eight per CPU, of at most 8 CPUs). `stop`, when given and set,
// ends the read early (a search that no longer needs it). None without a
// database, when its rows could not be read, or when stopped.
std::optional<HistoryPass> read_history_pass(const std::filesystem::path& codex_home, const RawQuery* query,
                                             std::size_t ranges = 0, const std::atomic<bool>* stop = nullptr);

// read_history_pass's counts without a query, remembered while the newest
// database and its "-wal" keep their states: every statistics run asks for all
// threads' counts again, mostly of a history that has not changed. Null when
// the pass gives no counts (the rows are then counted one by one).
std::shared_ptr<const PaginatedCountTable> remembered_history_counts(const std::filesystem::path& codex_home);

// The counts of a pass kept in the data folder for the newest database of the
// home as it is now, it and its "-wal" each in the state the pass read them in,
// and under `guard` (what else the caller's use of them depends on): a new
// process answers the list's counts of an unchanged history from them rather
// than reading every row again. Null when none are kept for that state.
std::shared_ptr<const PaginatedCountTable> kept_history_counts(const std::filesystem::path& codex_home,
                                                               std::string_view guard);
// Keeps the counts of `pass` under `guard` for the next process, when the pass
// read the database in one state throughout; save_kept_history_counts writes
// them.
void keep_history_counts(const HistoryPass& pass, std::string_view guard);
void save_kept_history_counts();
// Forgets what was kept; the data folder is read again on next use. For tests.
void reload_kept_history_counts();

}  // namespace tallow
