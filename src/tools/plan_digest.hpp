// Plan digests: one SHA-256 over a compact JSON document that holds what a
// change asked for, where, what its plan does and refuses, and the
// fingerprint of every path it touches. A preview registers the digest with a
// ticket; the apply builds the plan again and must arrive at the same digest.
#pragma once

#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

inline constexpr std::string_view kCannotPrepareError = "Cannot prepare tool change";

// The compact JSON document of one digest. Texts that are not UTF-8 (a path
// with such bytes) cannot be written as JSON strings: they spoil the
// document, and digest() then fails with kCannotPrepareError.
class DigestDocument {
public:
    DigestDocument();
    JsonWriter& json() { return w_; }
    DigestDocument& text(std::string_view s);
    DigestDocument& path(const std::filesystem::path& p);
    DigestDocument& optional_path(const std::optional<std::filesystem::path>& p);
    DigestDocument& paths(const std::vector<std::filesystem::path>& ps);
    // An object of path text to fingerprint; members in byte order of the keys.
    DigestDocument& fingerprints(const std::map<std::string, std::string>& fps);
    // The lower-case hexadecimal SHA-256 of the document.
    std::expected<std::string, std::string> digest();

private:
    JsonWriter w_;
    bool spoiled_ = false;
};

// One step of a Skill change plan, in its JSON form {kind, path, target, note, done}.
struct PlanStep {
    std::string kind;  // "ensureDir", "move", "backup", "link", "unlink", "deleteDir"
    std::filesystem::path path;
    std::optional<std::filesystem::path> target;
    std::optional<std::string> note;
    bool done = false;
    bool operator==(const PlanStep&) const = default;
};

void write_plan_step(DigestDocument& doc, const PlanStep& step);

// The five-element Skill digest [subject, roots, steps, conflicts,
// fingerprints]; `subject` and `conflicts` write one JSON array each.
std::expected<std::string, std::string> skill_plan_digest(
    const std::function<void(DigestDocument&)>& subject, const std::vector<std::filesystem::path>& roots,
    const std::vector<PlanStep>& steps, const std::function<void(DigestDocument&)>& conflicts,
    const std::map<std::string, std::string>& fingerprints);

// The Skill digests whose subjects are plain values; no conflicts.
std::expected<std::string, std::string> unlink_plan_digest(const std::filesystem::path& link,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints);
std::expected<std::string, std::string> delete_body_plan_digest(std::string_view name, const std::filesystem::path& body,
                                                                const std::vector<std::filesystem::path>& roots,
                                                                const std::vector<PlanStep>& steps,
                                                                const std::map<std::string, std::string>& fingerprints);
std::expected<std::string, std::string> toggle_plan_digest(std::string_view name, const std::filesystem::path& store,
                                                           const std::optional<std::filesystem::path>& body, bool on,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints);
std::expected<std::string, std::string> delete_plan_digest(std::string_view name, bool keep_bodies,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           const std::vector<PlanStep>& steps,
                                                           const std::map<std::string, std::string>& fingerprints);

}  // namespace tallow
