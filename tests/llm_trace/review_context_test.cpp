// Which background items apply to the messages under review: the state before
// them, the changes among them, and the requests tied to them by id.
#include "llm_trace/review_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tallow;

// Messages and contexts both default to this path, so they count as the same file unless a test
// passes another.
const std::string kFile = "/h/.codex/sessions/a.jsonl";

Msg msg_at(std::string id, std::string role, uint64_t line, const std::string& file = kFile) {
    Msg m;
    m.msgId = std::move(id);
    m.role = std::move(role);
    m.blocks.push_back(new_block("text", "x"));
    if (line) m.sourceLocator = JsonlLocator{SharedText(file), line};
    return m;
}

// A context whose changes are (kind, label, line, hasDelta, removed), each with
// an item keyed "k<line>" (or the key given), plus calls of (ids, items).
struct Step {
    std::string kind;
    std::string label;
    uint64_t line;
    // Adds to the state of the same kind and label instead of replacing it.
    bool delta = false;
    // Ends the state of that kind and label, including what deltas added to it.
    bool removes = false;
};

HistoryContext context_of(const std::vector<Step>& steps, const std::string& path = kFile,
                          std::vector<CallLink> calls = {}, size_t extra_items = 0) {
    HistoryContext c;
    c.path = path;
    for (const Step& s : steps) {
        ContextItem item;
        // The key is "kind:label:line", for example "tools:t:2", which is what the expected
        // strings below start with.
        item.key = s.kind + ":" + s.label + ":" + std::to_string(s.line);
        item.traceLine = s.line;
        // The index and the change both take the size before the item is appended, which is the
        // position the item is about to get. Appending first would make both point one too far.
        c.keyIndex[item.key] = c.items.size();
        c.changes.push_back(ContextChange{s.kind, s.label, s.line, c.items.size(), s.delta, s.removes});
        c.items.push_back(std::move(item));
    }
    // These items have no entry in changes, so they can be reached through calls alone. Their
    // positions follow those of the steps: with no steps, "call0" is item 0 and "call1" is item 1.
    for (size_t i = 0; i < extra_items; ++i) {
        ContextItem item;
        item.key = "call" + std::to_string(i);
        item.callId = "r" + std::to_string(i);
        c.keyIndex[item.key] = c.items.size();
        c.items.push_back(std::move(item));
    }
    c.calls = std::move(calls);
    return c;
}

// Anchors as "key@index" with a trailing "*" on background state.
std::vector<std::string> shown(const std::vector<ContextAnchor>& anchors) {
    std::vector<std::string> out;
    for (const ContextAnchor& a : anchors)
        out.push_back(a.item->key + "@" + std::to_string(a.messageIndex) + (a.state ? "*" : ""));
    return out;
}

// Pairs each index with a pointer into ms, so ms must not be resized or replaced while the result
// is in use. The order of the indices is kept as given.
std::vector<ReviewMessage> pairs(const std::vector<Msg>& ms, std::vector<uint64_t> indices) {
    std::vector<ReviewMessage> out;
    for (uint64_t i : indices) out.emplace_back(i, &ms[i]);
    return out;
}

TEST(ReviewTraceContext, AUserPromptTakesTheBackgroundUpToTheReply) {
    std::vector<Msg> ms = {msg_at("u", "user", 10), msg_at("a", "assistant", 20)};
    HistoryContext c = context_of({{"environment", "cwd", 5}, {"environment", "date", 15}, {"tools", "t", 25}});
    EXPECT_EQ(shown(review_trace_context(c, pairs(ms, {0, 1}), {})),
              (std::vector<std::string>{"environment:cwd:5@0*", "environment:date:15@0*"}));
    // Opened by the assistant, the step at 15 happens among the messages.
    EXPECT_EQ(shown(review_trace_context(c, pairs(ms, {1}), {})),
              (std::vector<std::string>{"environment:cwd:5@1*", "environment:date:15@1*"}));
    std::vector<Msg> from_assistant = {msg_at("a", "assistant", 10), msg_at("b", "assistant", 20)};
    EXPECT_EQ(shown(review_trace_context(c, pairs(from_assistant, {0, 1}), {})),
              (std::vector<std::string>{"environment:cwd:5@0*", "environment:date:15@1"}));
}

TEST(ReviewTraceContext, ReplacedAccumulatedAndRemovedState) {
    std::vector<Msg> ms = {msg_at("a", "assistant", 100)};
    struct Case {
        std::vector<Step> steps;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{{"tools", "t", 1}, {"tools", "t", 2}}, {"tools:t:2@0*"}},
        {{{"tools", "t", 1}, {"tools", "t", 2, true}}, {"tools:t:1@0*", "tools:t:2@0*"}},
        {{{"tools", "t", 1}, {"tools", "t", 2, true}, {"tools", "t", 3, false, true}}, {}},
        // Keys in kind then label order, then all by line.
        {{{"tools", "b", 1}, {"environment", "z", 2}, {"tools", "a", 3}},
         {"tools:b:1@0*", "environment:z:2@0*", "tools:a:3@0*"}},
    };
    // The temporary context lives until the end of the whole expression, and shown copies the keys
    // into strings before that.
    for (const Case& c : cases)
        EXPECT_EQ(shown(review_trace_context(context_of(c.steps), pairs(ms, {0}), {})), c.want);
}

