// The files that make up a Codex session, for the live watcher, and the change
// stamp that the usage cache and the search compare: a rollout session is its
// thread's rollout files; a "codex://" session (or one whose rollouts are gone)
// is the newest state and paginated-history databases with their "-wal"
// companions. Neither operation fails; unreadable paths just give fewer files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "agents/codex/storage/rollout_discovery.hpp"

namespace tallow {

std::vector<std::filesystem::path> session_storage_files(const std::filesystem::path& codex_home,
                                                         std::string_view session);
std::vector<std::filesystem::path> session_storage_files(const CodexHomeSnapshot& snapshot, std::string_view session);

// The folders whose trees decide which storage files a session has: for a
// rollout session named by its own plain file, whose first line names its
// thread, the two rollout trees. A file created, removed or renamed in them can
// change the thread's files; an append to a file already there cannot (a
// rollout's first line is written once). Empty for any other session, whose
// list also hangs on the databases: it is then listed afresh each time.
std::vector<std::filesystem::path> session_storage_trees(const std::filesystem::path& codex_home,
                                                         std::string_view session);

// Whether a file created in those trees is written far enough for the walk to
// list it as it stays: a rollout whose first line is whole, any other file, or
// one that is gone again.
bool storage_file_settled(const std::filesystem::path& created);

// SipHash-1-3 (keys 0) over the storage files, the session path itself (unless a
// "codex://" identity) and each newest database's "-wal" companion and the
// database, each path with its size and last-write time when readable. Only
// equality with an earlier stamp of the same session means anything. From a
// snapshot, the newest databases are those it found first.
uint64_t storage_change_stamp(const std::filesystem::path& codex_home, std::string_view session);
uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session);
// The same, and whether the stamp came from what the snapshot looked at alone
// (a file of its walk, or a thread kept only in the databases, with no file
// looked at afresh): such a stamp stays the same for the snapshot's life.
uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session, bool& settled);

}  // namespace tallow
