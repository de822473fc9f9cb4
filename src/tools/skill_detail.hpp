// One Skill opened in the Tools view: its store entries, the bodies they
// reach, and for the primary body its front matter, files and risk findings.
// Only reads; takes no lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/risk_scan.hpp"
#include "tools/skill_frontmatter.hpp"
#include "tools/skill_inventory.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct SkillDetail {
    std::string name;
    std::vector<SkillRef> refs;
    std::vector<SkillBody> bodies;
    std::optional<std::string> primary;
    std::optional<SkillFrontmatter> frontmatter;
    std::vector<SkillFileEntry> files;
    std::vector<RiskFinding> findings;
    RiskLevel risk = RiskLevel::none;
    bool truncated = false;
};

// The body of `tools_skill_detail`.
std::expected<SkillDetail, std::string> skill_detail(const std::string& name, const std::optional<std::string>& cwd,
                                                     const std::vector<std::string>& extra);

void write_json(JsonWriter& w, const SkillDetail& v);

}  // namespace tallow
