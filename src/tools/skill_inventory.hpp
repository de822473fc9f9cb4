// The Skills panel's inventory: every store, and for each Skill name its store
// entries, the real folders they reach (each walked and risk-scanned once, on
// the data-parallel pool), badges for the problems found, its highest risk and
// its description. Only reads; fails only on the workspace and extra-store checks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/guards.hpp"
#include "tools/risk_scan.hpp"
#include "tools/skill_stores.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct SkillFileEntry {
    std::string path;  // below the body, "/" separators
    uint64_t bytes = 0;
    bool operator==(const SkillFileEntry&) const = default;
};

struct SkillBody {
    std::string path;
    std::optional<std::string> store;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::optional<uint64_t> modified;
    RiskLevel risk = RiskLevel::none;
    bool truncated = false;
};

struct SkillHealth {
    std::string name;
    std::vector<SkillRef> refs;
    std::vector<SkillBody> bodies;
    std::vector<std::string> badges;  // "duplicate", "twoHop", "cyclic", "broken", "copyStale"
    RiskLevel risk = RiskLevel::none;
    bool truncated = false;
    std::optional<std::string> description;
};

struct SkillTotals {
    uint64_t total = 0, broken = 0, twoHop = 0, duplicate = 0, cyclic = 0, copyStale = 0, fromGit = 0;
};

struct SkillScan {
    std::string home;
    std::string defaultMain;
    std::vector<SkillStore> stores;
    std::string suggestedMain;
    std::vector<SkillHealth> skills;
    SkillTotals summary;
};

inline constexpr size_t kBodyFileLimit = 400;
inline constexpr size_t kBodyDepthLimit = 8;

// The body of `tools_scan_skills`.
std::expected<SkillScan, std::string> scan_skills(const std::optional<std::string>& cwd,
                                                  const std::vector<std::string>& extra);
SkillScan skill_inventory(const ToolScope& scope);

std::vector<SkillHealth> analyze_skill_health(const std::vector<SkillRef>& refs, const std::vector<std::string>& stores);
SkillBody summarize_skill_body(const std::vector<std::string>& stores, const std::string& body);
// Files below `folder` (at most 400, eight levels down; links and ".git" skipped).
void list_body_files(const std::filesystem::path& root, const std::filesystem::path& folder, size_t depth,
                     std::vector<SkillFileEntry>& files, bool& truncated);
std::optional<std::string> primary_body(const std::vector<SkillRef>& refs, const std::vector<SkillBody>& bodies);
std::vector<std::string> skill_bodies_of(const std::vector<SkillRef>& refs);
// The final component of a path text, or the whole text without one.
std::string entry_name_text(const std::string& text);

void write_json(JsonWriter& w, const SkillFileEntry& v);

void write_json(JsonWriter& w, const SkillBody& v);
// The members name, refs and bodies that a Skill and a Skill detail share.
void write_name_refs_bodies(JsonWriter& w, const std::string& name, const std::vector<SkillRef>& refs,
                            const std::vector<SkillBody>& bodies);
void write_json(JsonWriter& w, const SkillHealth& v);
void write_json(JsonWriter& w, const SkillScan& v);

}  // namespace tallow
