// What a segment carries besides its own blocks: background as context
// references under per-category caps, earlier segments' pieces as collected
// references, and neighbouring segments merged while they fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/review_references.hpp"
#include "review/tokenizer.hpp"
#include "util/sha256.hpp"

namespace {

using namespace tallow;

// " hello" is one token and the pre-split keeps each repeat apart.
std::string tokens(size_t n) {
    // Each repeat is 6 bytes and one token, so sizes given in tokens can be exact: tokens(5000) is
    // 30,000 bytes.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " hello";
    return s;
}

ContextItem item(std::string key, ContextCategory category, std::string text) {
    ContextItem i;
    // The key is moved in first and the label then reads i.key, because the parameter no longer
    // holds its value after the move. The fixed line and path are what the tests expect to find
    // copied into references.
    i.key = std::move(key);
    i.label = "context · " + i.key;
    i.category = category;
    i.text = std::move(text);
    i.traceLine = 7;
    i.path = "/h/a.jsonl";
    return i;
}

// The ids follow the index, so "m1" in a reference proves it was taken from message 1. Role and
// locator stay unset until a test needs them.
std::vector<Msg> plain_messages(size_t n) {
    std::vector<Msg> ms(n);
    for (size_t i = 0; i < n; ++i) ms[i].msgId = "m" + std::to_string(i);
    return ms;
}

TEST(ContextReferences, AToolCategoryOverItsCap) {
    // The notice is counted with the real tokenizer, so the expected cut follows its wording. Its
    // length of 45 bytes is fixed further down.
    const uint64_t notice = o200k_count(kTruncatedNotice);
    std::vector<ContextItem> items = {item("a", ContextCategory::tools, tokens(5000)),
                                      item("b", ContextCategory::tools, tokens(4000)),
                                      item("c", ContextCategory::tools, tokens(1000)),
                                      item("e", ContextCategory::environment, tokens(10))};
    std::vector<ContextAnchor> anchors;
    // The third field is the message the item is anchored to, here 1, which is where msgId "m1"
    // comes from.
    for (const ContextItem& i : items) anchors.push_back(ContextAnchor{&i, 0, 1, false});
    auto got = make_context_references(anchors, plain_messages(2), 3);

    // Tools may take 8000 tokens. The first item uses 5000, leaving 3000 for an item of 4000, so
    // that one is cut to make room for the notice and the third gets nothing. Both the cut item
    // and the dropped one count as left out.
    EXPECT_EQ(got.leftOut, 2u);
    ASSERT_EQ(got.references.size(), 4u);
    const Reference& whole = got.references[0];
    EXPECT_EQ(whole.id, "H3.1");
    EXPECT_EQ(whole.msgId, "m1");
    EXPECT_EQ(whole.tokens, 5000u);
    EXPECT_EQ(whole.end, items[0].text.size());
    EXPECT_EQ(whole.traceKey, "a");
    EXPECT_EQ(whole.traceLine, 7u);
    EXPECT_EQ(whole.tracePath, "/h/a.jsonl");
    EXPECT_FALSE(whole.callId);
    const Reference& cut = got.references[1];
    EXPECT_EQ(cut.id, "H3.2");
    // The cut fills what remains after the notice to within one token: it is either 3000 - notice
    // or one less.
    EXPECT_LE(cut.tokens, 3000 - notice);
    EXPECT_GT(cut.tokens, 3000 - notice - 2);
    // The digest covers the kept prefix and not the whole item, so the citation can be proved from
    // its own range.
    EXPECT_EQ(cut.sha256, sha256_hex(std::string_view(items[1].text).substr(0, cut.end)));
    EXPECT_EQ(cut.tokens, o200k_count(std::string_view(items[1].text).substr(0, cut.end)));
    const Reference& note = got.references[2];
    // The notice takes the next number like any other reference. Its range and digest describe the
    // notice text, while the key after "truncated:" and the trace line come from the item that was
    // cut.
    EXPECT_EQ(note.id, "H3.3");
    EXPECT_EQ(note.label, "context · 背景缺口 · 工具定义");
    EXPECT_EQ(note.traceKey, "truncated:b");
    EXPECT_EQ(note.start, 0u);
    EXPECT_EQ(note.end, 45u);
    EXPECT_EQ(note.tokens, notice);
    EXPECT_EQ(note.sha256, sha256_hex(kTruncatedNotice));
    EXPECT_EQ(note.traceLine, 7u);
    EXPECT_EQ(got.references[3].id, "H3.4");  // other categories go on
    EXPECT_EQ(got.references[3].traceKey, "e");
}

TEST(ContextReferences, ExactlyTheCapAnEmptyTextAndACharacterTooBig) {
    std::vector<ContextItem> items = {item("a", ContextCategory::environment, tokens(1500)),
                                      item("empty", ContextCategory::environment, ""),
                                      item("b", ContextCategory::environment, tokens(500))};
    std::vector<ContextAnchor> anchors;
    for (const ContextItem& i : items) anchors.push_back(ContextAnchor{&i, 0, 0, false});
    auto got = make_context_references(anchors, plain_messages(1), 1);
    // 1500 and 500 tokens make exactly the 2000 allowed for the environment, so nothing is cut and
    // no notice is added. The empty item makes no reference and uses up no number, which is why
    // the last one is H1.2.
    EXPECT_EQ(got.leftOut, 0u);
    ASSERT_EQ(got.references.size(), 2u);
    EXPECT_EQ(got.references[1].id, "H1.2");

    // One token left, and the next item's first character needs more.
    const uint64_t notice = o200k_count(kTruncatedNotice);
    std::string wide;
    // Which characters need several tokens depends on the tokenizer's vocabulary, so the test
    // looks for one and stops if none qualifies.
    for (std::string c : {"𓀀", "𒀀", "𝔄", "ꙮ"})
        if (o200k_count(c) > 1) wide = c + c;
    ASSERT_FALSE(wide.empty());
    // Together the three items pass the cap, and the first leaves a single token once the notice
    // has its room. The wide item's first character costs at least two, so no part of it can be
    // cited: the notice alone stands for it, and "big" is dropped as well.
    std::vector<ContextItem> tight = {item("a", ContextCategory::environment, tokens(2000 - notice - 1)),
                                      item("wide", ContextCategory::environment, wide),
                                      item("big", ContextCategory::environment, tokens(100))};
    anchors.clear();
    for (const ContextItem& i : tight) anchors.push_back(ContextAnchor{&i, 0, 0, false});
    got = make_context_references(anchors, plain_messages(1), 1);
    EXPECT_EQ(got.leftOut, 2u);
    ASSERT_EQ(got.references.size(), 2u);
    EXPECT_EQ(got.references[1].traceKey, "truncated:wide");
}

TEST(ContextReferences, MessagePairsDropOnlyNeighbouringRepeats) {
    auto ms = plain_messages(6);
    // The first field is the message index, giving 4, 4, 5, 4. Neighbouring pieces of one message
    // fold together, but the return to 4 after 5 is kept.
    std::vector<SegmentPiece> pieces = {{4, 0, 0, 1, 1}, {4, 1, 0, 1, 1}, {5, 0, 0, 1, 1}, {4, 2, 0, 1, 1}};
    std::vector<uint64_t> got;
    for (const auto& [index, m] : message_pairs(pieces, ms)) got.push_back(index);
    EXPECT_EQ(got, (std::vector<uint64_t>{4, 5, 4}));
}

// A context whose background before line 10 holds items of the given sizes.
HistoryContext background_of(const std::vector<std::pair<ContextCategory, size_t>>& sizes) {
    HistoryContext c;
    c.path = "/h/a.jsonl";
    uint64_t line = 1;
    for (const auto& [category, n] : sizes) {
        ContextItem i = item("k" + std::to_string(line), category, tokens(n));
        // The index is taken from the list's size before the item is appended, so both the key map
        // and the change must be written ahead of the push, which also moves the item away.
        c.keyIndex[i.key] = c.items.size();
        c.changes.push_back(ContextChange{"kind", i.key, line++, c.items.size(), false, false});
        c.items.push_back(std::move(i));
    }
    return c;
}

TEST(MergePlanSegments, JoinWhileThePiecesAndTheirBackgroundFit) {
    std::vector<Msg> ms = plain_messages(2);
    for (size_t i = 0; i < 2; ++i) {
        ms[i].role = "assistant";
        ms[i].sourceLocator = JsonlLocator{SharedText("/h/a.jsonl"), 10 + i};
    }
    auto plan_of = [](std::vector<uint64_t> sizes) {
        ReviewPlan p;
        p.materialLimit = 200'000;
        // There are just two messages, so a third segment reuses message 1. The last field is the
        // piece's token count, and the one-byte range plays no part in the sizes.
        for (size_t i = 0; i < sizes.size(); ++i)
            p.segments.push_back({SegmentPiece{std::min<uint64_t>(i, 1), 0, 0, 1, sizes[i]}});
        return p;
    };
    struct Case {
        std::vector<std::pair<ContextCategory, size_t>> background;
        std::vector<uint64_t> sizes;
        size_t segments;
    };
    // The limit is 200,000 tokens and may be reached exactly. In the first case 100,000 + 90,000 +
    // 8000 + 2000 just fits, which also shows that background shared by two joined segments is
    // counted once. One more token of base instructions in the second case keeps them apart.
    const std::vector<Case> cases = {
        {{{ContextCategory::tools, 8000}, {ContextCategory::environment, 2000}}, {100'000, 90'000}, 1},
        {{{ContextCategory::tools, 8000}, {ContextCategory::environment, 2000}, {ContextCategory::baseInstructions, 1}},
         {100'000, 90'000},
         2},
        {{}, {100'000, 100'000}, 1},
        {{}, {100'000, 100'001}, 2},
        // A and B do not fit together; B and C do.
        {{}, {150'000, 100'000, 100'000}, 2},
    };
    for (const Case& c : cases) {
        std::vector<HistoryContext> contexts;
        if (!c.background.empty()) contexts.push_back(background_of(c.background));
        ReviewPlan plan = plan_of(c.sizes);
        ContextTokenMemo memo;
        merge_plan_segments(plan, contexts, ms, &memo);
        EXPECT_EQ(plan.segments.size(), c.segments) << c.sizes.size() << " " << c.background.size();
        uint64_t pieces = 0;
        // Merging regroups pieces and must neither lose nor repeat one.
        for (const auto& seg : plan.segments) pieces += seg.size();
        EXPECT_EQ(pieces, c.sizes.size());
    }
    // The count of two would also fit A joined with B, so the sizes are checked as well: A stays
    // alone, and its failure to join does not stop B and C from joining. This call also runs
    // without the memo.
    ReviewPlan abc = plan_of({150'000, 100'000, 100'000});
    merge_plan_segments(abc, {}, ms);
    ASSERT_EQ(abc.segments.size(), 2u);
    EXPECT_EQ(abc.segments[0].size(), 1u);
    EXPECT_EQ(abc.segments[1].size(), 2u);
}

TEST(SegmentContextReferences, AnchorsSortedByMessage) {
    std::vector<Msg> ms = plain_messages(3);
    ms[0].role = ms[2].role = "assistant";
    ms[0].sourceLocator = JsonlLocator{SharedText("/h/a.jsonl"), 20};
    ms[2].sourceLocator = JsonlLocator{SharedText("/h/a.jsonl"), 30};
    HistoryContext c = background_of({{ContextCategory::tools, 3}});
    c.changes.push_back(ContextChange{"kind", "later", 25, 0, false, false});
    std::vector<HistoryContext> contexts = {c};
    // The pieces are passed with message 2 ahead of message 0, yet references and their numbers
    // follow message order. The final 2 is the segment number in H2.2.
    auto got = segment_context_references(contexts, ms, {{2, 0, 0, 1, 1}, {0, 0, 0, 1, 1}}, 2);
    ASSERT_EQ(got.references.size(), 2u);
    EXPECT_EQ(got.references[0].messageIndex, 0u);
    EXPECT_EQ(got.references[1].messageIndex, 2u);
    EXPECT_EQ(got.references[1].id, "H2.2");
    EXPECT_TRUE(segment_context_references({}, ms, {{0, 0, 0, 1, 1}}, 1).references.empty());
}

// ---- Collected references ----

struct Session {
    std::vector<Msg> messages;
    // A message of one block; answers its index.
    uint64_t add(std::string role, std::string kind, std::optional<std::string> toolName = {},
                 std::optional<std::string> toolId = {}, bool meta = false) {
        Msg m;
        // The id uses the index the message is about to get. ref() builds the same "m" plus index,
        // and the two must stay in step or references would name no message.
        m.msgId = "m" + std::to_string(messages.size());
        m.role = std::move(role);
        Block b = new_block(std::move(kind), "x");
        b.toolName = std::move(toolName);
        b.toolId = std::move(toolId);
        m.blocks.push_back(std::move(b));
        if (meta) m.metaKind = std::string("meta");
        messages.push_back(std::move(m));
        return messages.size() - 1;
    }
};

Reference ref(uint64_t message, uint64_t tokens, uint64_t start = 0) {
    Reference r;
    r.id = "M" + std::to_string(message + 1) + ".B1";
    if (start) r.id += "@" + std::to_string(start) + "-9";
    r.msgId = "m" + std::to_string(message);
    r.messageIndex = message;
    r.label = "selected · x";
    r.start = start;
    r.tokens = tokens;
    return r;
}

std::vector<std::string> ids(const std::vector<Reference>& refs) {
    std::vector<std::string> out;
    for (const Reference& r : refs) out.push_back(r.id);
    return out;
}

TEST(CollectReferences, APromptTooLargeIsNotReplacedByAnOlderOne) {
    Session s;
    uint64_t old_prompt = s.add("user", "text");
    uint64_t call = s.add("assistant", "tool_use", "Read", "t1");
    uint64_t prompt = s.add("user", "text");
    uint64_t result = s.add("user", "tool_result", std::nullopt, "t1");
    std::vector<Reference> earlier = {ref(old_prompt, 10), ref(call, 5), ref(prompt, 2500)};
    std::vector<Reference> segment = {ref(result, 3)};
    // The result's tool id t1 brings in its call. The newest prompt, at 2500 tokens, passes the
    // budget of 2048, and the older one is left out although its 10 tokens would fit.
    auto got = collect_references(earlier, segment, s.messages, 2, 2048);
    // The id and the label are the earlier ones with a prefix, where P2 names the segment doing
    // the collecting.
    ASSERT_EQ(ids(got), std::vector<std::string>{"P2.M2.B1"});
    EXPECT_EQ(got[0].label, "context · 前段 · selected · x");
    EXPECT_EQ(got[0].tokens, 5u);
    EXPECT_TRUE(collect_references({}, segment, s.messages, 1, 2048).empty());
    EXPECT_TRUE(collect_references(earlier, segment, s.messages, 2, 0).empty());
}

TEST(CollectReferences, ToolPiecesWithinTheirLimitsInSessionOrder) {
    Session s;
    uint64_t prompt = s.add("user", "text");
    uint64_t meta = s.add("user", "text", {}, {}, true);
    std::vector<Reference> earlier = {ref(prompt, 1)};
    // Ten earlier calls of the tool, each answered.
    for (int i = 0; i < 10; ++i) {
        // Call c0 has index 2 and its result index 3, so call cN is at 2 + 2N. The twelve latest
        // are then indexes 10 to 21, from call c4 to the result of c9.
        std::string id = "c" + std::to_string(i);
        earlier.push_back(ref(s.add("assistant", "tool_use", "Bash", id), 1));
        earlier.push_back(ref(s.add("user", "tool_result", std::nullopt, id), 1));
    }
    earlier.push_back(ref(meta, 1));  // passed over as a prompt
    uint64_t now = s.add("assistant", "tool_use", "Bash", "c10");
    auto got = collect_references(earlier, {ref(now, 1)}, s.messages, 4, 2048);
    // The prompt, then 12 turns: the six latest calls with their results.
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0].id, "P4.M1.B1");
    EXPECT_EQ(got[1].messageIndex, 10u);  // call c4
    EXPECT_EQ(got.back().messageIndex, 21u);

    // A piece too large uses up a turn; a smaller older one is still taken.
    earlier = {ref(prompt, 1), ref(2, 3), ref(3, 1), ref(4, 1000), ref(5, 1)};
    got = collect_references(earlier, {ref(now, 1)}, s.messages, 2, 6);
    EXPECT_EQ(ids(got), (std::vector<std::string>{"P2.M1.B1", "P2.M3.B1", "P2.M4.B1", "P2.M6.B1"}));
}

TEST(PlanSpanTotal, AddsEveryPiece) {
    // Lengths are added as end minus start, 10 + 15 + 1 = 26. The token field, 1 for each piece,
    // is not counted.
    EXPECT_EQ(plan_span_total({{{0, 0, 0, 10, 1}, {0, 0, 10, 25, 1}}, {{1, 0, 3, 4, 1}}}), 26u);
    EXPECT_EQ(plan_span_total({}), 0u);
}

}  // namespace
