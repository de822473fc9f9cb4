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

}  // namespace tallow
