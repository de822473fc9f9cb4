// What a Skill change is made of: the planned operations on store entries,
// their display steps, the one reply record of every change command, the
// names of folders set aside, and the managed copy (a real folder standing in
// for a link, recognised by its marker file) with its tree fingerprint.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/line_diff.hpp"
#include "tools/plan_digest.hpp"
#include "util/json_writer.hpp"

namespace tallow {

enum class PlanOpKind { ensureDir, move, link, unlink, deleteDir };

// One planned operation. `path` is EnsureDir's and DeleteDir's folder, Move's
// from, Link's and Unlink's at; `other` is Move's to, Link's target and
// Unlink's expected end (absent for a link that leads nowhere).
struct PlanOp {
    PlanOpKind kind = PlanOpKind::ensureDir;
    std::filesystem::path path;
    std::optional<std::filesystem::path> other;
    bool backup = false;

    static PlanOp ensure_dir(std::filesystem::path p) { return {PlanOpKind::ensureDir, std::move(p), std::nullopt, false}; }
    static PlanOp move(std::filesystem::path from, std::filesystem::path to, bool backup) {
        return {PlanOpKind::move, std::move(from), std::move(to), backup};
    }
    static PlanOp link(std::filesystem::path at, std::filesystem::path target) {
        return {PlanOpKind::link, std::move(at), std::move(target), false};
    }
    static PlanOp unlink(std::filesystem::path at, std::optional<std::filesystem::path> expected) {
        return {PlanOpKind::unlink, std::move(at), std::move(expected), false};
    }
    static PlanOp delete_dir(std::filesystem::path p) { return {PlanOpKind::deleteDir, std::move(p), std::nullopt, false}; }
    bool operator==(const PlanOp&) const = default;
};

PlanStep step_for_op(const PlanOp& op);

// Every operation but the folder deletions in planned order, then the deletions.
std::vector<PlanOp> order_plan_ops(std::vector<PlanOp> ops);

// The first free ".{name}.quill-barrow-backup[-n]" beside `path`; creates nothing.
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// One side of an adoption conflict.
struct AdoptSide {
    std::string path;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::optional<int64_t> modified;
    bool truncated = false;
    bool operator==(const AdoptSide&) const = default;
};

struct FileComparison {
    std::string path;
    std::string status;  // "onlyMain", "onlyExternal", "same", "different"
    std::optional<uint64_t> mainBytes;
    std::optional<uint64_t> externalBytes;
    bool operator==(const FileComparison&) const = default;
};

struct AdoptConflict {
    std::string name;
    AdoptSide main;
    AdoptSide external;
    std::vector<FileComparison> files;
    std::optional<TextDiff> skillMd;
    std::string suggestedRename;
    bool mainInStore = true;
};

struct ChangePlan {
    bool dryRun = true;
    std::vector<PlanStep> steps;
    std::vector<AdoptConflict> conflicts;
    std::optional<std::string> ticket;
};

void write_json(JsonWriter& w, const PlanStep& v);
void write_json(JsonWriter& w, const AdoptConflict& v);
void write_json(JsonWriter& w, const ChangePlan& v);
// The conflicts as the digest holds them.
void write_conflicts(DigestDocument& doc, const std::vector<AdoptConflict>& conflicts);

// ---- Managed copies ----

inline constexpr std::string_view kCopyMarkerName = ".quill-barrow-link.json";
inline constexpr std::string_view kCopyMarkerKind = "quillbarrow/skill-copy";

struct CopyMarker {
    std::string kind;
    std::string original;
    std::string source_fingerprint;
    std::string copy_fingerprint;
    std::string copy_path;
    bool operator==(const CopyMarker&) const = default;
};

// The marker file's exact bytes.
std::string encode_copy_marker(const CopyMarker& m);
// A valid marker parsed from `bytes`, without the place check.
std::optional<CopyMarker> parse_copy_marker(std::string_view bytes);
// The marker file in `dir` parsed, without the place check; none when it is no
// regular file or not a valid marker.
std::optional<CopyMarker> read_marker_file(const std::filesystem::path& dir);
// The marker of `dir` when `dir` is a managed copy; never fails.
std::optional<CopyMarker> read_copy_marker(const std::filesystem::path& dir);
// What the managed copy `dir` stands for, or none.
std::optional<std::filesystem::path> is_managed_copy(const std::filesystem::path& dir);

// 16 hexadecimal digits of FNV-1a 64 over the sorted "path|size|mtime" lines
// of the tree (empty folders and the root's marker left out).
std::expected<std::string, std::string> folder_fingerprint(const std::filesystem::path& root);

// Copies the folder tree; refuses links anywhere in it and anything that is
// not a regular file or a folder. Files keep their bytes, mode and times.
std::expected<void, std::string> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Both canonical forms equal, or, when either does not resolve, the two paths
// equal component by component.
bool same_skill_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tallow
