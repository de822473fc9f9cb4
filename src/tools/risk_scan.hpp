// The risk scan of one Skill file: each line is matched against seventeen
// fixed rules for dangerous commands, and a finding's level is lowered by
// where the line stands (comment, code block, prose, test or example file).
// Only regular files are opened, so a FIFO cannot hang a scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

enum class RiskLevel : uint8_t { none, low, medium, high, critical };
enum class RiskContext : uint8_t { executable, comment, codeBlock, prose, ancillary };

std::string_view json_name(RiskLevel v);
std::string_view json_name(RiskContext v);

struct RiskFinding {
    std::string rule;
    RiskLevel baseLevel = RiskLevel::none;
    RiskLevel level = RiskLevel::none;
    RiskContext context = RiskContext::executable;
    std::string file;
    uint64_t line = 0;
    std::string excerpt;
    bool operator==(const RiskFinding&) const = default;
};

struct FileRiskScan {
    std::vector<RiskFinding> findings;
    bool skipped = false;  // not inspected: unreadable, not a regular file, over 2 MiB
};

inline constexpr uint64_t kRiskScanLimit = 2'097'152;

// `rel` is the path below the body with "/" separators.
FileRiskScan scan_file_risk(std::string_view rel, const std::filesystem::path& path);
// The same over bytes already read.
std::vector<RiskFinding> scan_text_risk(std::string_view rel, std::string_view content);

void write_json(JsonWriter& w, const RiskFinding& v);

}  // namespace tallow
