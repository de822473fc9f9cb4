// The records every model-request trace reader fills: the calls an agent made
// to its model, the request sections they carried (shared by position in one
// list, so that a session's base instructions are stored once for all its
// calls), and the timeline of compactions and background changes. Also the
// exact JSON text the interface receives, and the merge of captured calls into
// rebuilt ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

class JsonWriter;

struct LlmToolCall {
    std::string id;
    std::string name;
    // The arguments as compact JSON text with every object's keys sorted.
    std::string arguments = "null";
    std::optional<std::string> status;
    bool operator==(const LlmToolCall&) const = default;
};

struct LlmResponse {
    std::optional<std::string> text;  // a one-line summary
    std::vector<LlmToolCall> tools;
    bool operator==(const LlmResponse&) const = default;
};

struct LlmCall {
    std::string id;
    uint64_t line = 0;
    std::vector<uint64_t> anchorLines;
    std::vector<std::string> anchorIds;
    std::optional<std::string> turnId;
    std::optional<std::string> model;
    std::vector<uint64_t> evidence;  // positions in LlmTrace::evidence
    std::vector<std::string> gaps;
    std::optional<uint64_t> startedAtMs;
    std::optional<uint64_t> sequence;
    std::optional<LlmResponse> response;
    std::optional<std::string> previousToolsCallId;
    // Never written: links between requests and responses, used when merging.
    std::optional<std::string> previousResponseId;
    std::optional<std::string> responseId;
    bool operator==(const LlmCall&) const = default;
};

// Where a section belongs.
enum class TraceScope : uint8_t { Session, Turn, Request, Response };

// What a section is.
enum class TraceKind : uint8_t {
    Instruction,
    Tools,
    ToolResult,
    DiscoveredTool,
    Environment,
    SkillCatalog,
    Skill,
    Rag,
    Memory,
    Input,
    Output,
};

std::string_view trace_scope_name(TraceScope scope);
std::string_view trace_kind_name(TraceKind kind);

struct TraceEvidence {
    uint64_t line = 0;
    TraceScope scope = TraceScope::Session;
    TraceKind kind = TraceKind::Input;
    std::string label;
    std::string text;
    bool operator==(const TraceEvidence&) const = default;
};

struct TraceSummary {
    uint64_t line = 0;
    std::string text;
    bool operator==(const TraceSummary&) const = default;
};

struct TraceChange {
    uint64_t line = 0;
    std::string kind;
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> delta;
    bool operator==(const TraceChange&) const = default;
};

struct TraceEvent {
    enum class Kind : uint8_t { Compaction, Background };
    Kind kind = Kind::Compaction;
    uint64_t line = 0;
    std::optional<std::string> turnId;
    std::optional<TraceSummary> summary;  // compaction only
    bool initial = false;                 // background only
    std::vector<TraceChange> changes;     // background only
    bool operator==(const TraceEvent&) const = default;
};

struct LlmTrace {
    std::vector<LlmCall> calls;
    std::vector<TraceEvidence> evidence;
    std::vector<TraceEvent> events;
    // Not written: texts kept whole (review material) instead of previews.
    bool full = false;
};

// Appends a section and answers its position.
uint64_t add_evidence(LlmTrace& trace, uint64_t line, TraceScope scope, TraceKind kind, std::string label,
                      std::string text);

// Moves the calls and sections of `incoming` (captured requests) into `trace`:
// a call of `trace` whose id is an incoming response id, or that shares an
// anchor id with an incoming call, is dropped; incoming calls follow the rest
// with their section positions shifted past the sections already there.
// Incoming events are dropped.
void merge_trace_calls(LlmTrace& trace, LlmTrace&& incoming);

// The compact JSON text {"calls":[…],"evidence":[…],"events":[…]}.
std::string serialize_llm_trace(const LlmTrace& trace);

// Positions in each of a trace's three lists.
struct TracePositions {
    uint64_t calls = 0, evidence = 0, events = 0;
    bool operator==(const TracePositions&) const = default;
};

// Where `now` stops repeating `before`: in each list, the first position
// whose item differs (or that one of the two lacks). Items are compared
// whole, the fields that are never written included.
TracePositions first_trace_differences(const LlmTrace& before, const LlmTrace& now);

// What a reply carries of each item. The light form leaves out what only an
// opened call card shows: the sections' texts and the tools' arguments (a
// session of hundreds of megabytes carries tens of megabytes of them).
enum class TraceForm : uint8_t { Whole, Light };

// The same text as serialize_llm_trace (or its light form), with each list
// from its position in `from` on, and the members that `more` writes after
// the events.
std::string serialize_llm_trace_from(const LlmTrace& trace, TracePositions from,
                                     const std::function<void(JsonWriter&)>& more,
                                     TraceForm form = TraceForm::Whole);

// One call whole, as an opened card shows it: {"call":{…},"evidence":[…]},
// the call as the whole form writes it and its sections in the call's order.
std::string serialize_llm_call(const LlmTrace& trace, const LlmCall& call);

}  // namespace tallow
