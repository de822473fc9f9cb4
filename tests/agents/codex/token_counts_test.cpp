/*
 * Checks how a token_count payload of a Codex rollout becomes a usage record. parse_token_usage
 * reads one object of counters, token_count_usage turns running totals into the use since the
 * event before, normalize_token_usage parts cached input from fresh input, and new_usage_record
 * adds model and id. The delta tests feed several events through one UsageCountState, so the order
 * of their calls is part of what they expect. Payloads are JSON text parsed into a Doc, whose root
 * the functions under test receive.
 */
#include "agents/codex/token_counts.hpp"

#include <gtest/gtest.h>

#include "json_fixture.hpp"

using namespace tallow;
using codextest::Doc;

namespace {

// The pieces are pasted in as raw JSON. An empty total or last leaves its key out, and the comma
// is written only after a total, so a last alone still gives valid JSON. extra lands behind the
// closing brace of info, beside it in the payload, and must bring its own leading comma.
std::string tc(const std::string& total, const std::string& last = "", const std::string& extra = "") {
    std::string info;
    if (!total.empty()) info += "\"total_token_usage\":" + total;
    if (!last.empty()) info += std::string(info.empty() ? "" : ",") + "\"last_token_usage\":" + last;
    return "{\"type\":\"token_count\",\"info\":{" + info + "}" + extra + "}";
}

// Write and reasoning stay unset, so comparing with the result also demands that neither was
// reported.
Counters c(std::optional<uint64_t> in, std::optional<uint64_t> out, std::optional<uint64_t> read,
           std::optional<uint64_t> total) {
    return Counters{in, out, read, std::nullopt, std::nullopt, total};
}

}  // namespace

TEST(CodexTokenCounts, ReadsCountersWithEitherSpellingAndOnlyNonNegativeIntegers) {
    Doc d(R"({"input_tokens":-3,"output_tokens":2.5,"cached_input_tokens":null,"cache_read_input_tokens":5,
              "cache_creation_input_tokens":7,"reasoning_output_tokens":18446744073709551615,"total_tokens":"9"})");
    // Negative, fractional, null and quoted values read as absent, not as zero. The null under
    // cached_input_tokens does not hide the 5 under the other spelling, and the reasoning counter
    // holds the largest uint64_t without overflow.
    auto got = parse_token_usage(d.root);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Counters{std::nullopt, std::nullopt, 5, 7, 18446744073709551615ull, std::nullopt}));
    // 1.0 is whole in value but not written as an integer, so it is refused; with no counter left
    // there is no result, rather than an empty Counters.
    Doc none(R"({"input_tokens":1.0,"other":3})");
    EXPECT_FALSE(parse_token_usage(none.root));
}

