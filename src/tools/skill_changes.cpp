/*
 * Carries out the Skill changes through one shared flow. Each public change resolves its scope,
 * checks its arguments, and then hands run_skill_change two closures: a planner that reads the
 * disk and lists operations, and an identity writer that describes the request. The planner runs
 * only under the tool-change lock, so what it sees is the state the plan is built on, in the
 * preview and again in the apply. Checks that depend on that state therefore sit in the planner,
 * and those on the arguments and scope come before it. The only state kept here between calls is
 * the probe, guarded by its own mutex.
 */
#include "tools/skill_changes.hpp"

#include <sys/stat.h>

#include <mutex>

#include "tools/change_lock.hpp"
#include "tools/fingerprint.hpp"
#include "tools/preview_tickets.hpp"
#include "tools/skill_executor.hpp"
#include "tools/skill_guards.hpp"
#include "tools/skill_inventory.hpp"
#include "tools/skill_links.hpp"
#include "tools/skill_stores.hpp"
#include "tools/tool_paths.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::mutex probe_mu;
std::function<void()> probe;

// The probe is copied under the mutex and called after it is released, so a slow probe blocks no
// one who sets a new one, and a probe may replace itself without a deadlock.
void run_probe() {
    std::function<void()> p;
    {
        std::lock_guard lock(probe_mu);
        p = probe;
    }
    if (p) p();
}

