// The folders the program finds: the home folder, its own data folder, each
// agent's history root, and paths typed by the user. No state, no caching: the
// environment is read afresh on every call and nothing on disk is touched.
//
// An environment variable counts only when it is set and not empty, and is then
// used exactly as it stands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

inline constexpr std::string_view kNoHomeError = "无法定位用户主目录";
inline constexpr std::string_view kUnsupportedAgentError = "Lumen1 supports Codex and Claude Code history only";

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// The user's own profile folder, ignoring TALLOWMERE_TEST_HOME: $HOME, else the
// password database entry of the current user.
std::optional<std::string> profile_dir();

// TALLOWMERE_TEST_HOME, else $HOME, else the password database entry of the
// current user; with none of them, kNoHomeError.
std::expected<std::filesystem::path, std::string> home_dir();

// TALLOWMERE_DATA_DIR as it stands, else ($XDG_DATA_HOME or home/.local/share)
// joined with "dev.tallowmere.desktop".
std::expected<std::filesystem::path, std::string> app_data_dir();

// "claude": (CLAUDE_CONFIG_DIR or home/.claude)/projects; "codex": codex_home();
// any other name (compared exactly): kUnsupportedAgentError, before anything
// else is looked at.
std::expected<std::filesystem::path, std::string> agent_history_root(std::string_view agent);

// CODEX_HOME, else home/.codex.
std::expected<std::filesystem::path, std::string> codex_home();

// `base` joined with a relative text appended as written (forward slashes
// included), with exactly one separator between the two.
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view rel);

// Appends home joined with each relative text to `paths`, in order. Fails (and
// appends nothing) only when the home folder cannot be found.
std::expected<void, std::string> extend_home_joined(std::vector<std::filesystem::path>& paths,
                                                    const std::vector<std::string>& rel);

// A folder path typed by the user, trimmed of Unicode white space: "~/rest"
// is home joined with rest; an absolute POSIX path is taken as it is (not
// canonicalised, need not exist); anything else gives nothing.
std::optional<std::filesystem::path> resolve_user_path(std::string_view text);

// Removes a Windows extended-length prefix ("\\?\UNC\" → "\\", "\\?\X:" → "X:")
// from the path's text; any other path comes back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Paths equal component by component: repeated separators and inner "."
// components do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a path text names an image pasted from the clipboard: a file name
// beginning with "clipboard-" or "pi-clipboard-", or a folder "clipboard" on the
// way (ASCII case ignored).
bool is_clipboard_image_path(std::string_view text);

}  // namespace tallow
