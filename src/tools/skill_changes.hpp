// The six previewed Skill changes. Each is called twice with the same
// arguments: the dry run plans and answers the steps with a one-time ticket;
// the apply plans again under the tool-change lock, proves with the ticket that
// the plan and every touched tree are exactly as previewed, and only then runs
// the executor.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/guards.hpp"
#include "tools/skill_plan.hpp"

namespace tallow {

struct Resolution {
    enum class Kind { keepMain, useExternal, keepBoth } kind = Kind::keepMain;
    std::string value;  // keepBoth's folder name
};

struct AdoptRequest {
    std::string name;
    std::string body;
    std::optional<Resolution> resolution;
};

struct RepairAction {
    bool relink = false;
    std::string value;  // relink's new target
};

struct RepairRequest {
    std::string path;
    RepairAction action;
};

struct PlannedChange {
    std::vector<PlanOp> ops;
    std::vector<AdoptConflict> conflicts;
};

using ChangeResult = std::expected<ChangePlan, std::string>;

// The shared flow from the lock on: plan, order, guard and fingerprint every
// touched path, digest, then issue a ticket or redeem it and apply.
using SkillPlanner = std::function<std::expected<PlannedChange, std::string>()>;
using SkillDigester = std::function<void(DigestDocument&)>;  // writes the identity array
ChangeResult run_skill_change(const std::vector<std::filesystem::path>& roots, const SkillPlanner& plan,
                              const SkillDigester& identity, bool dry_run, const std::optional<std::string>& ticket);

std::expected<void, std::string> check_prepared_path(const std::filesystem::path& path,
                                                     const std::vector<std::filesystem::path>& roots);
std::expected<void, std::string> check_adoptable_body(const std::filesystem::path& path);

ChangeResult unlink_ref(const std::string& path, bool dry_run, const std::optional<std::string>& cwd,
                        const std::optional<std::string>& ticket);
ChangeResult delete_body(const std::string& name, const std::string& body, const std::optional<std::string>& cwd,
                         const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket);
ChangeResult delete_skill(const std::string& name, bool keep_bodies, const std::optional<std::string>& cwd,
                          const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket);
ChangeResult toggle_skill(const std::string& name, const std::string& store, const std::optional<std::string>& body,
                          bool on, bool dry_run, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& ticket);
ChangeResult adopt_skills(const std::vector<AdoptRequest>& items, const std::string& main_store, bool dry_run,
                          const std::optional<std::string>& cwd, const std::optional<std::string>& ticket);
ChangeResult repair_links(const std::vector<RepairRequest>& items, bool dry_run, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& ticket);

// Finishes or undoes a Skill change that a dead process left on record, under
// the tool-change lock (so after any change still running in this or another
// process). Nothing on record costs one stat. Run at start and before Skills
// are listed, so that a kill part way never shows as a lost or half Skill.
std::expected<void, std::string> recover_unfinished_skill_change();

// The adoption planner and its comparison (under the lock).
std::expected<PlannedChange, std::string> plan_adoption(const std::vector<AdoptRequest>& items,
                                                        const std::filesystem::path& main_store);

// Tests only: runs inside every Skill change right after the lock is taken;
// what it throws is an internal fault of the holder.
void set_skill_change_probe(std::function<void()> probe);

}  // namespace tallow
