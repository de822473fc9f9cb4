// The Codex session list: one entry per thread, merged from its rollout files
// (live and archived trees), its state-database row and the paginated history;
// internal and archived threads filtered by the caller's flags; each session's
// list row (`SessionSummary`) with its title taken from the title index first;
// and the enumeration of every session that the statistics walk.
//
// Reading a rollout's summary and its last activity belongs to the Codex
// reader; the listing asks for them through `RolloutFacts`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/storage/history_pass.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/codex/storage/title_index.hpp"

struct sqlite3;

namespace tallow {

struct CollectedUsage;

// Listing facts of one rollout file.
struct RolloutSummary {
    std::string prompt_title;                  // title of the first real prompt; empty when none
    std::optional<std::string> recorded_name;  // trimmed name of the last "thread_name_updated"
    uint64_t message_count = 0;
    bool operator==(const RolloutSummary&) const = default;
};

// What the listing needs to know of single rollout files; the Codex reader
// answers (from its per-path caches).
class RolloutFacts {
public:
    virtual ~RolloutFacts() = default;
    virtual RolloutSummary summarize_rollout(const std::string& path, int64_t modified_ms,
                                             uint64_t size) const = 0;
    // The time of the last user or agent message, else the meta's start time,
    // else `modified_ms`.
    virtual int64_t rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t size,
                                            const CodexSessionMeta& meta) const = 0;
    // The same of a walked file, which may carry what the data folder keeps
    // of its activity.
    virtual int64_t entry_last_message_ms(const RolloutEntry& f) const {
        return rollout_last_message_ms(f.path, f.modified_ms, f.size, f.meta);
    }
};

// A thread with rollout files points into the rollouts and state rows it was
// listed from: a snapshot's, which must outlive the entry, else those `held`
// keeps. A search lists thousands of threads, and copies of them were most of
// its listing's time.
struct CodexSessionEntry {
    // What a database-only thread has in place of a rollout file.
    struct Own {
        std::string path;
        CodexSessionMeta meta;
    };
    // The first rollout file in rollout order, or "codex://<id>".
    const std::string& path() const { return own ? own->path : rollout_files.front()->path; }
    // That file's meta, or the one made from the thread's row.
    const CodexSessionMeta& meta() const { return own ? own->meta : rollout_files.front()->meta; }

    std::vector<const RolloutEntry*> rollout_files;  // rollout order; empty for a database-only thread
    const CodexThreadRow* thread_row = nullptr;
    std::shared_ptr<const Own> own;  // a database-only thread's
    std::shared_ptr<const void> held;
    int64_t modified_ms = 0;  // last activity
    uint64_t size = 0;        // sum of the rollout files' sizes
    bool internal = false;
    bool archived = false;
    bool paginated = false;  // the paginated history holds the thread
};

struct CodexStatsSession {
    SessionSummary summary;
    std::string project;  // the meta's cwd
    std::vector<std::filesystem::path> rollout_paths;
    std::vector<std::string> ancestors;  // lineage parent first
    // The usage of the thread, when its one rollout file was read whole for
    // the row: collect_usage_records of that file for the thread.
    std::shared_ptr<CollectedUsage> usage;
};

// Every listed thread, rollout-based entries first, then database-only ones; no
// defined order otherwise (callers sort). Fails with the state or paginated
// database's error text.
Result<std::vector<CodexSessionEntry>> collect_codex_sessions(const std::filesystem::path& codex_home,
                                                              bool include_internal, bool include_archived,
                                                              const RolloutFacts& facts);
Result<std::vector<CodexSessionEntry>> collect_codex_sessions(const CodexHomeSnapshot& snapshot,
                                                              bool include_internal, bool include_archived,
                                                              const RolloutFacts& facts);

// The list row of one entry; `history_db` is the listing's connection to the
// paginated history (null when there is none). `counts`, when given, are the
// paginated history's counts of every thread read beforehand: they stand for
// the database, which is then not asked.
Result<SessionSummary> codex_session_summary(const CodexSessionEntry& entry, const SessionIndex& index,
                                             sqlite3* history_db, const RolloutFacts& facts,
                                             const PaginatedCountTable* counts = nullptr);

// Whether the entry's row is read from its rollout files (which cannot fail),
// not counted in the paginated history.
bool codex_row_from_files(const CodexSessionEntry& entry);

// The row of an entry read from its rollout files before they are looked at:
// its path, time and size only. A search lists its sessions so and builds the
// rows it gets to.
SessionSummary codex_bare_row(const CodexSessionEntry& entry);

// Where the list's paginated counts come from: a connection to count with
// (null when there is no database), or the counts of every thread read
// beforehand.
struct PaginatedCountSource {
    sqlite3* db = nullptr;
    const PaginatedCountTable* table = nullptr;
};

// The list rows of `entries`, in their order; fails with the first row's error
// or that of `counts`, which is asked once, after the rows read from rollout
// files are built (a search's counts may still be on their way).
Result<std::vector<SessionSummary>> codex_session_summaries(const std::vector<const CodexSessionEntry*>& entries,
                                                            const SessionIndex& index, const RolloutFacts& facts,
                                                            const std::function<Result<PaginatedCountSource>()>& counts);

// Every session with summary, project, rollout files and ancestry, ordered by
// fewer ancestors, then later `modified`, then id. `keep_going` is asked before
// each session; a "no" ends the enumeration with what was gathered. With
// `read_usage`, the threads whose one rollout file is read whole for its row
// get their usage from that read.
Result<std::vector<CodexStatsSession>> codex_sessions_for_stats(const std::filesystem::path& codex_home,
                                                                const std::function<bool()>& keep_going,
                                                                const RolloutFacts& facts, bool read_usage = false);

// Lineage ancestors of a thread id (parent first); empty when the chain loops.
std::vector<std::string> thread_ancestors(const std::string& id,
                                          const std::unordered_map<std::string, std::string>& lineage);

}  // namespace tallow
