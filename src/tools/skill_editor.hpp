// The Skill file editor: list the files of one Skill body, read one file with
// its revision, and write one file only while it still has the revision the
// editor read. Writes are staged beside the target and serialised with every
// other tool change by the tool-change lock; reads take no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/skill_inventory.hpp"
#include "tools/staged_write.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct SkillFileList {
    std::vector<SkillFileEntry> files;
    bool truncated = false;
};

struct SkillFileText {
    std::string rel;
    std::string text;
    uint64_t bytes = 0;
    bool binary = false;
    bool truncated = false;
    FileRev rev;
};

inline constexpr size_t kBinaryProbeBytes = 8192;

std::expected<SkillFileList, std::string> list_skill_files(const std::string& body, const std::optional<std::string>& cwd);
std::expected<SkillFileText, std::string> read_skill_file(const std::string& body, const std::string& rel,
                                                          const std::optional<std::string>& cwd);
std::expected<FileRev, std::string> write_skill_file(const std::string& body, const std::string& rel,
                                                     const std::string& text, const FileRev& rev,
                                                     const std::optional<std::string>& cwd);

// The body's canonical folder, which must hold a SKILL.md.
std::expected<std::filesystem::path, std::string> resolve_skill_body(const std::string& body);
// The file's path inside the canonical body; "/" separates rel's components.
std::expected<std::filesystem::path, std::string> resolve_skill_file_path(const std::filesystem::path& canonical,
                                                                          const std::string& rel);

void write_json(JsonWriter& w, const SkillFileList& v);
void write_json(JsonWriter& w, const SkillFileText& v);

}  // namespace tallow
