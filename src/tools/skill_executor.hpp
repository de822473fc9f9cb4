// The change executor: the only code that changes the Skill stores. It runs an
// approved plan's operations in order, keeps a journal of what can be undone,
// and on the first failure undoes it newest first (folder deletions, which run
// last, are never undone) and answers one text saying what happened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/skill_plan.hpp"

namespace tallow {

// `ops` already ordered by order_plan_ops; the conflicts pass through.
std::expected<ChangePlan, std::string> apply_plan(const std::vector<PlanOp>& ops,
                                                  const std::vector<AdoptConflict>& conflicts);

// A same-volume rename that never replaces anything at `to`.
std::expected<void, std::string> move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Move the folder aside, link its place to `target`, delete the backup last.
std::vector<PlanOp> replace_with_link_ops(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace tallow
