// Staged writes of the agents' configuration files and file revisions. New
// content goes to a fresh temporary file beside the destination (O_EXCL, mode
// 0600), is flushed to disk, the destination's state is checked once more, and
// only then does a rename put it in place; the folder is flushed after. A
// failure leaves the destination untouched and no temporary file behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_write.hpp"  // set_staged_write_fault
#include "util/json_writer.hpp"

namespace tallow {

// What the staged write verifies just before the rename: the stamp of the
// configuration file `path` ("missing" or 64 lower-case hex digits) is still
// `expected`. For a backup write, `path` is the configuration file.
struct StampCheck {
    std::filesystem::path path;
    std::string expected;
    std::string label;
};

// The revision of one file, for the Skill file editor.
struct FileRev {
    bool exists = false;
    uint64_t bytes = 0;
    std::optional<int64_t> modifiedMs;
    std::optional<std::string> sha256;
    bool operator==(const FileRev&) const = default;
};

inline constexpr uint64_t kMcpFileLimit = 16'777'216;
inline constexpr uint64_t kSkillFileLimit = 1'048'576;

// "missing" when nothing is at the path, else the SHA-256 of the file's bytes
// (a regular file of at most 16 MiB); the read's error text otherwise.
std::expected<std::string, std::string> mcp_file_stamp(const std::filesystem::path& path);

// Never fails: a path whose own metadata cannot be read is {false, 0, null, null}.
FileRev file_rev(const std::filesystem::path& path);
void write_json(JsonWriter& w, const FileRev& v);

// "Failed to replace {path}: {system error}".
std::string replace_file_error(const std::filesystem::path& path, int err);

// Writes `content` to `destination` through a temporary file. With `backup`
// false an existing destination's mode carries over; a backup or a new file
// stays 0600.
std::expected<void, std::string> stage_file_write(const std::filesystem::path& destination, std::string_view content,
                                                  bool backup, const StampCheck& check);

// The sequence shared by every writer: `recheck` runs after the content is
// flushed and before the rename; its error ends the write. The temporary file
// is created with `create_mode` (less the umask); with `keep_mode` an existing
// destination's mode replaces it.
std::expected<void, std::string> staged_replace(const std::filesystem::path& destination, std::string_view content,
                                                bool keep_mode,
                                                const std::function<std::expected<void, std::string>()>& recheck,
                                                unsigned create_mode = 0600);

}  // namespace tallow
