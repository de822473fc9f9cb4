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

// SipHash-1-3 (keys 0) over the storage files, the session path itself (unless a
// "codex://" identity) and each newest database's "-wal" companion and the
// database, each path with its size and last-write time when readable. Only
// equality with an earlier stamp of the same session means anything.
uint64_t storage_change_stamp(const std::filesystem::path& codex_home, std::string_view session);
uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session);

}  // namespace tallow
