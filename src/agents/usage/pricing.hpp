// The process-wide model price table and the cost of one model call. The table
// is replaced as a whole (never edited in place) behind a reader-writer lock;
// until one is installed every cost is 0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/model/usage.hpp"

namespace tallow {

// Prices of one model in US dollars per single token.
struct ModelCosts {
    double input = 0.0;
    double output = 0.0;
    double cache_write = 0.0;
    double cache_read = 0.0;
    uint32_t context = 0;  // 0 when unknown
    bool operator==(const ModelCosts&) const = default;
};

using PriceTable = std::unordered_map<std::string, ModelCosts>;

// Creates the live table, empty, unless it exists (start-up and the first
// refresh do; readers treat a missing table as an empty one).
void create_pricing_table();
// Replaces the live table and counts the install.
void install_pricing_table(PriceTable table);
uint64_t pricing_generation();
// Entries of the live table; 0 before there is one.
uint64_t pricing_model_count();

// The entry for a model id: the id, its normalised form (no "@…" part, no
// "-YYYYMMDD" date), then the longest key that is its alternate key or a
// "-"-separated prefix of it; local models ("ollama/…" …) stop before the scan.
std::optional<ModelCosts> lookup_model_costs(const PriceTable& table, std::string_view model);

// The average of the entries "claude-sonnet-4-6", "claude-opus-4-7" and
// "claude-opus-4-8" that exist (context 0); none without any of them.
std::optional<ModelCosts> fallback_model_costs(const PriceTable& table);

// input × input + (output + reasoning) × output + cache creation × cache write
// + one-hour cache creation × cache write × (1.6 − 1) + cache read × cache read.
double call_cost(const ModelCosts& costs, const TokenUsage& usage);

// The cost of one call with the live table: the model's entry, else the
// fallback, else 0.0. Safe from any thread.
double estimate_call_cost(std::string_view model, const TokenUsage& usage);

// The cost of one call from exact keys of the live table only (the id, its
// normalised form, its alternate key, then each of those without "-free"); none
// when nothing matches. No prefix scan and no fallback.
std::optional<double> resolve_model_costs(std::string_view model, const TokenUsage& usage);

// A private copy of the live table for one statistics run, so that the run
// neither takes the lock per call nor sees a refresh half-way.
struct PricingSnapshot {
    PriceTable table;
    std::optional<ModelCosts> fallback;
};
PricingSnapshot take_pricing_snapshot();

// Prices a record that stands for model calls (calls != 0) from the snapshot:
// its entry, else the fallback, else cost 0 and "none". Records of tool use only
// keep what their reader gave them.
void price_usage_record(const PricingSnapshot& snapshot, UsageRecord& record);

// The display label of a model id ("claude-sonnet-4-5" -> "Sonnet 4.5",
// "gpt-5-codex" -> "GPT-5 Codex"); an id it does not know stays as it is.
std::string model_label(std::string_view model);

}  // namespace tallow
