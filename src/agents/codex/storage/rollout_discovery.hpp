// Finding Codex rollout files: the walk of the live ("sessions") and archived
// ("archived_sessions") trees of the Codex home, the reading order of a thread's
// rollout files, and the files that make up the thread of a given session path.
//
// A `CodexHomeSnapshot` walks the trees once and answers every later question of
// the same request (a listing, a search, a statistics run) from that walk, with
// the same answers the one-off functions give.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <deque>
#include <functional>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/items/session_meta.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "util/bounded_cache.hpp"  // FileState

namespace tallow {

// The last activity of a rollout as the reader finds it: none found, or its
// time in Unix milliseconds.
struct KeptActivity {
    bool found = false;
    uint64_t ms = 0;
    bool operator==(const KeptActivity&) const = default;
};

struct RolloutEntry {
    // As walked below the home; a compressed one as resolved. Kept as text: a
    // path object splits itself into parts, a block for each, for every one
    // of the thousands of files a search walks.
    std::string path;
    CodexSessionMeta meta;
    int64_t modified_ms = 0;     // 0 before 1970
    uint64_t size = 0;
    // The last activity the data folder keeps for the file in the state
    // walked, when the walk took it with the meta: a listing asks for every
    // file's, and finding each file again for it was half that step's time.
    std::optional<KeptActivity> kept_activity;
    // The file as listed; what the walk carried beside it does not count.
    bool operator==(const RolloutEntry& o) const {
        return path == o.path && meta == o.meta && modified_ms == o.modified_ms && size == o.size;
    }
};

// Whether a folder entry's name is that of a rollout: extension ".jsonl" (a
// name that is only ".jsonl" has none), or ending in ".jsonl.zst".
bool is_rollout_file_name(std::string_view name);

// The live and the archived tree of the home, as joined (they need not exist).
std::vector<std::filesystem::path> rollout_trees(const std::filesystem::path& codex_home);

// Every rollout file of both trees in path order (with a filter, only those of
// that thread id). Never fails: whatever cannot be read is left out.
std::vector<RolloutEntry> scan_rollout_files(const std::filesystem::path& codex_home,
                                             const std::optional<std::string>& thread_filter = std::nullopt);

// The meta's start time, else the start time in a "rollout-%Y-%m-%dT%H-%M-%S…"
// file name (UTC), else none.
std::optional<int64_t> rollout_sort_time(const RolloutEntry& entry);

// The last component of a path held as text (what path::filename gives).
std::string_view path_text_file_name(std::string_view path);

// Reading order of a thread's files: sort time (none first), file name bytes,
// then full path (component by component).
std::weak_ordering rollout_order(const RolloutEntry& a, const RolloutEntry& b);
void sort_rollout_entries(std::vector<RolloutEntry>& entries);
void sort_rollout_entries(std::vector<const RolloutEntry*>& entries);

// The ordered rollout files of the session's thread. A valid "codex://" identity
// gives none; failures: the locator error, the system's text when the home
// cannot be canonicalised, "Codex rollout is outside the history root".
Result<std::vector<std::filesystem::path>> thread_rollout_files(const std::filesystem::path& codex_home,
                                                                std::string_view session);

// "Codex storage: " followed by the error's own text.
std::string codex_storage_error(std::string_view text);

// Sees, during a walk, each rollout file that the walk reads from start to
// end, as read_rollout_runs hands it on (of a file whose reading is decided
// early, perhaps only a head and, of a plain file, a tail). Files are read side by side on the
// data-parallel pool, one Reading each; a large plain file is read in
// consecutive parts side by side, one Reading each, joined in file order. A
// Reading must not wait on other work of the pool.
class RolloutContentVisitor {
public:
    class Reading {
    public:
        virtual ~Reading() = default;
        virtual void run(std::string& buffer, std::string_view lines, bool last) = 0;
        // Takes in what a Reading (of this visitor) of the part of the file
        // right after this one's saw.
        virtual void join(Reading& later) = 0;
        // The file was read to its end and is listed as `entry`, stamped from
        // the open file.
        virtual void finish(const RolloutEntry& entry) = 0;
        // Whether what the reading wants of the bytes it has not seen yet
        // is only the last activity: the walk of a plain file may then leave
        // its middle unread, up to its last 64 KiB (and the line they start
        // in), a part that does not end the file may go unread to its end,
        // and a compressed file is decoded no further.
        virtual bool decided() const { return false; }
        // The bytes [from, to) of the file, line starts, were left unread
        // after the runs seen so far.
        virtual void skipped(uint64_t, uint64_t) {}
        // Told before the first run when the data folder holds the listing
        // facts of the file in the state it was opened in (its summary and
        // last activity): the reading need not learn them.
        virtual void facts_kept() {}
        // Whether a decided reading still wants a plain file's tail (its last
        // run); else the rest of the file goes unread.
        virtual bool wants_tail() const { return true; }
    };
    virtual ~RolloutContentVisitor() = default;
    virtual std::unique_ptr<Reading> start() const = 0;
    // Whether its readings can be decided before their file's end.
    virtual bool decides_early() const { return false; }
    // Whether the visitor has what a reading of the file `path`, opened with
    // the status `st` and its listing facts kept, would give it: the walk then
    // lists the file from its status alone, and no reading of it starts.
    virtual bool answered_unread(std::string_view path, const struct stat& st) const {
        (void)path;
        (void)st;
        return false;
    }
};

// Size and last-write time (nanoseconds) of a file as the walk saw it.
struct FileTimes {
    uint64_t size = 0;
    uint64_t modified_ns = 0;
};
// The size and time of a file (links followed); none when it cannot be looked
// at. `regular`, when given, tells whether it is a regular file.
std::optional<FileTimes> file_times(const std::filesystem::path& path, bool* regular = nullptr);

// The ids of the threads that the newest paginated-history database holds;
// none when there is no such database; its error text when it cannot be read.
Result<std::unordered_set<std::string>> read_paginated_thread_ids(const std::filesystem::path& codex_home);

// One walk of a Codex home, shared by the steps of one request. The state rows
// are read on first use. Safe to share between threads.
class CodexHomeSnapshot {
public:
    explicit CodexHomeSnapshot(std::filesystem::path codex_home);
    // With a visitor, the walk reads each rollout file once, start to end,
    // takes its stamp and meta from that read and shows it to the visitor;
    // the state rows and the paginated history's thread ids are then read
    // beside the walk.
    // `beside`, when given, runs beside the walk too.
    CodexHomeSnapshot(std::filesystem::path codex_home, const RolloutContentVisitor* visitor,
                      const std::function<void()>& beside = {});
    CodexHomeSnapshot(const CodexHomeSnapshot&) = delete;
    CodexHomeSnapshot& operator=(const CodexHomeSnapshot&) = delete;