TEST(ReviewTraceContext, StepsAmongTheMessagesGoToTheNextMessage) {
    std::vector<Msg> ms = {msg_at("a", "assistant", 50), msg_at("b", "assistant", 60)};
    HistoryContext c = context_of({{"tools", "t", 50}, {"tools", "t", 55}, {"tools", "t", 60}, {"tools", "t", 61}});
    // The messages are passed in reverse, yet the anchors follow the lines. A step on a message's
    // own line goes to that message, the one at 55 goes on to the message at 60, and the one at 61
    // has no message after it. Unlike background state, changes with the same label do not replace
    // each other here.
    EXPECT_EQ(shown(review_trace_context(c, pairs(ms, {1, 0}), {})),
              (std::vector<std::string>{"tools:t:50@0", "tools:t:55@1", "tools:t:60@1"}));
}

TEST(ReviewTraceContext, EarlierContextsComeFirstWhateverTheirLines) {
    const std::string other = "/h/.codex/sessions/old.jsonl";
    std::vector<HistoryContext> all = {context_of({{"tools", "t", 900}, {"environment", "e", 950}}, other),
                                       context_of({{"tools", "u", 3}})};
    std::vector<Msg> ms = {msg_at("a", "assistant", 10)};
    auto anchors = review_trace_context(all[1], pairs(ms, {0}), std::span(all).first(1));
    EXPECT_EQ(shown(anchors), (std::vector<std::string>{"tools:t:900@0*", "environment:e:950@0*", "tools:u:3@0*"}));
    // The context number is the position among the earlier contexts, and the reviewed context
    // comes right after them, here as 1.
    EXPECT_EQ(anchors[0].context, 0u);
    EXPECT_EQ(anchors[2].context, 1u);
}

TEST(ReviewTraceContext, RequestsTiedById) {
    std::vector<Msg> ms = {msg_at("x", "user", 0), msg_at("y", "assistant", 0), msg_at("x", "assistant", 0)};
    ms[1].uuid = "y";  // its own id twice is not ambiguous
    // Pads the list with copies of "z" up to index 7, so that a linked message sits far from the
    // others.
    ms.resize(8, msg_at("z", "assistant", 0));
    ms[7].msgId = "seven";
    // The id "x" belongs to messages 0 and 2 and so ties to neither, which leaves "seven" to place
    // item 0 at message 7. "nothing" matches no message, and the call without ids has nothing to
    // match. The results follow the order of the calls and of their items, not of the messages, so
    // call0@7 comes before call1@1.
    std::vector<CallLink> calls = {{{"x", "seven"}, {0}}, {{"nothing"}, {1}}, {{"y"}, {1, 0}}, {{}, {0}}};
    HistoryContext c = context_of({}, kFile, calls, 2);
    // No message of this file is linked: only request links, none background.
    EXPECT_EQ(shown(review_trace_context(c, pairs(ms, {0, 1, 2, 7}), {})),
              (std::vector<std::string>{"call0@7", "call1@1", "call0@1"}));
    // Messages read from another file do not name this file's requests.
    std::vector<Msg> elsewhere = {msg_at("y", "assistant", 4, "/h/other.jsonl")};
    // The id "y" would match the third call, but the locator names another file.
    EXPECT_TRUE(review_trace_context(c, pairs(elsewhere, {0}), {}).empty());
}

TEST(ReviewTraceContext, APrefixedContextPathMatchesThePlainLocator) {
    const std::string plain = "C:\\s\\a.jsonl";
    std::vector<Msg> ms = {msg_at("a", "assistant", 9, plain)};
    // The context path has the Windows extended-length prefix, and it must still match the locator
    // without it for the step to apply.
    HistoryContext c = context_of({{"tools", "t", 1}}, "\\\\?\\C:\\s\\a.jsonl");
    EXPECT_EQ(shown(review_trace_context(c, pairs(ms, {0}), {})), (std::vector<std::string>{"tools:t:1@0*"}));
    // Repeated separators do not matter; another file does.
    ms = {msg_at("a", "assistant", 9, "/h/.codex//sessions/a.jsonl")};
    EXPECT_EQ(review_trace_context(context_of({{"tools", "t", 1}}), pairs(ms, {0}), {}).size(), 1u);
}

TEST(FindTraceEntry, ByKey) {
    HistoryContext c = context_of({{"tools", "t", 1}});
    ASSERT_NE(find_trace_entry(c, "tools:t:1"), nullptr);
    EXPECT_EQ(find_trace_entry(c, "tools:t:1")->traceLine, 1u);
    EXPECT_EQ(find_trace_entry(c, "tools:t:2"), nullptr);
    // An empty context has no entry even for an empty key.
    EXPECT_EQ(find_trace_entry(HistoryContext{}, ""), nullptr);
}

}  // namespace
