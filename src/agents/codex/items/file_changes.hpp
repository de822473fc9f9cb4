// Codex's two shapes of file edits: change objects (one file: path, kind, a
// unified diff or the contents) read into FileChange records, and apply_patch
// texts (Codex's patch language) found in Code Mode cells, listed by path and
// rebuilt from the changes a patch-applied event reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

struct FileChange {
    std::string path;
    std::optional<std::string> kind;            // "add", "update" or "delete"
    std::optional<std::vector<DiffHunk>> diff;  // at least one hunk when present
    std::optional<std::string> text;            // present exactly when diff is absent
};

std::optional<FileChange> file_change_blocks(std::optional<std::string_view> path_hint, cj::Json change);

// The patch text that a Code Mode cell passes to tools.apply_patch: a string
// literal argument, or an identifier bound by const/let/var to one.
std::optional<std::string> apply_patch_from_code(std::string_view code);
// The decoded JSON string literal at the start of the text.
std::optional<std::string> json_string_literal(std::string_view text);
// Paths of the "*** Add/Update/Delete File: " lines, in order.
std::vector<std::string_view> patch_file_paths(std::string_view patch);
// The patch rebuilt from a patch-applied event's changes, in the patch's order.
std::optional<std::string> parse_apply_patch(std::string_view patch, cj::Json changes);
std::optional<std::string> patch_file_section(std::string_view path, cj::Json change);

}  // namespace tallow
