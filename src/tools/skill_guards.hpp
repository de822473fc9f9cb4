// The Skill side of the path guards: which store folders a workspace allows,
// and the checks that a store, a store entry and an installed Skill are what
// they claim, with no symbolic link on the way. They only read the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/guards.hpp"

namespace tallow {

inline constexpr std::string_view kStoreOutsideError = "Skill store is outside this workspace and its configured agents";
inline constexpr std::string_view kInvalidSkillDirName = "Invalid Skill directory name";

// Each agent's Skill stores for the workspace (Claude Code, then Codex), then
// the home's ".agents/skills", ".skills-manager/skills" and ".cc-switch/skills".
// A list that cannot be made (no home folder) is left out.
std::vector<std::filesystem::path> tool_scope_roots(const ToolScope& scope);

// The store must equal one of the roots, and pass the path check without a
// link at its end.
std::expected<void, std::string> check_store_in_scope(const std::filesystem::path& store,
                                                      const std::vector<std::filesystem::path>& roots);

// Not empty, no leading ".", neither "/" nor "\", no control character.
std::expected<void, std::string> check_skill_dir_name(std::string_view name);

// A well-named entry directly inside an allowed store.
std::expected<void, std::string> check_store_path(const std::filesystem::path& path,
                                                  const std::vector<std::filesystem::path>& roots, bool allow_final_link);

// A real Skill folder (not a link) holding a regular SKILL.md, in an allowed store.
std::expected<void, std::string> check_installed_skill(const std::filesystem::path& path,
                                                       const std::vector<std::filesystem::path>& roots);

// Where one link points, normalised lexically, when that lands directly
// inside an allowed store; none otherwise.
std::optional<std::filesystem::path> resolve_link_hop(const std::filesystem::path& link,
                                                      const std::vector<std::filesystem::path>& roots);

}  // namespace tallow
