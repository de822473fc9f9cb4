// The Claude Code projects root and its project list: one row per project
// folder that holds a session file, with the project's path taken from the
// working folder its sessions record, the session count, the newest change and
// the split of a worktree folder's name into its main project and worktree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/adapter.hpp"
#include "util/bounded_cache.hpp"  // FileState

namespace tallow {

// (CLAUDE_CONFIG_DIR or home/.claude)/projects, as formed (links not resolved,
// existence not tested); fails only when the home folder cannot be found.
Result<std::filesystem::path> claude_projects_dir();

// The folder name Claude Code gives a working folder: leading "/" removed,
// "/", ":" and "\" turned into "-", and a leading "-" unless the path starts
// with a drive letter ("/home/me/app" gives "-home-me-app").
std::string encode_project_dir_name(std::string_view path);

// Every project folder with at least one session file, newest first (stable on
// equal times). A missing root gives an empty list; any other failure to list
// it "Failed to read project directory: {}".
Result<std::vector<ProjectSummary>> list_claude_projects();

// Within a search (a ClaudeSearchBatch is current), the list above leaves
// displayPath and exists unresolved; this resolves them for one of its rows.
// None for a row that is complete already or outside a search.
std::optional<ProjectSummary> complete_claude_project_row(const ProjectSummary& row);

// The parent of a path text the way path components see it (repeated and
// trailing separators do not count); none for "/" and for an empty text.
std::optional<std::string> lexical_parent(std::string_view path);

// A file's modification time in milliseconds since 1970 (links followed); none
// when it cannot be read or lies before 1970.
std::optional<uint64_t> file_modified_ms(const std::filesystem::path& path);

// A session file of a project folder: an entry whose extension is exactly
// "jsonl" and which, judged without following links, is not a symbolic link.
struct SessionFileEntry {
    std::string path;
    std::optional<uint64_t> modified;  // links followed; none when unreadable
    uint64_t size = 0;                 // links followed; 0 when unreadable
    std::optional<FileState> state;    // links followed; none when unreadable
};

// The session files directly in `folder`, in listing order (times read
// relative to the open folder, so a large folder costs one path walk). Fails
// only when the folder cannot be listed.
std::expected<std::vector<SessionFileEntry>, std::error_code> list_session_files(const std::filesystem::path& folder);

}  // namespace tallow
