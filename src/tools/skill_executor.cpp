#include "tools/skill_executor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tools/guards.hpp"
#include "tools/skill_links.hpp"
#include "tools/tool_paths.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

struct JournalEntry {
    enum class Kind { moveBack, removeLink, relink, removeDir } kind;
    fs::path a;  // from / at / path
    fs::path b;  // to / target
};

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

std::expected<void, std::string> undo(const JournalEntry& e) {
    switch (e.kind) {
        case JournalEntry::Kind::moveBack: return move_entry(e.a, e.b);
        case JournalEntry::Kind::removeLink: return remove_link_or_copy(e.a, e.b);
        case JournalEntry::Kind::relink: return create_link(e.b, e.a);
        case JournalEntry::Kind::removeDir: {
            int err = skill_fs_fault("rmdir", e.a);
            if (err == 0 && ::rmdir(e.a.c_str()) != 0) err = errno;
            if (err != 0) return std::unexpected("Failed to remove " + path_text(e.a) + ": " + os_error_text(err));
            return {};
        }
    }
    return {};
}

bool is_folder_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> move_entry(const fs::path& from, const fs::path& to) {
    if (auto ok = check_managed_path(from, false); !ok) return ok;
    // The destination may be a (broken) link only to be refused as taken below.
    if (auto ok = check_managed_path(to, true); !ok) return ok;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected("Move target already exists: " + path_text(to));
    int err = skill_fs_fault("move", from);
    if (err == 0) err = rename_no_replace(from, to);
    if (err == EEXIST) return std::unexpected("Move target already exists: " + path_text(to));
    if (err != 0)
        return std::unexpected("Cannot move " + path_text(from) + " to " + path_text(to) + ": " + os_error_text(err) +
                               ". Skill migration requires a same-volume rename.");
    return {};
}

std::vector<PlanOp> replace_with_link_ops(const fs::path& path, const fs::path& target) {
    const fs::path backup = backup_path_for(path);
    return {PlanOp::move(path, backup, true), PlanOp::link(path, target), PlanOp::delete_dir(backup)};
}

std::expected<ChangePlan, std::string> apply_plan(const std::vector<PlanOp>& ops,
                                                  const std::vector<AdoptConflict>& conflicts) {
    ChangePlan plan;
    plan.dryRun = false;
    plan.conflicts = conflicts;
    for (const auto& op : ops) plan.steps.push_back(step_for_op(op));
    std::vector<JournalEntry> journal;

    auto run = [&](const PlanOp& op, const PlanStep& step) -> std::expected<void, std::string> {
        if (auto ok = check_managed_path(step.path, step.kind == "unlink"); !ok) return ok;
        if (step.kind != "unlink" && step.target)
            if (auto ok = check_managed_path(*step.target, false); !ok) return ok;
        switch (op.kind) {
            case PlanOpKind::ensureDir: {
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
                if (::stat(op.path.c_str(), &st) != 0) return {};  // gone already: nothing to do
                if (::lstat(op.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    return std::unexpected("Refusing to delete " + path_text(op.path) + ": it is a link, not content");
                if (int err = remove_tree_no_follow(op.path); err != 0)
                    return std::unexpected("Failed to delete " + path_text(op.path) + ": " + os_error_text(err));
                return {};
            }
        }
        return {};
    };

    for (size_t i = 0; i < ops.size(); ++i) {
        auto done = run(ops[i], plan.steps[i]);
        if (done) {
            plan.steps[i].done = true;
            continue;
        }
        if (ops[i].kind == PlanOpKind::deleteDir) {
            std::string applied;
            for (const auto& s : plan.steps) {
                if (!s.done) continue;
                if (!applied.empty()) applied += ", ";
                applied += path_text(s.path);
            }
            return std::unexpected(done.error() + "\nAlready applied and NOT rolled back: " + applied);
        }
        std::string failures;
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
            auto undone = undo(*it);
            if (undone) continue;
            if (!failures.empty()) failures += "; ";
            failures += entry_text(*it) + ": " + undone.error();
        }
        if (failures.empty()) return std::unexpected(done.error() + "\nRolled back, nothing changed.");
        return std::unexpected(done.error() + "\nRollback also failed — the tree is in a mixed state: " + failures);
    }
    return plan;
}

}  // namespace tallow