    const std::filesystem::path& home() const { return home_; }
    // All rollout entries, in path order.
    const std::vector<RolloutEntry>& rollouts() const { return rollouts_; }
    // The entries of one thread id, in path order.
    std::vector<RolloutEntry> thread_entries(const std::string& thread_id) const;
    // read_state_threads of the home, read once (a search's walk takes
    // kept_state_threads).
    const Result<std::vector<CodexThreadRow>>& state_threads() const;
    // state_threads() by thread id (of rows with the same id, the last), built
    // once with them; empty when they could not be read.
    const std::unordered_map<std::string_view, const CodexThreadRow*>& state_threads_by_id() const;
    // The thread ids of rollouts() in the order of their first file, each with
    // its files' places in rollouts(); the files without an id go under "".
    using ThreadFiles = std::vector<std::pair<std::string_view, const std::vector<std::size_t>*>>;
    const ThreadFiles& threads_in_order() const { return threads_in_order_; }
    // read_paginated_thread_ids of the home, read once.
    const Result<std::unordered_set<std::string>>& paginated_thread_ids() const;

    // thread_rollout_files answered from this snapshot.
    Result<std::vector<std::filesystem::path>> thread_rollout_files(std::string_view session) const;
    // The entry of a walked file (named as walked) that is its thread's only
    // file: then thread_rollout_files of it gives that file's path alone.
    const RolloutEntry* sole_rollout(std::string_view session) const;

    // The size and time of a rollout file that the walk read whole, or
    // answered unread by its status.
    std::optional<FileTimes> read_times(const std::filesystem::path& path) const;
    // The state of a rollout file (named as walked) that the walk answered
    // unread by its status, as that status gave it; none for the others.
    std::optional<FileState> unread_state(std::string_view path) const;
    // Whether the walk found a rollout file named `path`.
    bool walked(std::string_view path) const { return index_by_path_.contains(path); }

    // find_latest_db of the home, looked up once per prefix: a search takes a
    // session's change stamp several times, each naming both databases.
    std::optional<std::filesystem::path> latest_db(std::string_view prefix) const;
    // What a look at a newest database found when latest_db first named it:
    // the sizes and times of the database and of its "-wal" (none where
    // missing), and whether the "-wal" is a regular file. A search's stamps
    // take these rather than looking again for every session: the search
    // reads the databases as they were once already (its state rows, its
    // history pass), and a stamp taken before a read still makes any change
    // after it count at the next look.
    struct DbLook {
        std::optional<FileTimes> db, wal;
        bool wal_regular = false;
    };
    std::optional<DbLook> db_look(std::string_view prefix) const;

private:
    std::filesystem::path home_;
    Result<std::filesystem::path> canonical_home_;
    std::vector<RolloutEntry> rollouts_;
    // Per entry of rollouts_: its canonical path as the walk found it, and its
    // size and time when the walk read it whole (or answered it unread).
    std::vector<std::string> canonical_;
    std::vector<std::optional<FileTimes>> read_times_;
    std::vector<std::optional<FileState>> unread_states_;  // per entry, see unread_state
    // Keyed by texts of rollouts_, which never moves once built (a snapshot is
    // neither copied nor moved).
    std::unordered_map<std::string_view, std::size_t> index_by_path_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_thread_;
    ThreadFiles threads_in_order_;
    std::vector<const std::vector<std::size_t>*> thread_of_;  // per entry: its thread's files in by_thread_
    mutable std::once_flag rows_once_, paginated_once_;
    mutable Result<std::vector<CodexThreadRow>> rows_;
    // A search's snapshot takes the rows kept in the data folder.
    bool kept_rows_ = false;
    mutable std::unordered_map<std::string_view, const CodexThreadRow*> rows_by_id_;
    mutable Result<std::unordered_set<std::string>> paginated_;
    mutable std::mutex dbs_mu_;
    struct LatestDb {
        std::string prefix;
        std::optional<std::filesystem::path> path;
        DbLook look;
    };
    mutable std::deque<LatestDb> dbs_;
    const LatestDb& latest(std::string_view prefix) const;
    // A search's walk keeps its lists of names until the snapshot goes:
    // freeing them while the search goes on held up the threads that allocate
    // beside the freeing.
    std::shared_ptr<const void> walk_lists_;
};

}  // namespace tallow
