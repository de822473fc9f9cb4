// The guards every tool function passes before it reads or changes anything:
// the workspace of a command, the managed-path check (absolute, no "." or "..",
// no symbolic link on the way) and the bounded read of one regular file. They
// only read the disk, hold no state and take no lock.
//
// Paths are POSIX: absolute means a leading "/", components are split on "/"
// only and compared byte for byte; a link is a symbolic link (lstat).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// The workspace of one command: none, or the very text the interface sent
// (not canonicalised, not trimmed) once it passed resolve_tool_scope.
struct ToolScope {
    std::optional<std::filesystem::path> project;
};

inline constexpr std::string_view kNotManagedPathError = "Expected an absolute path within the selected tool scope";
inline constexpr std::string_view kWorkspaceGoneError = "The selected workspace is no longer available";
inline constexpr std::string_view kUnknownWorkspaceError = "Select a discovered Codex or Claude Code workspace first";
inline constexpr std::string_view kLinkOutsideError = "Symbolic link is outside the managed path boundary: ";
inline constexpr std::string_view kNotRegularError = "Expected a regular file at ";
inline constexpr std::string_view kTooLargeError = "File exceeds the tool management size limit: ";

// Absent or empty: no workspace. Otherwise the cwd must pass the path check,
// be an existing folder, and equal (component by component) the folder of an
// existing project of Claude Code or of Codex, tried in that order.
std::expected<ToolScope, std::string> resolve_tool_scope(const std::optional<std::string>& cwd);

// Component-wise equality: empty and "." components do not count, every other
// component is compared byte for byte.
bool same_managed_path(std::string_view a, std::string_view b);

// The path is absolute with no "." or ".." component, and no prefix of it is a
// symbolic link (its last component may be one when `allow_final_link`). The
// first prefix that does not exist ends the check with success.
std::expected<void, std::string> check_managed_path(const std::filesystem::path& path, bool allow_final_link);

// The bytes of a regular file of at most `limit` bytes; none when nothing is
// at the path. Links, folders, FIFOs and the like are refused unopened.
std::expected<std::optional<std::string>, std::string> read_managed_file(const std::filesystem::path& path, uint64_t limit);

// "Cannot read {path}: {system error}".
std::string cannot_read_error(const std::filesystem::path& path, int err);

}  // namespace tallow
