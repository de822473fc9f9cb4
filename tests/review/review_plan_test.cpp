/*
 * Checks how chosen messages become a review plan: a token limit is read from YAML, blocks are
 * turned into text and cut into pieces within a segment budget, the selection is validated, and
 * the pieces are packed into segments. The steps are first tested alone and then together through
 * plan_review_selection. The combined tests need the fixture, which puts a session file where the
 * path check accepts it. They also pass in a TokenCountCache, whose state carries over from one
 * plan call to the next.
 */
#include "review/review_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "review/tokenizer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tallow;

Block text_block(std::string text) { return new_block("text", std::move(text)); }

// Messages built here share one msgId, so the tests tell them apart by index alone.
Msg plan_message_of(std::vector<Block> blocks) {
    Msg m;
    m.msgId = "m";
    m.role = "user";
    m.blocks = std::move(blocks);
    return m;
}

TEST(MaterialLimit, BuiltInIsParsedOnce) {
    EXPECT_EQ(material_limit(), 200000u);
    // Read after the first material_limit call, so the one parse has already happened and the
    // count must stay at 1.
    uint64_t parses = material_limit_parse_count();
    EXPECT_EQ(material_limit(), 200000u);
    EXPECT_EQ(material_limit_parse_count(), parses);
    EXPECT_EQ(parses, 1u);
}

TEST(MaterialLimit, DocumentsAcceptedAndRefused) {
    // Lines end in CRLF, and a sibling key follows the value, so the parser has to end the value
    // at the line break.
    auto doc = [](std::string value) {
        return "tallowmere:\r\n  review:\r\n    material-limit: " + value + "\r\n    version: x\r\n";
    };
    struct Case {
        std::string document;
        std::optional<uint64_t> limit;
    };
    // The smallest accepted limit is 4. A quoted number is a YAML string and is refused even
    // though its digits would do, while an explicit !!int tag is accepted. A missing key fails in
    // the same way as a bad value.
    const std::vector<Case> cases = {
        {doc("4"), 4},
        {doc("200000"), 200000},
        {doc("!!int 300000"), 300000},
        {doc("3"), std::nullopt},
        {doc("-1"), std::nullopt},
        {doc("2.5"), std::nullopt},
        {doc("\"200000\""), std::nullopt},
        {doc("'200000'"), std::nullopt},
        {doc("~"), std::nullopt},
        {doc("[1]"), std::nullopt},
        {"tallowmere:\r\n  review:\r\n    version: x\r\n", std::nullopt},
        {"other: 1\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_material_limit(c.document);
        if (c.limit) {
            ASSERT_TRUE(got) << c.document << got.error();
            EXPECT_EQ(*got, *c.limit);
        } else {
            ASSERT_FALSE(got) << c.document;
            EXPECT_EQ(got.error(), "positive material-limit") << c.document;
        }
    }
    // The unclosed list makes this malformed YAML, which is reported differently from a
    // well-formed document without a usable limit.
    EXPECT_EQ(parse_material_limit("a: [1, 2").error(), "valid review-prompt.yml");
}

// A tool call gives its name and input on separate lines, and an empty name drops the newline too.
// A question_reply ignores its own text and uses the question and answer from its rare data, so
// without that data it is empty. Thinking gives nothing, and a tool result keeps its outer spaces.
TEST(BlockText, ByKind) {
    Block use = new_block("tool_use", "");
    use.text.reset();
    use.toolName = "Read";
    use.toolInput = "{}";
    EXPECT_EQ(block_text(use), "Read\n{}");
    use.toolName = "";
    EXPECT_EQ(block_text(use), "{}");
    Block q = new_block("question_reply", "ignored");
    EXPECT_EQ(block_text(q), "");
    q.rare().questionReply = QuestionReply{};
    q.rare().questionReply->question = "Why?";
    q.rare().questionReply->answer = "Because.";
    EXPECT_EQ(block_text(q), "Why?\nBecause.");
    EXPECT_EQ(block_text(new_block("thinking", "deep")), "");
    EXPECT_EQ(block_text(new_block("tool_result", " out ")), " out ");
}

// An empty result means there is nothing to review. The ideographic space U+3000 counts as white
// space, but the no-break space U+00A0 does not and still makes a piece. A system_event yields
// nothing even with text in it.
TEST(BlockTokens, WhiteSpaceBlocksHaveNothingToReview) {
    EXPECT_FALSE(count_block_tokens(0, 100, 0, text_block(" \t\n\xE3\x80\x80\r\n")));
    EXPECT_FALSE(count_block_tokens(0, 100, 0, text_block("")));
    EXPECT_FALSE(count_block_tokens(0, 100, 0, new_block("system_event", "text")));
    auto nbsp = count_block_tokens(0, 100, 0, text_block("\xC2\xA0"));
    ASSERT_TRUE(nbsp);
    EXPECT_EQ(nbsp->pieces.size(), 1u);
}

TEST(BlockTokens, FitsInOnePieceAtExactlyTheBudget) {
    std::string text = "alpha beta gamma delta";
    // The budget is set to the text's own count, so this pins the comparison as inclusive: n
    // tokens still fit into a budget of n.
    uint64_t n = o200k_count(text);
    Block b = text_block(text);
    b.toolId = "t1";
    auto got = count_block_tokens(7, n, 3, b);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->pieces.size(), 1u);
    EXPECT_EQ(got->pieces[0], (SegmentPiece{7, 3, 0, text.size(), n}));
    // The toolId travels with the counted block, because packing later uses it to keep a call and
    // its result together.
    EXPECT_EQ(got->toolId, std::optional<std::string>("t1"));
}

