// Refreshing the price table from the two public model catalogues, and the
// start-up step that installs the cached table and refreshes it in the
// background when it is missing or out of date. The transfer itself is handed
// in (set_catalog_fetcher) so that this library needs no network client: a
// program without one gets every source failing with a "network: " text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "agents/usage/pricing.hpp"

namespace tallow {

// One catalogue: its message label, its base address (scheme://host[:port],
// from the setting named when set) and the path asked there.
struct CatalogSource {
    std::string_view label;
    std::string base;
    std::string_view path;
};
// The two catalogues in the order they are tried.
std::vector<CatalogSource> catalog_sources();

// Fetches base + path and gives the (decoded) body, or the failure's detail as
// the message shows it after the label ("network: …", "unexpected HTTP 301",
// "read body: …", "pricing response too large").
using CatalogFetcher = std::function<std::expected<std::string, std::string>(const std::string& base, std::string_view path)>;
void set_catalog_fetcher(CatalogFetcher fetcher);

// One catalogue model's prices (per million tokens in the catalogue, per token
// here); none when the input or output price is missing, negative or not a
// number.
std::optional<ModelCosts> parse_model_costs(simdjson::dom::element model);

// The price table of a catalogue's answer, or the failure's detail
// ("price catalog is not UTF-8: …", "parse: empty or malformed").
std::expected<PriceTable, std::string> extract_price_table(std::string_view body);

// Fetches a new table (the first catalogue, the second when the first fails),
// writes the cache, installs the table and gives its size; or the error text,
// which also becomes the status's last error. One refresh at a time: another
// fails at once with "Pricing refresh is already running".
std::expected<uint64_t, std::string> refresh_pricing_catalog();

// Installs the cached table (or that of an older cache file) without going to
// the network; true when the current cache is fresh.
bool load_cached_pricing();

// Start-up: installs the cached table and starts a background refresh when the
// cache is missing, older than a day or of an older version. Never waits for
// the network.
void init_pricing();

}  // namespace tallow
