/*
 * Carries out a Skill change as a list of steps and can reverse it, both within the running
 * process and after a crash. apply_plan writes the whole plan to a record on disk, runs the steps
 * in order and updates the count of finished steps after each one. When a step before the
 * deletions fails, an in-memory journal is undone; after a crash, recover_skill_plan has no
 * journal and works from the record and what it finds on disk. One record path is shared by all
 * plans, so a recorded plan must be recovered before the next one is applied, and changes must not
 * overlap.
 */
#include "tools/skill_executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "tools/guards.hpp"
#include "tools/skill_links.hpp"
#include "tools/staged_write.hpp"
#include "tools/tool_paths.hpp"
#include "util/dirs.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Shared by the failures to prepare or save the record, both before the first step and after a
// finished one.
constexpr std::string_view kCannotRecordPlan = "Cannot record the Skill change before making it: ";

// One way back for a step that succeeded. For moveBack, `a` is where the entry lies now and `b`
// its old place; for the link kinds, `a` is the link and `b` what it points to; removeDir uses `a`
// alone.
struct JournalEntry {
    enum class Kind { moveBack, removeLink, relink, removeDir } kind;
    fs::path a;  // from / at / path
    fs::path b;  // to / target
};

// Escapes quotes, backslashes and line breaks so that a path stays on one line and its end is
// clear in an error text.
std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : path_text(p)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string entry_text(const JournalEntry& e) {
    switch (e.kind) {
        case JournalEntry::Kind::moveBack: return "MoveBack { from: " + quoted(e.a) + ", to: " + quoted(e.b) + " }";
        case JournalEntry::Kind::removeLink: return "RemoveLink { at: " + quoted(e.a) + ", target: " + quoted(e.b) + " }";
        case JournalEntry::Kind::relink: return "Relink { at: " + quoted(e.a) + ", target: " + quoted(e.b) + " }";
        case JournalEntry::Kind::removeDir: return "RemoveDir { path: " + quoted(e.a) + " }";
    }
    return {};
}

// Reverses one journal entry. moveBack goes through move_entry, so it refuses to overwrite
// something that has since taken the old place.
std::expected<void, std::string> undo(const JournalEntry& e) {
    switch (e.kind) {
        case JournalEntry::Kind::moveBack: return move_entry(e.a, e.b);
        case JournalEntry::Kind::removeLink: return remove_link_or_copy(e.a, e.b);
        // create_link takes the target first and the link's place second, so the two fields are
        // swapped here.
        case JournalEntry::Kind::relink: return create_link(e.b, e.a);
        case JournalEntry::Kind::removeDir: {
            // A nonzero fault code is treated as the error of the real call, which is then
            // skipped. rmdir removes only an empty folder, so content put there meanwhile is kept
            // and the failure is reported.
            int err = skill_fs_fault("rmdir", e.a);
            if (err == 0 && ::rmdir(e.a.c_str()) != 0) err = errno;
            if (err != 0) return std::unexpected("Failed to remove " + path_text(e.a) + ": " + os_error_text(err));
            return {};
        }
    }
    return {};
}

// stat follows links, so a link to a folder counts as a folder here, unlike in is_real_folder.
bool is_folder_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a broken link also counts as existing.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex step_hook_mu;
std::function<void(size_t, bool)> step_hook;

// The hook is copied under the lock and called outside it, so a hook may itself call
// set_skill_step_hook without a deadlock.
void run_step_hook(size_t step, bool recorded) {
    std::function<void(size_t, bool)> hook;
    {
        std::lock_guard lock(step_hook_mu);
        hook = step_hook;
    }
    if (hook) hook(step, recorded);
}

// A plan as recorded on disk: the operations, for each the hidden name a
// deleted folder goes to first or whether a folder to ensure was there
// already, and how many steps are done.
struct RecordedPlan {
    std::vector<PlanOp> ops;
    // `trash` and `existed` run parallel to `ops`, with one element per operation, empty or false
    // where it does not apply. encode_plan and undo_recorded index them by step without a check.
    std::vector<fs::path> trash;
    std::vector<bool> existed;
    // Steps 0 to done - 1 are known to be complete; step `done` may have happened without being
    // recorded.
    size_t done = 0;
};

// The first field of a record. Change it when the field layout changes, so that decode_plan
// rejects older records instead of misreading them.
constexpr std::string_view kPlanMagic = "tallowmere-skill-plan 1";

std::expected<fs::path, std::string> plan_record_path() {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "skill-change-plan";
}