// Pieces cover the text without gap, never split a character, and each holds
// at most the budget.
void expect_sound_pieces(const std::string& text, const BlockTokens& got, uint64_t budget) {
    // Holds the end of the previous piece. Each start must equal it, and the last end must equal
    // the text size, which together rule out gaps and overlaps.
    uint64_t pos = 0;
    for (const auto& p : got.pieces) {
        EXPECT_EQ(p.start, pos);
        EXPECT_GT(p.end, p.start);
        EXPECT_LE(p.tokens, budget);
        EXPECT_LE(p.end - p.start, kMaxPieceBytes);
        // UTF-8 continuation bytes have 10 as their top two bits, so a cut in front of one would
        // fall inside a character.
        EXPECT_TRUE(p.end == text.size() || (static_cast<unsigned char>(text[p.end]) & 0xC0) != 0x80);
        // Tokens are counted again on the piece alone, since a cut can change how the text around
        // it is tokenized.
        EXPECT_EQ(p.tokens, o200k_count(std::string_view(text).substr(p.start, p.end - p.start)));
        pos = p.end;
    }
    EXPECT_EQ(pos, text.size());
}

TEST(BlockTokens, CutsOnCharacterBoundariesWithinTheBudget) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "日本語のテキスト🙂 and words " + std::to_string(i) + "\n";
    // A budget of 4 is the tightest that always works: a UTF-8 character has at most 4 bytes, and
    // the encoding needs at most one token per byte.
    for (uint64_t budget : {4u, 5u, 17u, 100u}) {
        auto got = count_block_tokens(0, budget, 0, text_block(text));
        ASSERT_TRUE(got);
        EXPECT_GT(got->pieces.size(), 1u);
        expect_sound_pieces(text, *got, budget);
    }
}

// Each " the" is 4 bytes and one token, so the text has 5,000,000 tokens, half the budget. The cut
// can therefore come only from kMaxPieceBytes.
TEST(BlockTokens, LongTextIsCutByBytes) {
    std::string text;
    text.reserve(20'000'000);
    while (text.size() < 20'000'000) text += " the";
    auto got = count_block_tokens(0, 10'000'000, 0, text_block(text));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->pieces.size(), 2u);
    EXPECT_EQ(got->pieces[0].end, kMaxPieceBytes);
    EXPECT_EQ(got->pieces[0].tokens, kMaxPieceBytes / 4);
    EXPECT_EQ(got->pieces[1].end, text.size());
}

TEST(MessageTokens, BlankBlocksAreOmittedButKeepTheirPlace) {
    Msg m = plan_message_of({text_block("one"), text_block("  \n"), text_block("three"), text_block("four"),
                        text_block("five")});
    // Block 1 is blank and is counted as omitted. The others keep their original blockIndex, so a
    // piece still points at the right block of the message.
    MessageTokens got = count_message_tokens(m, 2, 100);
    EXPECT_EQ(got.omitted, 1u);
    std::vector<uint64_t> indices;
    for (const auto& b : got.blocks) indices.push_back(b.pieces.at(0).blockIndex);
    EXPECT_EQ(indices, (std::vector<uint64_t>{0, 2, 3, 4}));
}

