// Whether a path the interface sends is a persisted session history of an agent,
// inside that agent's history root, and whether a project key is one project
// folder inside it. Shared by the commands and by every agent reader that is
// handed a history path. Pure decisions: nothing is changed or kept.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/batch_memo.hpp"

namespace tallow {

// Success when `path` is a ".jsonl" file (for "codex" also ".jsonl.zst", each
// form falling back to the other when missing, or a "codex://" identity) whose
// canonical path lies inside the agent's canonical history root. The caller goes
// on with the path as it gave it. Texts, first failing step first: the history
// root's own error, "Invalid Codex history identity", "Invalid history path",
// "Only persisted session history can be read", "Cannot read session: …",
// "History directory unavailable: …", "Session is outside this agent's history root".
std::expected<void, std::string> validate_history_path(std::string_view agent, std::string_view path);

// Why a path has no canonical form: the system's description, and whether
// the path (or a folder on the way) is missing.
struct CanonicalFailure {
    bool not_found = false;
    std::string text;
};

// The canonical folders that validate_history_path resolved, kept for a batch
// of checks over one history (a search checks every file it reads, each a
// walk of the same folders, one system call per component). Only folders are
// kept: each file is still looked at itself, so that a file that is a link,
// or is missing, is resolved as if nothing were kept.
using CanonicalFolders = BatchMemo<std::expected<std::filesystem::path, CanonicalFailure>>;

// Success when the Claude Code project key is one plain name of a folder inside
// the projects root; any key of another supported agent passes unchecked.
std::expected<void, std::string> validate_project_key(std::string_view agent, std::string_view projectKey);

// "codex://" followed by 1 to 128 ASCII letters, digits, "-" or "_".
bool is_codex_identity(std::string_view path);

// Whether `path` lies inside `root`, component by component (no file system
// access: give both canonical). A sibling whose name merely begins with the
// root's last name is not inside.
bool is_path_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// The same for a path held as text: no path object made for it unless it
// holds repeated separators.
bool is_text_path_inside(const std::filesystem::path& root, std::string_view path);

}  // namespace tallow