// Fields end with NUL, which no path holds.
std::string encode_plan(const RecordedPlan& p) {
    std::string out(kPlanMagic);
    out += '\0';
    auto field = [&](std::string_view f) {
        out += f;
        out += '\0';
    };
    // The layout is the magic, the count of finished steps, then seven fields per operation.
    // decode_plan reads them by position, so both functions must change together.
    field(std::to_string(p.done));
    for (size_t i = 0; i < p.ops.size(); ++i) {
        const PlanOp& op = p.ops[i];
        // The kind is stored as its number, so reordering PlanOpKind would change what an existing
        // record means.
        field(std::to_string(static_cast<int>(op.kind)));
        field(op.path.native());
        // A flag of its own keeps a missing `other` apart from an empty path.
        field(op.other ? "1" : "0");
        field(op.other ? op.other->native() : std::string());
        field(op.backup ? "1" : "0");
        field(p.trash[i].native());
        field(p.existed[i] ? "1" : "0");
    }
    return out;
}

// Returns nothing for a record it cannot read in full, so that recovery does not act on half a
// plan.
std::optional<RecordedPlan> decode_plan(std::string_view bytes) {
    std::vector<std::string_view> f;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\0');
        // A last field without its NUL means that the record was cut short.
        if (end == std::string_view::npos) return std::nullopt;
        f.push_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    // A plan of three operations has 2 + 3 * 7 = 23 fields; with 22, the remainder of 20 / 7 is 6
    // and the record is refused.
    if (f.size() < 2 || f[0] != kPlanMagic || (f.size() - 2) % 7 != 0) return std::nullopt;
    RecordedPlan p;
    // stoull and stoi throw on text that is not a number or is out of range, and the catch turns
    // that into an unreadable record.
    try {
        p.done = std::stoull(std::string(f[1]));
        for (size_t i = 2; i < f.size(); i += 7) {
            const int kind = std::stoi(std::string(f[i]));
            // Takes deleteDir as the highest kind; one added after it must become the new bound.
            if (kind < 0 || kind > static_cast<int>(PlanOpKind::deleteDir)) return std::nullopt;
            PlanOp op{static_cast<PlanOpKind>(kind), fs::path(std::string(f[i + 1])), std::nullopt, f[i + 4] == "1"};
            if (f[i + 2] == "1") op.other = fs::path(std::string(f[i + 3]));
            p.ops.push_back(std::move(op));
            p.trash.emplace_back(std::string(f[i + 5]));
            p.existed.push_back(f[i + 6] == "1");
        }
    } catch (...) {
        return std::nullopt;
    }
    return p;
}

std::expected<void, std::string> save_plan(const RecordedPlan& p) {
    auto at = plan_record_path();
    if (!at) return std::unexpected(at.error());
    // The full record is rewritten after each step. The callback has nothing to check, since the
    // record is not edited by a user.
    return staged_replace(*at, encode_plan(p), false, [] { return std::expected<void, std::string>(); });
}