TEST(CodexTokenCounts, RepeatedNamesAndWhereTheRequestIdLies) {
    // The last of a repeated counter counts, even when it is not a count.
    Doc repeated(R"({"input_tokens":1,"input_tokens":4,"output_tokens":2,"output_tokens":-1,"total_tokens":6})");
    EXPECT_EQ(parse_token_usage(repeated.root), (Counters{4, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 6}));

    // The search goes through response_id and request_id of the payload, then the same two inside
    // info. An empty string or a number passes it on: the third case skips 1 and "" and takes "c"
    // before "d". A repeated key is settled by its last value first, so "a" followed by "" leaves
    // no id.
    struct Case {
        const char* payload;
        std::optional<std::string_view> id;
    } cases[] = {
        {R"({"response_id":"a","request_id":"b","info":{"response_id":"c"}})", "a"},
        {R"({"response_id":"","request_id":"b"})", "b"},
        {R"({"response_id":1,"request_id":"","info":{"request_id":"d","response_id":"c"}})", "c"},
        {R"({"info":{"response_id":"","request_id":"d"}})", "d"},
        {R"({"response_id":"a","response_id":""})", std::nullopt},
        {R"({"info":{"response_id":"c"},"info":{"other":1}})", std::nullopt},
        {R"({"info":["c"]})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const Case& k : cases) {
        Doc d(k.payload);
        EXPECT_EQ(response_id_of(d.root), k.id) << k.payload;
    }
}

TEST(CodexTokenCounts, DeltasOfTotalsWithResetAndRepeats) {
    UsageCountState st;
    Doc a(tc(R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":10,"total_tokens":110})"));
    auto r1 = token_count_usage(st, a.root, false);
    ASSERT_TRUE(r1 && r1->usage);
    // The state holds no earlier totals yet, so the first event counts whole.
    EXPECT_EQ(*r1->usage, c(100, 10, 40, 110));
    UsageRecord rec;
    normalize_token_usage(*r1->usage, rec);
    // input_tokens includes the cached part: 100 - 40 = 60 are fresh, while the total stays 110.
    EXPECT_EQ(rec.usage.inputTokens, 60u);
    EXPECT_EQ(rec.usage.cacheReadInputTokens, 40u);
    EXPECT_EQ(rec.usage.total, 110u);

    Doc b(tc(R"({"input_tokens":150,"cached_input_tokens":60,"output_tokens":30,"total_tokens":180})"));
    auto r2 = token_count_usage(st, b.root, false);
    ASSERT_TRUE(r2 && r2->usage);
    // Each counter is subtracted by itself: 150 - 100, 30 - 10, 60 - 40 and 180 - 110.
    EXPECT_EQ(*r2->usage, c(50, 20, 20, 70));

    // The same event written again counts nothing but is remembered.
    auto again = token_count_usage(st, b.root, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->usage);

    Doc reset(tc(R"({"input_tokens":30,"output_tokens":20,"total_tokens":50})"));
    auto r3 = token_count_usage(st, reset.root, false);
    ASSERT_TRUE(r3 && r3->usage);
    // Input fell from 150 to 30, so the running sum began anew and the totals are taken whole. The
    // cached counter is missing here and stays unset instead of becoming 0.
    EXPECT_EQ(*r3->usage, c(30, 20, std::nullopt, 50));

    // Without a total or a last there is no result at all, and the state keeps the snapshot of the
    // reset event for the next comparison.
    Doc empty(R"({"type":"token_count","info":{"model":"x"}})");
    EXPECT_FALSE(token_count_usage(st, empty.root, false));
    EXPECT_EQ(st.last, r3->snapshot);
}

TEST(CodexTokenCounts, ResponseIdMakesNoRepeatAndLastWins) {
    UsageCountState st;
    std::string total = R"({"input_tokens":10,"output_tokens":5})";
    Doc a(tc(total, "", R"(,"response_id":"r1")"));
    ASSERT_TRUE(token_count_usage(st, a.root, false)->usage);
    Doc b(tc(total, R"({"input_tokens":0,"output_tokens":0})", R"(,"response_id":"r2")"));
    auto zero = token_count_usage(st, b.root, false);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->usage);  // equal totals: zeros, and a last without use
    // The total has not moved since the first event, so 3 and 1 can come only from last.
    Doc c2(tc(total, R"({"input_tokens":3,"output_tokens":1})", R"(,"response_id":"r3")"));
    auto last = token_count_usage(st, c2.root, false);
    ASSERT_TRUE(last && last->usage);
    EXPECT_EQ(last->usage->input, 3u);
    EXPECT_EQ(last->usage->output, 1u);
}

