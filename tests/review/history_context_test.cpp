// A history file's trace turned into citable background: items, keys, labels,
// categories, changes in line order and the items each request carried.
#include "review/history_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

using namespace tallow;

// A missing value with no delta stands for the removal of the field, while a delta alone still
// carries text.
TraceChange change(uint64_t line, std::string kind, std::string label, std::optional<std::string> value,
                   std::optional<std::string> delta = std::nullopt) {
    return TraceChange{line, std::move(kind), std::move(label), std::move(value), std::move(delta)};
}

TraceEvent background(std::vector<TraceChange> changes) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::Background;
    e.changes = std::move(changes);
    return e;
}

TEST(HistoryContext, AnEmptyTraceGivesAnEmptyContext) {
    HistoryContext c = history_context_from_trace(LlmTrace{}, "/h/a.jsonl");
    EXPECT_EQ(c.path, fs::path("/h/a.jsonl"));
    EXPECT_TRUE(c.items.empty());
    EXPECT_TRUE(c.changes.empty());
    EXPECT_TRUE(c.calls.empty());
    EXPECT_TRUE(c.keyIndex.empty());
}

// Items keep the order in which they are met, and changes are sorted by line and point back at
// items by index. The input lines run 9, 3, 3, 4, so a mix-up of the two orders would show.
TEST(HistoryContext, BackgroundChanges) {
    LlmTrace t;
    TraceEvent compaction;
    compaction.changes = {change(1, "tools", "skipped", "x")};  // compactions are not background
    t.events.push_back(compaction);
    t.events.push_back(background({
        change(9, "instruction", "developer", std::nullopt),
        change(3, "instruction", "developerInstructions", "v", "d"),
        change(3, "instruction", "projectInstructions", std::nullopt, "only delta"),
        change(4, "instruction", "system", "s"),
        change(5, "memory", "m", "not background"),
        change(6, "skill", "s", "k"),
        change(7, "environment", "cwd", "/w"),
    }));
    // Line, kind, label and text repeat the earlier removal, so the key is the same. No new item
    // appears, but the change is recorded a second time.
    t.events.push_back(background({change(9, "instruction", "developer", std::nullopt)}));
    HistoryContext c = history_context_from_trace(t, "/h/a.jsonl");

    ASSERT_EQ(c.items.size(), 6u);  // the repeated removal is one item
    const ContextItem& removed = c.items[0];
    // A removal has no text of its own, so a fixed sentence saying that the record removes this
    // field is cited and hashed in its place.
    EXPECT_EQ(removed.text, "历史记录移除此字段");
    EXPECT_EQ(removed.label, "context · instruction · developer · 背景记录");
    // The key joins line, kind and label with the digest of the text, so the same field with
    // another text gets an item of its own.
    EXPECT_EQ(removed.key, "history:9:instruction:developer:" + sha256_hex("历史记录移除此字段"));
    EXPECT_EQ(removed.traceLine, 9u);
    EXPECT_EQ(removed.path, "/h/a.jsonl");
    EXPECT_FALSE(removed.callId);
    // With both a value and a delta, the text is the value, while the label ending and hasDelta
    // still report the delta. The next item has just a delta, which then becomes its text.
    EXPECT_EQ(c.items[1].text, "v");
    EXPECT_EQ(c.items[1].label, "context · instruction · developerInstructions · 背景增量原文");
    EXPECT_EQ(c.items[2].text, "only delta");
    std::vector<ContextCategory> categories;
    for (const ContextItem& i : c.items) categories.push_back(i.category);
    // developer and developerInstructions share one category, and system counts as base
    // instructions. The category decides which cap an item is later charged to.
    EXPECT_EQ(categories, (std::vector<ContextCategory>{
                              ContextCategory::developerInstructions, ContextCategory::developerInstructions,
                              ContextCategory::projectInstructions, ContextCategory::baseInstructions,
                              ContextCategory::skillCatalog, ContextCategory::environment}));

    // By line, equal lines in the order met; the repeat points at one item.
    std::vector<std::pair<uint64_t, size_t>> order;
    for (const ContextChange& ch : c.changes) order.emplace_back(ch.line, ch.item);
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, size_t>>{{3, 1}, {3, 2}, {4, 3}, {6, 4}, {7, 5}, {9, 0}, {9, 0}}));
    EXPECT_TRUE(c.changes[0].hasDelta);
    EXPECT_FALSE(c.changes[0].removed);
    EXPECT_TRUE(c.changes[5].removed);
    EXPECT_FALSE(c.changes[5].hasDelta);
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(c.keyIndex.at(c.items[i].key), i);
}