// The budget is the limit less 29,048, but never below 4: 29,053 gives 5, while 29,052 and
// everything under it give 4.
TEST(SegmentBudget, FromTheLimit) {
    struct Case {
        uint64_t limit, budget;
    };
    for (auto c : std::vector<Case>{{0, 4}, {29'000, 4}, {29'052, 4}, {29'053, 5}, {29'058, 10}, {200'000, 170'952}})
        EXPECT_EQ(segment_budget(c.limit), c.budget) << c.limit;
}

TEST(Selection, Validation) {
    struct Case {
        std::vector<uint64_t> selected, context;
        std::string error;  // empty: valid
    };
    std::vector<uint64_t> many(15'000), context5000(5'000), context5001(5'001);
    for (size_t i = 0; i < many.size(); ++i) many[i] = i;
    // Context indexes start at 100,000, clear of the selected 0 to 14,999, so the large cases
    // cannot fail for overlapping. Selected and context are counted together: 15,000 + 5,000
    // passes, and one more is too large.
    for (size_t i = 0; i < context5001.size(); ++i) context5001[i] = 100'000 + i;
    context5000.assign(context5001.begin(), context5001.end() - 1);
    const std::vector<Case> cases = {
        {{3}, {3}, "REVIEW_INVALID_SELECTION"},
        {{}, {1}, "REVIEW_INVALID_SELECTION"},
        {{1, 1}, {}, "REVIEW_INVALID_SELECTION"},
        {many, context5000, ""},
        {many, context5001, "REVIEW_TOO_LARGE"},
        {{1, 2}, {3}, ""},
    };
    for (const auto& c : cases) {
        auto got = validate_selection(c.selected, c.context);
        EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.selected.size() << "+" << c.context.size();
    }
}

// A Claude Code history root with one session file, so that the path check passes.
struct PlanFixture : ::testing::Test {
    tmtest::IsolatedEnv env;
    std::string path;
    void SetUp() override {
        auto file = env.home() / ".claude" / "projects" / "-p" / "s.jsonl";
        tmtest::write_bytes(file, "{}\n");
        path = file.string();
    }
    // The digest keeps its default value, so requests made here look like the same session state
    // to the cache unless a test changes it.
    SelectionRequest request(std::vector<uint64_t> selected, std::vector<uint64_t> context = {},
                             std::vector<uint64_t> turns = {}) {
        SelectionRequest r;
        r.agent = "claude";
        r.path = path;
        r.selected = std::move(selected);
        r.context = std::move(context);
        r.turnStarts = std::move(turns);
        return r;
    }
};

// A text of exactly n tokens: "a" followed by n-1 of " a".
std::string plan_tokens(size_t n) {
    std::string s = "a";
    for (size_t i = 1; i < n; ++i) s += " a";
    return s;
}

TEST_F(PlanFixture, RefusedSelections) {
    std::vector<Msg> messages(12, plan_message_of({text_block("hello")}));
    // Message 1 has nothing to review, as one block is blank and the other is thinking. Selecting
    // it alone gives REVIEW_NO_EVIDENCE even with context that has text, so context does not count
    // as evidence.
    messages[1] = plan_message_of({text_block(" \n"), new_block("thinking", "why")});
    TokenCountCache cache;
    struct Case {
        SelectionRequest req;
        std::string error;
    };
    // Turn starts must be strictly ascending and selected: 5 twice, 7 before 4, and an unselected
    // 4 are each refused. Index 12 is one past the twelve messages.
    const std::vector<Case> cases = {
        {request({3}, {3}), "REVIEW_INVALID_SELECTION"},
        {request({5, 6}, {}, {5, 5}), "REVIEW_INVALID_SELECTION"},
        {request({4, 7}, {}, {7, 4}), "REVIEW_INVALID_SELECTION"},
        {request({5, 6}, {}, {4}), "REVIEW_INVALID_SELECTION"},
        {request({12}), "REVIEW_INVALID_SELECTION"},
        {request({1}, {0, 2}), "REVIEW_NO_EVIDENCE"},
    };
    for (const auto& c : cases) {
        auto got = plan_review_selection(cache, 200'000, c.req, messages);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    SelectionRequest outside = request({0});
    outside.path = (env.root() / "elsewhere.jsonl").string();
    // The file is really written, so the refusal comes from its location and not from its absence.
    tmtest::write_bytes(outside.path, "{}\n");
    auto got = plan_review_selection(cache, 200'000, outside, messages);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Session is outside this agent's history root");
}

TEST_F(PlanFixture, PacksGroupsAndUnitsIntoSegments) {
    auto sizes = [](const ReviewPlan& p) {
        std::vector<std::vector<uint64_t>> out;
        for (const auto& s : p.segments) {
            out.emplace_back();
            for (const auto& piece : s) out.back().push_back(piece.tokens);
        }
        return out;
    };
    using Sizes = std::vector<std::vector<uint64_t>>;
    struct Case {
        size_t second, third;
        Sizes expected;
    };
    // Budget 10: a first turn of 6 tokens, a second turn of two messages.
    for (const auto& c : std::vector<Case>{{3, 3, Sizes{{6}, {3, 3}}}, {3, 8, Sizes{{6, 3}, {8}}}}) {
        // With 3 and 3, the second turn needs 6 tokens, does not fit beside the first 6, and moves
        // whole to a new segment. With 3 and 8 it needs 11 and fits no segment, so it is split: 3
        // joins the 6, and 8 starts the next.
        std::vector<Msg> messages = {plan_message_of({text_block(plan_tokens(6))}), plan_message_of({text_block(plan_tokens(c.second))}),
                                     plan_message_of({text_block(plan_tokens(c.third))})};
        TokenCountCache cache;
        auto plan = plan_review_selection(cache, 29'058, request({0, 1, 2}, {}, {0, 1}), messages);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(sizes(*plan), c.expected);
        EXPECT_EQ(plan->inputTokens, 6 + c.second + c.third);
        EXPECT_EQ(plan->materialLimit, 29'058u);
    }
    // A tool call and its result stay together when their unit fits.
    Block call = text_block(plan_tokens(3));
    // The shared toolId makes the two messages one unit. The call alone would fit after the 5
    // tokens, but with its result the sum is 11, so both move on.
    call.toolId = "t";
    Block result = text_block(plan_tokens(3));
    result.toolId = "t";
    std::vector<Msg> messages = {plan_message_of({text_block(plan_tokens(5))}), plan_message_of({call}), plan_message_of({result})};
    TokenCountCache cache;
    auto plan = plan_review_selection(cache, 29'058, request({0, 1, 2}), messages);
    ASSERT_TRUE(plan);
    EXPECT_EQ(sizes(*plan), (Sizes{{5}, {3, 3}}));
}

// The cache counts messages, selected and context alike, so three are measured. Repeating the
// request adds none. Changing the digest marks a new session state, and all three are measured
// again although their text is the same.
TEST_F(PlanFixture, CacheMeasuresEachStateOnce) {
    std::vector<Msg> messages = {plan_message_of({text_block("one"), text_block(" ")}), plan_message_of({text_block("two")}),
                                 plan_message_of({text_block("three")})};
    TokenCountCache cache;
    SelectionRequest req = request({0, 1}, {2});
    auto first = plan_review_selection(cache, 200'000, req, messages);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->omittedBlocks, 1u);
    EXPECT_EQ(cache.measured(), 3u);
    ASSERT_TRUE(plan_review_selection(cache, 200'000, req, messages));
    EXPECT_EQ(cache.measured(), 3u);
    req.digest[0] = 1;
    ASSERT_TRUE(plan_review_selection(cache, 200'000, req, messages));
    EXPECT_EQ(cache.measured(), 6u);
}

// The byte \xFF is not valid UTF-8, so counting message 0 fails. The failure stays in the cache:
// the next request selects only the valid message 1 and gets the same error.
TEST_F(PlanFixture, FaultPoisonsTheCache) {
    std::vector<Msg> messages = {plan_message_of({text_block("bad \xFF utf-8")}), plan_message_of({text_block("fine")})};
    TokenCountCache cache;
    auto got = plan_review_selection(cache, 200'000, request({0}), messages);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "REVIEW_INVALID_SELECTION");
    got = plan_review_selection(cache, 200'000, request({1}), messages);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "REVIEW_INVALID_SELECTION");
}

// A wrongly cased agent name, a path under another agent's root, one outside the root and a
// missing file all end in the same REVIEW_STALE, so callers cannot tell them apart by the error.
TEST_F(PlanFixture, ReadReviewSessionRefusals) {
    for (const auto& [agent, p] : std::vector<std::pair<std::string, std::string>>{
             {"Claude", path},
             {"pi", path},
             {"claude", (env.root() / "outside.jsonl").string()},
             {"claude", (env.home() / ".claude" / "projects" / "-p" / "gone.jsonl").string()}}) {
        auto got = read_review_session(agent, p);
        ASSERT_FALSE(got) << agent << " " << p;
        EXPECT_EQ(got.error(), "REVIEW_STALE");
    }
    EXPECT_TRUE(read_review_session("claude", path));
}

}  // namespace