TEST(CodexTokenCounts, RateLimitsAndCarriedTotals) {
    UsageCountState st;
    Doc a(tc(R"({"input_tokens":10,"output_tokens":1})", "", R"(,"rate_limits":{"limit_id":"a"})"));
    Doc b(tc(R"({"input_tokens":50,"output_tokens":5})", "", R"(,"rate_limits":{"limit_id":"b"})"));
    Doc a2(tc(R"({"input_tokens":15,"output_tokens":2})", "", R"(,"rate_limits":{"limit_id":"a"})"));
    token_count_usage(st, a.root, false);
    token_count_usage(st, b.root, false);
    // Totals are kept apart by limit_id: 15 - 10 = 5 and 2 - 1 = 1. Measured against the event of
    // "b", 15 after 50 would pass for a reset and count whole.
    EXPECT_EQ(token_count_usage(st, a2.root, false)->usage, c(5, 1, std::nullopt, std::nullopt));

    // A continued thread subtracts the carried totals; without a carried entry
    // only `last` can give usage.
    st.commit_file();
    Doc a3(tc(R"({"input_tokens":20,"output_tokens":4})", "", R"(,"rate_limits":{"limit_id":"a"})"));
    // The totals carried over for "a" are those of a2: 20 - 15 = 5 and 4 - 2 = 2.
    EXPECT_EQ(token_count_usage(st, a3.root, true)->usage, c(5, 2, std::nullopt, std::nullopt));
    Doc z(tc(R"({"input_tokens":20,"output_tokens":4})", "", R"(,"rate_limits":{"limit_id":"z"})"));
    EXPECT_FALSE(token_count_usage(st, z.root, true)->usage);
}

TEST(CodexTokenCounts, NormalisationCases) {
    // A missing output is derived from the total, 130 - 100 = 30. A total of 90 below the input
    // gives 0 and no observed output. In the last case the cache parts exceed the input, 100 - 80
    // - 30, so fresh input stops at 0 and the total is the sum of the parts, 0 + 1 + 80 + 30 =
    // 111.
    struct Case {
        Counters in;
        uint64_t input, output;
        std::optional<uint64_t> observed_output, observed_total;
    } cases[] = {
        {c(100, std::nullopt, std::nullopt, 130), 100, 30, 30, 130},
        {c(100, std::nullopt, std::nullopt, 90), 100, 0, std::nullopt, 90},
        {Counters{100, 1, 80, 30, std::nullopt, std::nullopt}, 0, 1, 1, 111},
    };
    for (const auto& k : cases) {
        UsageRecord r;
        normalize_token_usage(k.in, r);
        EXPECT_EQ(r.usage.inputTokens, k.input);
        EXPECT_EQ(r.usage.outputTokens, k.output);
        EXPECT_EQ(r.observed(Observed::Output), k.observed_output);
        EXPECT_EQ(r.observed(Observed::Total), k.observed_total);
    }
}

TEST(CodexTokenCounts, RecordModelAndDebugText) {
    Doc p(R"({"model":null,"info":{"model":"gpt-x"}})");
    Counters k = c(1, 2, std::nullopt, std::nullopt);
    // A model key that is present but null ends the search: the fallback is used, not the gpt-x
    // inside info.
    EXPECT_EQ(new_usage_record(k, p.root, "fallback", std::nullopt).model, "fallback");
    Doc q(R"({"info":{"model":"gpt-x"}})");
    UsageRecord r = new_usage_record(k, q.root, "fallback", std::string("id"));
    EXPECT_EQ(r.model, "gpt-x");
    EXPECT_EQ(r.messageId, "id");
    EXPECT_EQ(debug_text(k),
              "Counters { input: Some(1), output: Some(2), read: None, write: None, reasoning: None, total: None }");
    EXPECT_EQ(debug_text(Snapshot{std::nullopt, k}),
              "Snapshot { total: None, last: Some(Counters { input: Some(1), output: Some(2), read: None, write: "
              "None, reasoning: None, total: None }) }");
    // A counter of zero prints as Some(0), distinct from an unset one.
    const Counters all{0, 18446744073709551615ull, 7, 8, 9, 10};
    EXPECT_EQ(debug_text(Snapshot{all, std::nullopt}),
              "Snapshot { total: Some(Counters { input: Some(0), output: Some(18446744073709551615), read: Some(7), "
              "write: Some(8), reasoning: Some(9), total: Some(10) }), last: None }");
}
