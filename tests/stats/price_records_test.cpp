/*
 * Checks how a usage record gets its cost and how a model name gets its label. Prices come either
 * from the process-wide table or from a snapshot taken of it, and the lookup goes from exact keys
 * to a prefix scan to a fallback model. The tables give each model a different whole-number price,
 * so the cost alone tells which entry was used. Pricing a record changes its cost, its price
 * source and its unpriced flag together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/usage/pricing.hpp"

using namespace tallow;

namespace {

// The cost starts at 9.0, a value that none of the prices used here produce, so a test can tell a
// record that was priced from one that was left alone.
UsageRecord record(std::string model, uint64_t input, uint64_t calls = 1) {
    UsageRecord r;
    r.model = std::move(model);
    r.usage.inputTokens = input;
    r.usage.total = input;
    r.calls = calls;
    r.cost = 9.0;
    return r;
}

// Leaves the process-wide table empty for the other tests of this binary.
struct LiveTable {
    explicit LiveTable(PriceTable t) { install_pricing_table(std::move(t)); }
    ~LiveTable() { install_pricing_table({}); }
};

}  // namespace

// Ten input tokens times the prices 1 to 4 give 10, 20, 30 or 40. A date suffix, a provider
// prefix, a dotted version and "-free" are all taken off before the exact lookup, so those names
// still find their keys.
TEST(PriceRecords, ResolveUsesExactKeysOnly) {
    LiveTable live({{"claude-sonnet-4-5", ModelCosts{1, 0, 0, 0, 0}},
                    {"some-model", ModelCosts{2, 0, 0, 0, 0}},
                    {"gpt-5", ModelCosts{3, 0, 0, 0, 0}},
                    {"claude-opus-4-7", ModelCosts{4, 0, 0, 0, 0}}});
    const TokenUsage u{10, 0, 0, 0, 0, 0, 10};
    struct Case {
        const char* model;
        std::optional<double> cost;
    } cases[] = {
        {"claude-sonnet-4-5-20250929", 10.0},
        {"anthropic/claude-sonnet-4.5", 10.0},
        {"some-model-free", 20.0},
        {"gpt-5-codex-high", std::nullopt},  // found only by the prefix scan
        {"local/m", std::nullopt},           // no fallback here
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_model_costs(c.model, u), c.cost) << c.model;
    // The scan and the fallback price what the exact keys do not.
    EXPECT_EQ(estimate_call_cost("local/m", u), 40.0);
}

TEST(PriceRecords, SnapshotPricing) {
    LiveTable live({{"claude-opus-4-7", ModelCosts{1, 0, 0, 0, 0}}, {"gpt-5", ModelCosts{2, 0, 0, 0, 0}}});
    // The snapshot has to be taken before the table is emptied on the next line; everything below
    // is priced from it alone.
    const PricingSnapshot snap = take_pricing_snapshot();
    install_pricing_table({});  // a refresh during the run does not change its prices
    ASSERT_TRUE(snap.fallback);
    EXPECT_EQ(*snap.fallback, (ModelCosts{1, 0, 0, 0, 0}));

    UsageRecord catalogue = record("gpt-5-2025-01-01x", 3);  // no date suffix: found by the scan
    price_usage_record(snap, catalogue);
    // Three tokens at the "gpt-5" price of 2.
    EXPECT_EQ(catalogue.cost, 6.0);
    EXPECT_EQ(catalogue.priceSource, PriceSource::Catalogue);

    UsageRecord local = record("local/m", 3);
    // Set beforehand to show that a successful pricing clears the flag.
    local.unpriced = true;
    price_usage_record(snap, local);
    EXPECT_EQ(local.cost, 3.0);
    EXPECT_EQ(local.priceSource, PriceSource::Estimated);
    EXPECT_FALSE(local.unpriced);

    UsageRecord reported_only = record("local/m", 0);
    reported_only.set_observed(Observed::Reasoning, 0);  // reported, even as zero: it has usage
    price_usage_record(snap, reported_only);
    EXPECT_EQ(reported_only.priceSource, PriceSource::Estimated);

    // No tokens and nothing reported: the cost is reset from 9.0 to zero, and the record does not
    // count as unpriced.
    UsageRecord empty = record("gpt-5", 0);
    price_usage_record(snap, empty);
    EXPECT_EQ(empty.cost, 0.0);
    EXPECT_EQ(empty.priceSource, PriceSource::None);
    EXPECT_FALSE(empty.unpriced);

    // A record with no calls is skipped whole, although it has tokens and a known model, so the
    // 9.0 stays.
    UsageRecord tools_only = record("gpt-5", 3, 0);
    price_usage_record(snap, tools_only);
    EXPECT_EQ(tools_only.cost, 9.0);
    EXPECT_EQ(tools_only.priceSource, PriceSource::NotYetPriced);
}

TEST(PriceRecords, UnmatchedRecords) {
    // No fallback key: an unmatched record with tokens is unpriced.
    PricingSnapshot no_fallback{{{"gpt-5", ModelCosts{1, 0, 0, 0, 0}}}, std::nullopt};
    UsageRecord r = record("local/m", 5);
    price_usage_record(no_fallback, r);
    EXPECT_EQ(r.cost, 0.0);
    EXPECT_EQ(r.priceSource, PriceSource::None);
    EXPECT_TRUE(r.unpriced);
    // An empty table leaves every call unpriced, with or without tokens.
    for (uint64_t input : {0u, 5u}) {
        // The zero-token record is the telling one: with a filled table it was not unpriced, with
        // an empty one it is.
        UsageRecord e = record("gpt-5", input);
        price_usage_record(PricingSnapshot{}, e);
        EXPECT_EQ(e.cost, 0.0);
        EXPECT_EQ(e.priceSource, PriceSource::None);
        EXPECT_TRUE(e.unpriced) << input;
    }
}

// Names that do not fit a known family's form come back as they are, less a provider prefix:
// "claude-opus-" and "gpt--x" stay whole, and "a/b/c" loses only "a/". Upper-casing can lengthen a
// part, as the sharp s that becomes "SS" shows.
TEST(PriceRecords, ModelLabel) {
    struct Case {
        const char* model;
        const char* label;
    } cases[] = {
        {"claude-3-7-sonnet-20250219", "Sonnet 3.7"},
        {"claude-sonnet-4-5-thinking", "claude-sonnet-4-5-thinking"},
        {"claude-sonnet-4-5@20250929", "Sonnet 4.5"},
        {"claude-opus-4", "Opus 4"},
        {"claude-opus-4.5", "Opus 4.5"},
        {"claude-opus-", "claude-opus-"},
        {"anthropic/claude-opus-4-1", "Opus 4.1"},
        {"deepseek/deepseek-chat", "deepseek-chat"},
        {"a/b/c", "b/c"},
        {"o3-mini-high", "o3-mini"},
        {"o3-high", "o3"},
        {"codex-mini-latest", "Codex Mini"},
        {"gpt-5-codex-mini", "GPT-5 Codex Mini"},
        {"gpt-4o", "GPT-4o"},
        {"gpt-5-\xc3\x9f", "GPT-5 SS"},
        {"gpt--x", "gpt--x"},
        {"grok-4", "Grok Build 4"},
        {"grok-", "Grok Build "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(model_label(c.model), c.label) << c.model;
}
