// The request and response bodies of a Codex trace bundle: a JSON file each
// (schema version 1), or records packed into numbered zstd shards (version 3),
// which are decoded at most once while the bundle is read (as long as the
// decoded ones fit a budget), a shard that fails being remembered as failed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"

namespace tallow {

// A decoded shard holds at most this many bytes, and its frames may ask for a
// window of at most 2^kShardWindowLog bytes.
inline constexpr uint64_t kShardDecodedLimit = 64ull * 1024 * 1024;
inline constexpr int kShardWindowLog = 26;

// Decoded shards kept while one bundle is read: references jump between
// shards, and decoding one again per reference costs minutes on large ones.
inline constexpr uint64_t kShardCacheBudget = 2 * kShardDecodedLimit;

struct DecodedShard {
    std::string bytes;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index;  // id -> body range
};

struct ShardCache {
    std::unordered_map<uint64_t, std::shared_ptr<const DecodedShard>> shards;  // null: failed to decode
    std::deque<uint64_t> kept;  // decoded ones, oldest use first, dropped first past the budget
    uint64_t keptBytes = 0;
    uint64_t decodes = 0;  // shard files read and decoded
};

// "payloads/000007.zst" for shard 7.
std::string shard_file_name(uint64_t shard);

// The body a payload reference names inside `bundle` (a canonical folder), or
// nothing for any problem at all.
std::unique_ptr<JsonDocument> load_trace_payload(const std::filesystem::path& bundle, uint64_t schemaVersion,
                                                 simdjson::dom::element reference, ShardCache& cache);

// A non-negative integer member (a fraction or negative number is none).
std::optional<uint64_t> json_uint_at(simdjson::dom::element value, std::string_view key);

}  // namespace tallow
