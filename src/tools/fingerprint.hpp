// The tree fingerprint: one SHA-256 that stands for the exact state of one
// path (a file's size and bytes, a folder with everything below it, a link's
// own target text, or absence), so that an apply can prove that nothing it
// touches changed since its preview. Each walk has its own budget.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "util/sha256.hpp"

namespace tallow {

struct WalkBudget {
    uint64_t entries_left = 4096;
    uint64_t bytes_left = 268'435'456;  // 256 MiB of file content
};

// 64 lower-case hexadecimal digits, or the error text of the walk.
std::expected<std::string, std::string> fingerprint_tree(const std::filesystem::path& path);

// One step of the walk, recursive for folders; feeds `hasher`.
std::expected<void, std::string> hash_tree_entry(const std::filesystem::path& path, WalkBudget& budget, Sha256& hasher);

}  // namespace tallow