// What a call cites depends on scope and kind together: tools from the request and a skill from
// the turn are kept, while tools or instructions of the turn, the request's input and session
// sections are not.
TEST(HistoryContext, RequestSections) {
    LlmTrace t;
    auto section = [&](TraceScope scope, TraceKind kind, std::string label, std::string text) {
        return add_evidence(t, 2, scope, kind, std::move(label), std::move(text));
    };
    uint64_t tools = section(TraceScope::Request, TraceKind::Tools, "Read", "tool defs");
    uint64_t turn_tools = section(TraceScope::Turn, TraceKind::Tools, "t", "x");
    uint64_t turn_instruction = section(TraceScope::Turn, TraceKind::Instruction, "i", "x");
    uint64_t turn_skill = section(TraceScope::Turn, TraceKind::Skill, "sk", "skill body");
    uint64_t session = section(TraceScope::Session, TraceKind::Tools, "s", "x");
    uint64_t input = section(TraceScope::Request, TraceKind::Input, "user", "x");
    LlmCall a;
    a.id = "r1";
    a.anchorIds = {"m1"};
    // The tools section is listed twice but is expected once among the call's items.
    a.evidence = {tools, turn_tools, turn_instruction, turn_skill, tools, input};
    LlmCall unanchored = a;
    // Without anchors a call cannot be tied to a message, so it adds neither a call nor items. It
    // stands first, so any item it made would show up as items[0] with r0 in its key.
    unanchored.id = "r0";
    unanchored.anchorIds = {};
    LlmCall only_session = a;
    only_session.id = "r2";
    // A call whose sections are all passed over is left out too, which leaves two of the four.
    only_session.evidence = {session};
    LlmCall same = a;  // the same request's sections again make no new items
    t.calls = {unanchored, a, only_session, same};
    HistoryContext c = history_context_from_trace(t, "relative/a.jsonl");

    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.items[0].label, "context · 已关联请求 · tools · Read · r1");
    EXPECT_EQ(c.items[0].key, "call:r1:2:request:tools:" + sha256_hex("tool defs"));
    EXPECT_EQ(c.items[0].callId, "r1");
    // Items from a request have no trace line of their own, unlike those from background changes.
    EXPECT_FALSE(c.items[0].traceLine);
    EXPECT_FALSE(c.items[0].path);  // a relative path has no display form
    EXPECT_EQ(c.items[1].label, "context · 轮次记录 · skill · sk · r1");
    EXPECT_EQ(c.items[1].category, ContextCategory::skillCatalog);
    ASSERT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(c.calls[0].anchorIds, std::vector<std::string>{"m1"});
    EXPECT_EQ(c.calls[0].items, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(c.calls[1].items, (std::vector<size_t>{0, 1}));
}

TEST(SessionHistoryFiles, EachFileOnceOrTheSessionItself) {
    auto at = [](std::string path, uint64_t line) {
        Msg m;
        m.sourceLocator = JsonlLocator{SharedText(std::move(path)), line};
        return m;
    };
    Msg zst;
    zst.sourceLocator = ZstdJsonlLocator{SharedText("/b.jsonl.zst"), 1};
    Msg projected;
    projected.sourceLocator = CodexProjectionLocator{SharedText("/db"), SharedText("t"), {}, "i", 0};
    // Files come in the order first met, compressed ones included. A database projection or a
    // message without a locator names no history file, and the session path is used just when no
    // message gives one.
    std::vector<Msg> ms = {projected, at("/a.jsonl", 1), zst, at("/a.jsonl", 2), Msg{}};
    EXPECT_EQ(session_history_files("/s.jsonl", ms), (std::vector<std::string>{"/a.jsonl", "/b.jsonl.zst"}));
    EXPECT_EQ(session_history_files("/s.jsonl", {projected, Msg{}}), std::vector<std::string>{"/s.jsonl"});
}

TEST(DisplayTracePath, AbsoluteOnly) {
    EXPECT_EQ(display_trace_path("/h/a.jsonl"), "/h/a.jsonl");
    EXPECT_FALSE(display_trace_path("a.jsonl"));
    // A URI-like name does not start at the root, so it gets no display path either.
    EXPECT_FALSE(display_trace_path("codex://abc"));
}

TEST(LoadHistoryContexts, OneContextPerRolloutFileAndNoneForAFailingOne) {
    tmtest::IsolatedEnv env;
    const std::string rollout =
        tmtest::read_file(fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace/codex/rollout.jsonl");
    const fs::path day = env.home() / ".codex/sessions/2026/01/01";
    const fs::path first = day / "rollout-2026-01-01T00-00-00-a.jsonl";
    const fs::path second = day / "rollout-2026-01-01T00-00-01-b.jsonl";
    tmtest::write_bytes(first, rollout);
    tmtest::write_bytes(second, rollout);
    auto at = [](const fs::path& path) {
        Msg m;
        m.sourceLocator = JsonlLocator{SharedText(path.string()), 1};
        return m;
    };
    std::vector<Msg> ms = {at(first), at(second)};
    // The session path names the second file, yet both are loaded in message order: the messages'
    // locators decide. The files hold the same bytes, so the contexts differ by path and not by
    // content.
    auto contexts = load_history_contexts("codex", second.string(), ms);
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0].path, fs::canonical(first));
    EXPECT_EQ(contexts[1].path, fs::canonical(second));
    EXPECT_FALSE(contexts[0].items.empty());
    EXPECT_EQ(contexts[0].items.front().path, fs::canonical(first).string());

    // A file outside the history root fails its trace and is left out.
    const fs::path outside = env.root() / "elsewhere/rollout.jsonl";
    tmtest::write_bytes(outside, rollout);
    // The failing file comes first, which shows that loading goes on past it. Its error is visible
    // only when that file is assembled directly, as below.
    ms = {at(outside), at(second)};
    contexts = load_history_contexts("codex", second.string(), ms);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].path, fs::canonical(second));
    EXPECT_EQ(assemble_history_context("codex", outside.string()).error(), "Session is outside this agent's history root");
}

}  // namespace
