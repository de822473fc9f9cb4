// Codex's thread metadata: the rows of the `threads` table of the newest state
// database, read with whatever columns this Codex version has, the lookup of
// one thread by locator or rollout path, and the child threads a thread spawned.
// Every call opens its own read-only connection and reads afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace tallow {

struct CodexThreadRow {
    std::string id;
    // As the database holds it: a row's path is seldom looked at, and a path
    // object splits itself into parts (blocks for each) for thousands of rows.
    std::string rollout_path;
    std::string cwd;
    std::string title;                        // empty when the column is absent
    int64_t created_ms = 0;                   // created_at_ms, else created_at * 1000
    int64_t updated_ms = 0;                   // likewise; never negative
    bool archived = false;
    std::string source;                       // empty when the column is absent
    std::optional<std::string> thread_source;
    std::optional<std::string> model;
    bool operator==(const CodexThreadRow&) const = default;
};

// Every row of the newest state database in database order; empty without one.
// Failures: "Cannot read Codex database …", "Unsupported Codex state schema: …",
// or the database's message for a row that does not map.
Result<std::vector<CodexThreadRow>> read_state_threads(const std::filesystem::path& codex_home);
// The same, kept in the data folder by the state of the newest state database
// and of its "-wal": a search in a new process takes the rows of an unchanged
// database from there rather than reading them all again. Rows are kept only
// when both files kept their states throughout the read;
// save_kept_state_threads writes them.
Result<std::vector<CodexThreadRow>> kept_state_threads(const std::filesystem::path& codex_home);
void save_kept_state_threads();
// Forgets what was kept; the data folder is read again on next use. For tests.
void reload_kept_state_threads();

// The first row of `rows` that belongs to the session: by thread id for a
// "codex://" locator (whose error is returned), by rollout path (as a path), or
// by rollout path + ".zst" (as text).
Result<std::optional<CodexThreadRow>> find_thread_in(const std::vector<CodexThreadRow>& rows,
                                                     std::string_view session);
// The same over read_state_threads of the home.
Result<std::optional<CodexThreadRow>> find_state_thread(const std::filesystem::path& codex_home,
                                                        std::string_view session);

// Ids recorded in `thread_spawn_edges` as spawned by `parent_id`; empty without a
// database or without both columns.
Result<std::set<std::string>> child_thread_ids(const std::filesystem::path& codex_home, std::string_view parent_id);

}  // namespace tallow
