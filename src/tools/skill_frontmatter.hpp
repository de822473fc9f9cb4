// The front matter of a Skill's SKILL.md: a block between two lines of three
// hyphens, read by a small line reader of its own (keys, quoted scalars,
// inline lists, "|" and ">" blocks, "- " item lists), not by a YAML library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

struct SkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::vector<std::string> allowedTools;
    std::vector<std::pair<std::string, std::string>> extra;  // every other key, in file order
    bool operator==(const SkillFrontmatter&) const = default;
};

inline constexpr uint64_t kSkillMdLimit = 524'288;

// None when the file is missing, unreadable, over 512 KiB, not UTF-8, or does
// not begin with a line of three hyphens.
std::optional<SkillFrontmatter> read_skill_frontmatter(const std::filesystem::path& body);
std::optional<SkillFrontmatter> parse_skill_frontmatter(std::string_view text);

std::string unquote_scalar(std::string_view text);

void write_json(JsonWriter& w, const SkillFrontmatter& v);

}  // namespace tallow