// stat follows links, so a dangling link does not resolve. Callers that must notice one ask
// is_link as well.
bool resolves(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Where a store entry leads: a link's chain end, an entry that is no link itself.
std::optional<fs::path> chain_end(const fs::path& p) {
    return follow_link_chain(p).target;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct Scope {
    ToolScope scope;
    std::vector<fs::path> roots;
};

std::expected<Scope, std::string> scope_of(const std::optional<std::string>& cwd) {
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    return Scope{*scope, tool_scope_roots(*scope)};
}

// The pointer leads into inv and is valid only as long as that scan lives, which is why the
// planners keep the scan in a local.
const SkillHealth* skill_named(const SkillScan& inv, const std::string& name) {
    for (const auto& s : inv.skills)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

void set_skill_change_probe(std::function<void()> p) {
    std::lock_guard lock(probe_mu);
    probe = std::move(p);
}

// The scope check is made on the parent, since the entry itself may be a link or may not exist
// yet.
std::expected<void, std::string> check_prepared_path(const fs::path& path, const std::vector<fs::path>& roots) {
    // Refuses a path without a store above it or an entry name at its end: "pdf" has no parent,
    // "/store/" has no file name, and "/" is its own parent.
    if (!path.has_parent_path() || !path.has_filename() || path.parent_path() == path)
        return fail("Invalid prepared Skill path");
    if (auto ok = check_store_in_scope(path.parent_path(), roots); !ok) return ok;
    return check_managed_path(path, true);
}

// Accepts only a real directory. stat follows links, so a link to a directory would pass the last
// test; the link test has to be made separately. A dangling link already fails at stat and is
// reported as missing.
std::expected<void, std::string> check_adoptable_body(const fs::path& path) {
    const std::string shown = path_text(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("No such directory: " + shown);
    if (is_link(path)) return fail(shown + " is a link, not real content — nothing to adopt");
    if (is_managed_copy(path)) return fail(shown + " is a managed copy, not real content — nothing to adopt");
    if (!S_ISDIR(st.st_mode)) return fail("Not a directory: " + shown);
    return {};
}

std::expected<void, std::string> recover_unfinished_skill_change() {
    if (!skill_plan_recorded()) return {};
    return tool_change_lock().run(ToolChangeKind::skill, [] { return recover_skill_plan(); });
}

// Preview and apply share every line up to the digest, which is what makes their digests
// comparable. An error on the way returns before apply_plan is reached.
ChangeResult run_skill_change(const std::vector<fs::path>& roots, const SkillPlanner& plan,
                              const SkillDigester& identity, bool dry_run, const std::optional<std::string>& ticket) {
    return tool_change_lock().run(ToolChangeKind::skill, [&]() -> ChangeResult {
        // A change cut short by a dead process is finished or undone before
        // anything is planned on top of it.
        if (auto ok = recover_skill_plan(); !ok) return std::unexpected(ok.error());
        run_probe();
        auto planned = plan();
        if (!planned) return std::unexpected(planned.error());
        // Ordered before the steps are derived, so the preview and the digest show the operations
        // in the order in which apply_plan receives them.
        const std::vector<PlanOp> ops = order_plan_ops(std::move(planned->ops));
        std::vector<PlanStep> steps;
        steps.reserve(ops.size());
        for (const auto& op : ops) steps.push_back(step_for_op(op));

        std::map<std::string, std::string> fingerprints;
        // Keeps one fingerprint per path. Several steps often name the same path, such as an
        // unlink followed by a link in a repair, and its tree is then read once.
        auto fingerprint = [&](const fs::path& p) -> std::expected<void, std::string> {
            if (fingerprints.contains(p.native())) return {};
            auto fp = fingerprint_tree(p);
            if (!fp) return std::unexpected(fp.error());
            fingerprints.emplace(p.native(), std::move(*fp));
            return {};
        };
        for (const auto& step : steps) {
            // ensureDir names a store, so the path itself must be in scope. Other steps name an
            // entry inside a store, so its parent is checked.
            auto guarded = step.kind == "ensureDir" ? check_store_in_scope(step.path, roots)
                                                    : check_prepared_path(step.path, roots);
            if (!guarded) return std::unexpected(guarded.error());
            if (auto ok = fingerprint(step.path); !ok) return std::unexpected(ok.error());
            // The target of an unlink only notes where the entry leads. The step does not change
            // that place, so it is neither guarded nor fingerprinted.
            if (step.kind != "unlink" && step.target) {
                if (auto ok = check_prepared_path(*step.target, roots); !ok) return std::unexpected(ok.error());
                if (auto ok = fingerprint(*step.target); !ok) return std::unexpected(ok.error());
            }
        }
        // Must come before the dry-run branch, which moves the steps and conflicts away. Conflicts
        // are part of the digest, so a conflict that appears or changes between the two runs
        // alters it too.
        auto digest = skill_plan_digest(
            identity, roots, steps, [&](DigestDocument& d) { write_conflicts(d, planned->conflicts); }, fingerprints);
        if (!digest) return std::unexpected(digest.error());

        if (dry_run) {
            ChangePlan out;
            out.dryRun = true;
            out.steps = std::move(steps);
            out.conflicts = std::move(planned->conflicts);
            // A ticket is given only when there is something to do and nothing is left to decide.
            // With three adoptions and one open conflict, the preview shows the steps of the other
            // two but carries no ticket.
            if (!out.steps.empty() && out.conflicts.empty()) {
                auto t = issue_preview_ticket(*digest);
                if (!t) return std::unexpected(t.error());
                out.ticket = std::move(*t);
            }
            return out;
        }
        if (auto ok = redeem_preview_ticket(ticket, *digest); !ok) return std::unexpected(ok.error());
        return apply_plan(ops, planned->conflicts);
    });
}

// Removes one store entry that is a link or a managed copy. Real content is refused, and what a
// link leads to stays untouched.
ChangeResult unlink_ref(const std::string& path_arg, bool dry_run, const std::optional<std::string>& cwd,
                        const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    const fs::path path(path_arg);
    if (auto ok = check_store_path(path, sc->roots, true); !ok) return std::unexpected(ok.error());
    auto planner = [&]() -> std::expected<PlannedChange, std::string> {
        // Records where the entry leads at planning time, so the operation carries it along. It
        // stays empty for a link that leads nowhere.
        std::optional<fs::path> expected;
        if (is_link(path)) {
            expected = chain_end(path);
        } else if (auto original = is_managed_copy(path)) {
            expected = *original;
        } else {
            return fail(path_arg + " is not a link — refusing to remove real content");
        }
        return PlannedChange{{PlanOp::unlink(path, expected)}, {}};
    };
    auto identity = [&](DigestDocument& d) {
        // The leading word keeps different kinds of change apart, even where their arguments are
        // the same.
        d.json().begin_array().string("unlink");
        d.text(path_arg);
        d.json().end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

// Deletes one body of a Skill together with the entries that lead to it. Entries leading to
// another body of the same Skill are left alone.
ChangeResult delete_body(const std::string& name, const std::string& body_arg, const std::optional<std::string>& cwd,
                         const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    if (auto ok = check_extra_stores(sc->scope, extra); !ok) return std::unexpected(ok.error());
    if (auto ok = check_skill_dir_name(name); !ok) return std::unexpected(ok.error());
    const fs::path body(body_arg);
    if (auto ok = check_installed_skill(body, sc->roots); !ok) return std::unexpected(ok.error());
    auto planner = [&]() -> std::expected<PlannedChange, std::string> {
        // Scanned inside the planner, so preview and apply each work from the Skills as they are
        // at that moment.
        const SkillScan inv = skill_inventory(sc->scope);
        const SkillHealth* skill = skill_named(inv, name);
        if (!skill) return fail("No such skill: " + name);
        // The body must belong to the named Skill. Being an installed Skill in scope, as checked
        // above, is not enough to have it deleted under this name.
        bool known = false;
        for (const auto& b : skill->bodies) known = known || same_skill_path(fs::path(b.path), body);
        if (!known) return fail(body_arg + " is not content of " + name + " — refusing to delete it");
        PlannedChange out;
        for (const auto& ref : skill->refs) {
            const fs::path p(ref.path);
            std::optional<fs::path> t;
            if (is_link(p)) t = chain_end(p);
            else t = is_managed_copy(p);
            // These entries are unlinked along with the body, since they would otherwise be left
            // pointing at nothing. An entry that is neither link nor managed copy has no target
            // and is passed over.
            if (t && same_skill_path(*t, body)) out.ops.push_back(PlanOp::unlink(p, t));
        }
        out.ops.push_back(PlanOp::delete_dir(body));
        return out;
    };
    auto identity = [&](DigestDocument& d) {
        d.json().begin_array().string("deleteBody");
        d.text(name).text(body_arg);
        d.json().end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

// Removes every entry of a Skill and, unless keep_bodies is set, its bodies too.
ChangeResult delete_skill(const std::string& name, bool keep_bodies, const std::optional<std::string>& cwd,
                          const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    if (auto ok = check_extra_stores(sc->scope, extra); !ok) return std::unexpected(ok.error());
    if (auto ok = check_skill_dir_name(name); !ok) return std::unexpected(ok.error());
    auto planner = [&]() -> std::expected<PlannedChange, std::string> {
        const SkillScan inv = skill_inventory(sc->scope);
        const SkillHealth* skill = skill_named(inv, name);
        if (!skill) return fail("No such skill: " + name);
        PlannedChange out;
        for (const auto& ref : skill->refs) {
            const fs::path p(ref.path);
            if (is_link(p)) {
                out.ops.push_back(PlanOp::unlink(p, chain_end(p)));
            } else if (auto original = is_managed_copy(p)) {
                out.ops.push_back(PlanOp::unlink(p, original));
            } else {
                // An entry can be the real folder itself. It gets no unlink: it goes with the
                // bodies below, or stays when they are kept. Real content not listed as a body
                // stops the whole change.
                bool known = false;
                for (const auto& b : skill->bodies) known = known || same_skill_path(p, fs::path(b.path));
                if (!known) return fail(ref.path + " is neither a link nor known content — refusing to touch it");
            }
        }
        if (!keep_bodies)
            for (const auto& b : skill->bodies) out.ops.push_back(PlanOp::delete_dir(fs::path(b.path)));
        return out;
    };
    auto identity = [&](DigestDocument& d) {
        d.json().begin_array().string("delete");
        d.text(name);
        // Part of the identity, so a preview that kept the bodies has a different digest from one
        // that deletes them.
        d.json().boolean(keep_bodies).end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

// Turning on links the store's entry to the body; turning off removes that entry. A Skill already
// in the wanted state gives an empty plan, and so a preview without a ticket.
ChangeResult toggle_skill(const std::string& name, const std::string& store_arg, const std::optional<std::string>& body_arg,
                          bool on, bool dry_run, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    if (auto ok = check_skill_dir_name(name); !ok) return std::unexpected(ok.error());
    const fs::path store(store_arg);
    if (auto ok = check_store_in_scope(store, sc->roots); !ok) return std::unexpected(ok.error());
    // The body matters only when turning on. When turning off it is not checked, though it still
    // enters the identity if given.
    if (on) {
        if (!body_arg) return fail("Select an installed Skill");
        if (auto ok = check_installed_skill(fs::path(*body_arg), sc->roots); !ok) return std::unexpected(ok.error());
    }
    const fs::path d = store / name;
    auto planner = [&]() -> std::expected<PlannedChange, std::string> {
        PlannedChange out;
        if (on) {
            const fs::path body(*body_arg);
            if (auto ok = check_adoptable_body(body); !ok) return std::unexpected(ok.error());
            // A dangling link does not resolve but still occupies the name, so both tests are
            // needed before a new link is planned.
            if (resolves(d) || is_link(d)) {
                auto end = chain_end(d);
                if (end && same_skill_path(*end, body)) return out;
                return fail(path_text(d) + " already exists and points somewhere else");
            }
            if (!resolves(store)) out.ops.push_back(PlanOp::ensure_dir(store));
            out.ops.push_back(PlanOp::link(d, body));
            return out;
        }
        // The link test comes first: a dangling link does not resolve and would otherwise be taken
        // for an entry that is already gone.
        if (is_link(d)) {
            out.ops.push_back(PlanOp::unlink(d, chain_end(d)));
        } else if (!resolves(d)) {
            return out;
        } else if (auto original = is_managed_copy(d)) {
            out.ops.push_back(PlanOp::unlink(d, original));
        } else {
            return fail(path_text(d) + " is real content, not a link — disabling must never delete content");
        }
        return out;
    };
    auto identity = [&](DigestDocument& doc) {
        doc.json().begin_array().string("toggle");
        doc.text(name).text(store_arg);
        // null holds the place of a missing body, so the array has the same shape in either case.
        if (body_arg) doc.text(*body_arg);
        else doc.json().null();
        doc.json().boolean(on).end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

// Points broken or indirect entries straight at a chosen Skill, or removes those that lead
// nowhere. One refused item stops the whole batch.
ChangeResult repair_links(const std::vector<RepairRequest>& items, bool dry_run, const std::optional<std::string>& cwd,
                          const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    for (const auto& r : items) {
        if (auto ok = check_store_path(fs::path(r.path), sc->roots, true); !ok) return std::unexpected(ok.error());
        if (r.action.relink)
            if (auto ok = check_installed_skill(fs::path(r.action.value), sc->roots); !ok)
                return std::unexpected(ok.error());
    }
    auto planner = [&]() -> std::expected<PlannedChange, std::string> {
        PlannedChange out;
        for (const auto& r : items) {
            const fs::path path(r.path);
            const bool link = is_link(path);
            std::optional<fs::path> original;
            if (!link) original = is_managed_copy(path);
            if (!link && !original) return fail(r.path + " is not a link — repair only touches links");
            // The chain of a managed copy ends at the copy itself. It therefore counts as still
            // resolving below: it can be relinked, but not removed by a repair.
            const LinkChain chain = follow_link_chain(path);
            if (!r.action.relink) {
                if (chain.target) return fail(r.path + " still resolves to something — use relink instead of deleting it");
                out.ops.push_back(PlanOp::unlink(path, std::nullopt));
                continue;
            }
            const fs::path t(r.action.value);
            if (auto ok = check_adoptable_body(t); !ok) return std::unexpected(ok.error());
            // An entry that already leads to the right folder in fewer than two hops is left
            // alone. A longer chain is replaced by a direct link even when it ends at the right
            // place: a to b to t becomes a to t.
            if (chain.hops.size() < 2 && chain.target && same_skill_path(*chain.target, t)) continue;
            // For a copy the recorded target is its original, because its chain only leads back to
            // itself. The unlink must precede the link, which reuses the same path.
            out.ops.push_back(PlanOp::unlink(path, link ? chain.target : original));
            out.ops.push_back(PlanOp::link(path, t));
        }
        return out;
    };
    auto identity = [&](DigestDocument& d) {
        JsonWriter& w = d.json();
        w.begin_array().string("repair").begin_array();
        // Items are written in the order of the request, so the apply must pass them in the same
        // order as the preview.
        for (const auto& r : items) {
            w.begin_object().key("path");
            d.text(r.path);
            w.key("action").begin_object().key("kind").string(r.action.relink ? "relink" : "unlink");
            if (r.action.relink) {
                w.key("value");
                d.text(r.action.value);
            }
            w.end_object().end_object();
        }
        w.end_array().end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

ChangeResult adopt_skills(const std::vector<AdoptRequest>& items, const std::string& main_store_arg, bool dry_run,
                          const std::optional<std::string>& cwd, const std::optional<std::string>& ticket) {
    auto sc = scope_of(cwd);
    if (!sc) return std::unexpected(sc.error());
    const fs::path main_store(main_store_arg);
    if (auto ok = check_store_in_scope(main_store, sc->roots); !ok) return std::unexpected(ok.error());
    for (const auto& r : items) {
        if (auto ok = check_skill_dir_name(r.name); !ok) return std::unexpected(ok.error());
        if (auto ok = check_installed_skill(fs::path(r.body), sc->roots); !ok) return std::unexpected(ok.error());
        // The value becomes a folder name under the main store, so it has to pass the same name
        // check as the Skill's own name. Other resolutions do not use it.
        if (r.resolution && r.resolution->kind == Resolution::Kind::keepBoth)
            if (auto ok = check_skill_dir_name(r.resolution->value); !ok) return std::unexpected(ok.error());
        const fs::path target = main_store / r.name;
        if (auto ok = check_store_path(target, sc->roots, true); !ok) return std::unexpected(ok.error());
        // A link may already stand under the name in the main store. It is followed only if its
        // next hop can be resolved within the roots; otherwise the request ends here, before
        // planning.
        if (is_link(target) && !resolve_link_hop(target, sc->roots))
            return fail("The target Skill points outside the managed stores");
    }
    auto planner = [&]() { return plan_adoption(items, main_store); };
    auto identity = [&](DigestDocument& d) {
        JsonWriter& w = d.json();
        w.begin_array().string("adopt").begin_array();
        for (const auto& r : items) {
            w.begin_object().key("name");
            d.text(r.name);
            w.key("body");
            d.text(r.body);
            w.key("resolution");
            if (!r.resolution) {
                w.null();
            } else {
                // Indexed by the enum's value, so the order must match Resolution::Kind: keepMain
                // is 0, useExternal 1, keepBoth 2. A new kind needs its text here at the same
                // position.
                static constexpr const char* kinds[] = {"keepMain", "useExternal", "keepBoth"};
                w.begin_object().key("kind").string(kinds[static_cast<int>(r.resolution->kind)]);
                if (r.resolution->kind == Resolution::Kind::keepBoth) {
                    w.key("value");
                    d.text(r.resolution->value);
                }
                w.end_object();
            }
            w.end_object();
        }
        w.end_array();
        d.text(main_store_arg);
        w.end_array();
    };
    return run_skill_change(sc->roots, planner, identity, dry_run, ticket);
}

}  // namespace tallow
