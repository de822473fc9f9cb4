// The change executor: the only code that changes the Skill stores. It runs an
// approved plan's operations in order, keeps a journal of what can be undone,
// and on the first failure undoes it newest first (folder deletions, which run
// last, are never undone) and answers one text saying what happened.
//
// The plan is also recorded on disk before its first step, with the count of
// steps done, so that a process killed part way leaves something to finish:
// the next change (or start) rolls a recorded plan back when it stopped before
// its deletions, or finishes the deletions when it got that far. A folder is
// deleted by first renaming it to a hidden name beside it, so it leaves the
// store whole, and only then removing the hidden copy.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/skill_plan.hpp"

namespace tallow {

// `ops` already ordered by order_plan_ops; the conflicts pass through.
std::expected<ChangePlan, std::string> apply_plan(const std::vector<PlanOp>& ops,
                                                  const std::vector<AdoptConflict>& conflicts);

// Finishes or rolls back a plan recorded by a change that did not end (the
// process died). Call under the tool-change lock. Nothing recorded: nothing to do.
std::expected<void, std::string> recover_skill_plan();

// Whether a plan is on record: a change is running, or one was cut short.
bool skill_plan_recorded();

// Tests only: called after each step is carried out (`recorded` false) and
// again once its completion is on disk (`recorded` true).
void set_skill_step_hook(std::function<void(size_t step, bool recorded)> hook);

// A same-volume rename that never replaces anything at `to`.
std::expected<void, std::string> move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Move the folder aside, link its place to `target`, delete the backup last.
std::vector<PlanOp> replace_with_link_ops(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace tallow
