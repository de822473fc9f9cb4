// Links in the Skill stores: made as symbolic links whose target text is the
// folder exactly as named (or, where the file system takes none, as a managed
// copy), followed hop by hop, and removed only when they are what the caller
// expects. No process is started; removals never follow a link.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

struct LinkChain {
    std::vector<std::filesystem::path> hops;       // each destination, relative ones joined to the link's folder
    std::optional<std::filesystem::path> target;  // the existing end, none when broken or 16 links long
};

inline constexpr size_t kMaxLinkHops = 16;

// The entry itself (not followed) is a symbolic link.
bool is_link(const std::filesystem::path& path);

LinkChain follow_link_chain(const std::filesystem::path& path);

// Makes `link` lead to the folder `target`; nothing is left at `link` on failure.
std::expected<void, std::string> create_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Removes the link or managed copy at `path`. With `expected`, it must lead to
// (or be a copy of) that folder; without, only a link that leads nowhere goes.
std::expected<void, std::string> remove_link_or_copy(const std::filesystem::path& path,
                                                     const std::optional<std::filesystem::path>& expected);

// Deletes a folder and everything in it without following any link: a link
// inside is removed as the link itself. Answers the errno of the first failure.
int remove_tree_no_follow(const std::filesystem::path& path);

// rename(2) that never replaces: errno on failure (EEXIST when taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests only: called with the name of a system step ("symlink", "unlink",
// "rename", "rmtree", "marker") and its path; a non-zero errno makes that
// step fail with it.
void set_skill_fs_fault(std::function<int(std::string_view step, const std::filesystem::path& path)> fault);
int skill_fs_fault(std::string_view step, const std::filesystem::path& path);

}  // namespace tallow