void forget_plan() {
    auto at = plan_record_path();
    if (!at) return;
    if (::unlink(at->c_str()) != 0) return;
    // Syncing the folder makes the removal itself last through a crash; otherwise a finished plan
    // could reappear and be recovered. This is best effort, and errors are ignored.
    UniqueFd dir(::open(at->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
}

// Takes the folder out of its store under the hidden name, then removes it.
std::expected<void, std::string> delete_folder(const fs::path& path, const fs::path& trash) {
    // When an earlier run already renamed the folder, nothing is left at `path` and the work
    // resumes with the hidden copy. This lets recovery call the function again after a crash at
    // either stage.
    if (is_real_folder(path)) {
        int err = skill_fs_fault("move", path);
        if (err == 0) err = rename_no_replace(path, trash);
        if (err != 0) return std::unexpected("Failed to delete " + path_text(path) + ": " + os_error_text(err));
    }
    if (!entry_exists(trash)) return {};
    if (int err = remove_tree_no_follow(trash); err != 0)
        return std::unexpected("Failed to delete " + path_text(path) + ": " + os_error_text(err));
    return {};
}

// Undoes step `i` of a recorded plan if the disk shows it done; a step not
// done (or undone already) is left alone.
std::expected<void, std::string> undo_recorded(const RecordedPlan& p, size_t i) {
    const PlanOp& op = p.ops[i];
    switch (op.kind) {
        case PlanOpKind::ensureDir:
            // A folder that was there before the plan is left alone, and a failed rmdir is ignored
            // because a folder with content should stay.
            if (!p.existed[i] && is_real_folder(op.path)) (void)::rmdir(op.path.c_str());  // only while empty
            return {};
        case PlanOpKind::move:
            // The disk shows a finished move when the new place is taken and the old one is free;
            // otherwise there is nothing that can be moved back.
            if (op.other && entry_exists(*op.other) && !entry_exists(op.path)) return move_entry(*op.other, op.path);
            return {};
        case PlanOpKind::link:
            if (op.other && is_link(op.path)) return remove_link_or_copy(op.path, *op.other);
            return {};
        case PlanOpKind::unlink:
            // The link is made again only when its place is empty and its target was recorded.
            if (op.other && !entry_exists(op.path)) return create_link(*op.other, op.path);
            return {};
        // Deleted content cannot be brought back. Recovery finishes deletions instead.
        case PlanOpKind::deleteDir: return {};
    }
    return {};
}

}  // namespace

void set_skill_step_hook(std::function<void(size_t step, bool recorded)> hook) {
    std::lock_guard lock(step_hook_mu);
    step_hook = std::move(hook);
}

bool skill_plan_recorded() {
    auto at = plan_record_path();
    return at && entry_exists(*at);
}

// Decides from the recorded count whether to go forward or back. It keeps the record when
// something fails, so that a later call can try again.
std::expected<void, std::string> recover_skill_plan() {
    auto at = plan_record_path();
    // Without a data folder save_plan fails as well, so no plan could have been started there.
    if (!at) return {};
    auto bytes = read_managed_file(*at, 64 * kSkillFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return {};
    auto plan = decode_plan(**bytes);
    if (!plan) {
        forget_plan();  // not ours to act on
        return {};
    }
    // A plan without deletions keeps first_delete at its size, so a full count leads to the
    // forward branch with nothing left to do.
    size_t first_delete = plan->ops.size();
    for (size_t i = 0; i < plan->ops.size(); ++i)
        if (plan->ops[i].kind == PlanOpKind::deleteDir) {
            first_delete = i;
            break;
        }
    std::string failures;
    // Gathers errors instead of stopping, so that one failed step does not keep the others from
    // being recovered.
    auto note = [&](const std::expected<void, std::string>& r) {
        if (r) return;
        if (!failures.empty()) failures += "; ";
        failures += r.error();
    };
    // For the move, link, delete plan of replace_with_link_ops, first_delete is 2. A count of 2
    // finishes the deletion; a count of 1 undoes the link, if it was made, and then the move.
    if (plan->done >= first_delete) {
        // Every change before the deletions is in place: finish them.
        for (size_t i = first_delete; i < plan->ops.size(); ++i)
            if (plan->ops[i].kind == PlanOpKind::deleteDir) note(delete_folder(plan->ops[i].path, plan->trash[i]));
    } else {
        // The step after the last recorded one may have happened too.
        for (size_t i = plan->done + 1; i-- > 0;) note(undo_recorded(*plan, i));
    }
    if (!failures.empty()) return std::unexpected("Unfinished Skill change could not be recovered: " + failures);
    forget_plan();
    return {};
}

std::expected<void, std::string> move_entry(const fs::path& from, const fs::path& to) {
    if (auto ok = check_managed_path(from, false); !ok) return ok;
    // The destination may be a (broken) link only to be refused as taken below.
    if (auto ok = check_managed_path(to, true); !ok) return ok;
    struct stat st {};
    // Gives a clear answer before anything is touched. The no-replace rename still guards against
    // an entry that appears after this look, which is the EEXIST case below.
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected("Move target already exists: " + path_text(to));
    int err = skill_fs_fault("move", from);
    if (err == 0) err = rename_no_replace(from, to);
    if (err == EEXIST) return std::unexpected("Move target already exists: " + path_text(to));
    if (err != 0)
        return std::unexpected("Cannot move " + path_text(from) + " to " + path_text(to) + ": " + os_error_text(err) +
                               ". Skill migration requires a same-volume rename.");
    return {};
}

// The old content survives under the backup name until the link is in place, so a failed link can
// still be rolled back.
std::vector<PlanOp> replace_with_link_ops(const fs::path& path, const fs::path& target) {
    const fs::path backup = backup_path_for(path);
    return {PlanOp::move(path, backup, true), PlanOp::link(path, target), PlanOp::delete_dir(backup)};
}

// Runs the steps in order and stops at the first failure. The returned plan has its steps marked
// done; a failure yields text that also says whether the rollback worked.
std::expected<ChangePlan, std::string> apply_plan(const std::vector<PlanOp>& ops,
                                                  const std::vector<AdoptConflict>& conflicts) {
    ChangePlan plan;
    plan.dryRun = false;
    plan.conflicts = conflicts;
    for (const auto& op : ops) plan.steps.push_back(step_for_op(op));
    std::vector<JournalEntry> journal;
    RecordedPlan recorded;
    // Tells `run` which step it is on, so that a deletion finds the hidden name recorded for it.
    size_t index = 0;

    auto run = [&](const PlanOp& op, const PlanStep& step) -> std::expected<void, std::string> {
        // The flag is true for unlink alone, because there the path is expected to be a link
        // itself.
        if (auto ok = check_managed_path(step.path, step.kind == "unlink"); !ok) return ok;
        if (step.kind != "unlink" && step.target)
            if (auto ok = check_managed_path(*step.target, false); !ok) return ok;
        switch (op.kind) {
            case PlanOpKind::ensureDir: {
                // An existing folder gets no journal entry, so a rollback does not remove what
                // this plan did not create.
                if (is_folder_following(op.path)) return {};
                std::error_code ec;
                if (int err = skill_fs_fault("mkdir", op.path); err != 0) ec = std::error_code(err, std::generic_category());
                else fs::create_directories(op.path, ec);
                if (ec) return std::unexpected("Failed to create " + path_text(op.path) + ": " + os_error_text(ec));
                journal.push_back({JournalEntry::Kind::removeDir, op.path, {}});
                return {};
            }
            case PlanOpKind::move: {
                if (auto ok = move_entry(op.path, *op.other); !ok) return ok;
                // Journalled only after success, here and in the other cases, so a rollback does
                // not try to reverse a step that failed.
                journal.push_back({JournalEntry::Kind::moveBack, *op.other, op.path});
                return {};
            }
            case PlanOpKind::link: {
                if (auto ok = create_link(*op.other, op.path); !ok) return ok;
                journal.push_back({JournalEntry::Kind::removeLink, op.path, *op.other});
                return {};
            }
            case PlanOpKind::unlink: {
                if (auto ok = remove_link_or_copy(op.path, op.other); !ok) return ok;
                if (op.other) journal.push_back({JournalEntry::Kind::relink, op.path, *op.other});
                return {};
            }
            case PlanOpKind::deleteDir: {
                struct stat st {};
                // stat follows links and lstat does not: the first tells whether content is
                // reachable, the second refuses a link that leads to it.
                if (::stat(op.path.c_str(), &st) != 0) return {};  // gone already: nothing to do
                if (::lstat(op.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    return std::unexpected("Refusing to delete " + path_text(op.path) + ": it is a link, not content");
                return delete_folder(op.path, recorded.trash[index]);
            }
        }
        return {};
    };

    // Hidden names are chosen and existing folders noted before the first step, because the record
    // must be complete by then and a folder made by the plan would later look as if it had been
    // there before.
    for (const auto& op : ops) {
        fs::path trash;
        if (op.kind == PlanOpKind::deleteDir) {
            auto uuid = random_uuid_v4();
            if (!uuid) return std::unexpected(std::string(kCannotRecordPlan) + os_error_text(EIO));
            // Beside the folder, so that the rename stays within one parent folder; a bare name
            // without a parent uses the current one.
            trash = (op.path.has_parent_path() ? op.path.parent_path() : fs::path(".")) /
                    (".tallowmere-deleting-" + *uuid);
        }
        recorded.ops.push_back(op);
        recorded.trash.push_back(std::move(trash));
        recorded.existed.push_back(op.kind == PlanOpKind::ensureDir && is_folder_following(op.path));
    }
    // Nothing in the stores has changed yet, so a failure here needs no rollback.
    if (auto ok = save_plan(recorded); !ok) return std::unexpected(std::string(kCannotRecordPlan) + ok.error());

    for (size_t i = 0; i < ops.size(); ++i) {
        index = i;
        auto done = run(ops[i], plan.steps[i]);
        if (done) {
            run_step_hook(i, false);
            recorded.done = i + 1;
            // Without the count on disk a later recovery could not tell how far
            // this got, so a failed record ends the change like a failed step.
            done = save_plan(recorded);
            // The step is already in the journal at this point, so the rollback below reverses it
            // along with the earlier ones.
            if (!done) done = std::unexpected(std::string(kCannotRecordPlan) + done.error());
        }
        if (done) {
            run_step_hook(i, true);
            plan.steps[i].done = true;
            continue;
        }
        // A deletion may have removed part of the content, so the earlier steps stay and are
        // listed for the user.
        if (ops[i].kind == PlanOpKind::deleteDir) {
            std::string applied;
            for (const auto& s : plan.steps) {
                if (!s.done) continue;
                if (!applied.empty()) applied += ", ";
                applied += path_text(s.path);
            }
            forget_plan();
            return std::unexpected(done.error() + "\nAlready applied and NOT rolled back: " + applied);
        }
        std::string failures;
        // Newest first, because later steps build on earlier ones: after a move and a link, the
        // link must go before the folder can return to its place. A failed undo does not stop the
        // rest.
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
            auto undone = undo(*it);
            if (undone) continue;
            if (!failures.empty()) failures += "; ";
            failures += entry_text(*it) + ": " + undone.error();
        }
        if (failures.empty()) {
            forget_plan();
            return std::unexpected(done.error() + "\nRolled back, nothing changed.");
        }
        // The record stays: the next change tries the rollback again.
        return std::unexpected(done.error() + "\nRollback also failed — the tree is in a mixed state: " + failures);
    }
    // With the record gone, recovery has nothing to do for this plan.
    forget_plan();
    return plan;
}

}  // namespace tallow
