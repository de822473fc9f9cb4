// The slash commands and Skills Claude Code offers in a project: command files
// ("*.md") under the project's, the user's and each enabled plugin's
// "commands" folders, and Skill folders (holding "SKILL.md") under their
// "skills" folders, in display order. The Skill scan and the name helpers
// serve Codex's listing too. Reads only; nothing here is called by a command
// yet.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace tallow {

// The front matter of a command file or "SKILL.md": the "key: value" lines
// between a first line beginning with "---" and a line that is "---"; a value
// beginning with "|" or ">" takes the indented lines after it, joined.
std::map<std::string, std::string> parse_front_matter(std::string_view text);

// The front matter's "description" when not empty, else the first line of the
// body that is neither blank nor a heading; trimmed and clipped to 200
// characters (followed by "…" when cut). Empty when there is none.
std::string command_description(std::string_view text, const std::map<std::string, std::string>& front);

// The path's last component as text (ill-formed bytes as U+FFFD); none when it
// has none or it is empty.
std::optional<std::string> file_name_string(const std::filesystem::path& path);

// "code-review_tool" → "Code Review Tool": split at "-", "_" and " ", empty
// pieces dropped, each piece's first character upper-cased.
std::string humanize_name(std::string_view name);

// Appends a Skill entry for each sub-folder of `dir` (links followed) holding a
// regular file "SKILL.md", in name order, unless its name (plugin prefix
// included) is taken already; the name is then taken. A folder that cannot be
// listed adds nothing.
void scan_skill_dir(const std::filesystem::path& dir, std::string_view source, const std::optional<std::string>& label,
                    const std::optional<std::string>& plugin, std::vector<CommandEntry>& entries,
                    std::set<std::string>& taken);

// Every command and Skill of the project folder `cwd`: commands before Skills,
// project before user before plugin, then by label and display name. Fails
// only when no home folder can be found.
Result<std::vector<CommandEntry>> claude_list_commands(const std::string& cwd);

}  // namespace tallow
