// The trace records' JSON text and the merge of captured calls.
#include <gtest/gtest.h>

#include "llm_trace/trace.hpp"

// Records are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using tallow::LlmCall;
using tallow::LlmTrace;
using tallow::TraceEvent;

// The whole text is compared, so the order of the keys counts as well as the values. An unset
// turnId or model is written as null, while unset times, sequence, response and
// previousToolsCallId are left out.
TEST(TraceJson, WritesEveryRecordInItsOrder) {
    LlmTrace trace;
    // An empty trace still writes its three arrays.
    EXPECT_EQ(tallow::serialize_llm_trace(trace), R"({"calls":[],"evidence":[],"events":[]})");

    LlmCall bare{.id = "c1", .line = 3};
    // Both links are set on this call, yet neither appears in the expected text: they serve the
    // merge and aren't part of the JSON.
    bare.previousResponseId = "never";
    bare.responseId = "written";
    LlmCall rich{.id = "c2", .line = 9, .anchorLines = {9, 10}, .anchorIds = {"u\"1"}, .turnId = "t", .model = "m",
                 .evidence = {0}, .gaps = {"g"}, .startedAtMs = 5, .sequence = 2};
    // Arguments are held as JSON text and written as JSON, not as a quoted string: "a" stays
    // before "b" as given, and the text "null" becomes a null. The missing text and the first
    // tool's missing status leave no key behind.
    rich.response = tallow::LlmResponse{.text = std::nullopt,
                                        .tools = {{"id1", "run", R"({"a":2,"b":1})", std::nullopt},
                                                  {"id2", "ask", "null", "done"}}};
    rich.previousToolsCallId = "c1";
    LlmCall empty{.id = "c3", .line = 11};
    // A response without tools still writes an empty list for them.
    empty.response = tallow::LlmResponse{.text = "hi"};
    trace.calls = {bare, rich, empty};
    tallow::add_evidence(trace, 9, tallow::TraceScope::Turn, tallow::TraceKind::ToolResult, "t1", "a\nb\x01");
    trace.events.push_back(TraceEvent{TraceEvent::Kind::Compaction, 4});
    trace.events.push_back(TraceEvent{TraceEvent::Kind::Compaction, 5, "turn", tallow::TraceSummary{6, "s"}});
    TraceEvent background{TraceEvent::Kind::Background, 7};
    background.initial = true;
    // A change carries a value or a delta, and the one that is unset is omitted.
    background.changes = {{7, "model", "模型", "m1", std::nullopt}, {8, "skills", "技能", std::nullopt, "+x"}};
    trace.events.push_back(background);

    EXPECT_EQ(tallow::serialize_llm_trace(trace),
              R"({"calls":[)"
              R"({"id":"c1","line":3,"anchorLines":[],"anchorIds":[],"turnId":null,"model":null,"evidence":[],"gaps":[]},)"
              R"({"id":"c2","line":9,"anchorLines":[9,10],"anchorIds":["u\"1"],"turnId":"t","model":"m","evidence":[0],)"
              R"("gaps":["g"],"startedAtMs":5,"sequence":2,"response":{"tools":[{"id":"id1","name":"run","arguments":{"a":2,"b":1}},)"
              R"({"id":"id2","name":"ask","arguments":null,"status":"done"}]},"previousToolsCallId":"c1"},)"
              R"({"id":"c3","line":11,"anchorLines":[],"anchorIds":[],"turnId":null,"model":null,"evidence":[],"gaps":[],)"
              R"("response":{"text":"hi","tools":[]}}],)"
              R"("evidence":[{"line":9,"scope":"turn","kind":"toolResult","label":"t1","text":"a\nb\u0001"}],)"
              R"("events":[{"kind":"compaction","line":4},{"kind":"compaction","line":5,"turnId":"turn","summary":{"line":6,"text":"s"}},)"
              R"({"kind":"background","line":7,"initial":true,"changes":[{"line":7,"kind":"model","label":"模型","value":"m1"},)"
              R"({"line":8,"kind":"skills","label":"技能","delta":"+x"}]}]})");
}

// Two of the three rebuilt calls are replaced, one matched by response id and one by a shared
// anchor. The third has no counterpart and stays.
TEST(TraceMerge, CapturedCallsReplaceTheRebuiltOnesTheyMatch) {
    LlmTrace rebuilt;
    // Five entries are already present, so captured evidence has to be renumbered when it is
    // appended; with an empty list a missing shift would go unnoticed.
    for (int i = 0; i < 5; ++i)
        tallow::add_evidence(rebuilt, 1, tallow::TraceScope::Request, tallow::TraceKind::Input, "", "r");
    rebuilt.calls = {LlmCall{.id = "resp_1", .line = 1},
                     LlmCall{.id = "keep", .line = 2, .anchorIds = {"x"}},
                     LlmCall{.id = "anchored", .line = 3, .anchorIds = {"y", "shared"}}};
    rebuilt.events.push_back(TraceEvent{TraceEvent::Kind::Compaction, 8});

    LlmTrace captured;
    for (int i = 0; i < 3; ++i)
        tallow::add_evidence(captured, 1, tallow::TraceScope::Request, tallow::TraceKind::Tools, "", "c");
    LlmCall byResponse{.id = "cap1", .line = 1, .evidence = {0, 2}};
    // This equals the id of the first rebuilt call, which has no anchors, so the response id is
    // the one link between the two.
    byResponse.responseId = "resp_1";
    // One common anchor is enough: the rebuilt call also has "y", which this one lacks.
    captured.calls = {byResponse, LlmCall{.id = "cap2", .line = 2, .anchorIds = {"shared"}, .evidence = {1}}};
    captured.events.push_back(TraceEvent{TraceEvent::Kind::Compaction, 99});

    tallow::merge_trace_calls(rebuilt, std::move(captured));
    ASSERT_EQ(rebuilt.calls.size(), 3u);
    EXPECT_EQ(rebuilt.calls[0].id, "keep");
    EXPECT_EQ(rebuilt.calls[1].id, "cap1");
    // Indexes 0 and 2 move up by the five entries already there and become 5 and 7; index 1 of the
    // other call becomes 6.
    EXPECT_EQ(rebuilt.calls[1].evidence, (std::vector<uint64_t>{5, 7}));
    EXPECT_EQ(rebuilt.calls[2].evidence, (std::vector<uint64_t>{6}));
    EXPECT_EQ(rebuilt.evidence.size(), 8u);
    ASSERT_EQ(rebuilt.events.size(), 1u);
    EXPECT_EQ(rebuilt.events[0].line, 8u);

    // Nothing captured: nothing removed.
    LlmTrace again = rebuilt;
    tallow::merge_trace_calls(again, LlmTrace{});
    EXPECT_EQ(tallow::serialize_llm_trace(again), tallow::serialize_llm_trace(rebuilt));
}

}  // namespace
