// The web interface embedded in the program: every file of web/dist as one raw
// brotli stream, and the SHA-256 of every script for the content security
// policy. The table is generated at build time (tm_embed_assets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tallow {

struct PackedAsset {
    std::string_view key;   // URL path, beginning with "/"
    std::size_t offset;     // into packed_asset_blob()
    std::size_t packed_size;
    std::uint64_t size;     // once decompressed
};

std::span<const PackedAsset> packed_assets();
const unsigned char* packed_asset_blob();
// "'sha256-<Base64>'" of every script asset, sorted.
std::span<const std::string_view> script_hashes();

}  // namespace tallow
