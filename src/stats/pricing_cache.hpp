// The price table on disk and its state for the interface. One file,
// "model-pricing-v5.json" in the folder "pricing" of the data folder, keeps the
// last table a refresh fetched so that prices survive restarts; the status
// reports whether a table is there, whether a refresh runs and how the last
// one failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/usage/pricing.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// Largest cache file read or written, and largest catalogue answer accepted.
inline constexpr uint64_t kMaxPricingBytes = 32ull * 1024 * 1024;
// A cache younger than this many seconds needs no refresh at start-up.
inline constexpr uint64_t kPricingCacheFreshSecs = 86'400;

// The cache file's path; none when the data folder is unknown or its "pricing"
// entry is anything but a plain folder (a link to one included): then the
// cache is neither read nor written.
std::optional<std::filesystem::path> pricing_cache_path();

struct CachedPrices {
    PriceTable table;
    bool fresh = false;
};

// The table of a cache file written by write_pricing_cache. None when the file
// is missing, a link, not a regular file, larger than 32 MiB, unreadable or not
// a valid cache (a repeated key, a price missing or mistyped). `now_secs` is
// the current Unix time in seconds (the clock's when not given).
std::optional<CachedPrices> load_pricing_cache(const std::filesystem::path& path);
std::optional<CachedPrices> load_pricing_cache(const std::filesystem::path& path, int64_t now_secs);

// The cache's bytes and their reading back.
struct PricingCacheFile {
    uint64_t timestamp_secs = 0;
    PriceTable data;
};
std::string serialize_pricing_cache(const PricingCacheFile& file);
std::optional<PricingCacheFile> parse_pricing_cache(std::string_view bytes);

// Writes the table to the cache file through a temporary file beside it that is
// flushed to disk and renamed over it. Failures are silent: the previous file
// stays and the temporary file goes.
void write_pricing_cache(const PriceTable& table);

// The last refresh's error (none after a success).
void set_pricing_error(std::optional<std::string> text);

// True while a refresh runs; claimed by one refresh at a time.
std::atomic<bool>& pricing_refresh_running();

struct PricingStatus {
    bool loaded = false;
    bool fetching = false;
    std::optional<std::string> lastError;
    uint64_t modelCount = 0;
    uint64_t generation = 0;
};
PricingStatus read_pricing_status();
void write_json(JsonWriter& w, const PricingStatus& s);

}  // namespace tallow
