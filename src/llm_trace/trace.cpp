/*
 * Joins captured calls into a rebuilt trace, and turns a trace, its tail or one call into compact
 * JSON text. Calls name their sections by position in the trace's evidence list, and the code
 * keeps those positions true: a merge appends sections and shifts the incoming positions, and a
 * tail is written with the positions it has in the full list. What first_trace_differences answers
 * has the form serialize_llm_trace_from takes as its start. The full, light and single-call texts
 * share the same write helpers, so they agree on member names and order.
 */
#include "llm_trace/trace.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "util/huge_pages.hpp"
#include "util/json_writer.hpp"

namespace tallow {

std::string_view trace_scope_name(TraceScope scope) {
    switch (scope) {
        case TraceScope::Session: return "session";
        case TraceScope::Turn: return "turn";
        case TraceScope::Request: return "request";
        case TraceScope::Response: return "response";
    }
    // Reached only for a value outside the enumerators. Without a default case, compilers can
    // still warn when a new enumerator has no name here.
    return "session";
}

std::string_view trace_kind_name(TraceKind kind) {
    switch (kind) {
        case TraceKind::Instruction: return "instruction";
        case TraceKind::Tools: return "tools";
        case TraceKind::ToolResult: return "toolResult";
        case TraceKind::DiscoveredTool: return "discoveredTool";
        case TraceKind::Environment: return "environment";
        case TraceKind::SkillCatalog: return "skillCatalog";
        case TraceKind::Skill: return "skill";
        case TraceKind::Rag: return "rag";
        case TraceKind::Memory: return "memory";
        case TraceKind::Input: return "input";
        case TraceKind::Output: return "output";
    }
    return "input";
}

uint64_t add_evidence(LlmTrace& trace, uint64_t line, TraceScope scope, TraceKind kind, std::string label,
                      std::string text) {
    trace.evidence.push_back(TraceEvidence{line, scope, kind, std::move(label), std::move(text)});
    return trace.evidence.size() - 1;
}

// Sections of the dropped calls stay in the list: removing them would move the later ones and
// break the positions held by the calls that remain.
void merge_trace_calls(LlmTrace& trace, LlmTrace&& incoming) {
    std::unordered_set<std::string> responseIds, anchorIds;
    for (const LlmCall& call : incoming.calls) {
        if (call.responseId) responseIds.insert(*call.responseId);
        anchorIds.insert(call.anchorIds.begin(), call.anchorIds.end());
    }
    // Both id sets are complete before this runs, so one pass over the trace's calls is enough,
    // whichever incoming call replaces them.
    std::erase_if(trace.calls, [&](const LlmCall& call) {
        if (responseIds.contains(call.id)) return true;
        return std::ranges::any_of(call.anchorIds, [&](const std::string& id) { return anchorIds.contains(id); });
    });
    // Must be read before the insert. With 5 sections already there, an incoming call that names
    // sections 0 and 2 names 5 and 7 afterwards.
    const uint64_t shift = trace.evidence.size();
    trace.evidence.insert(trace.evidence.end(), std::make_move_iterator(incoming.evidence.begin()),
                          std::make_move_iterator(incoming.evidence.end()));
    for (LlmCall& call : incoming.calls) {
        for (uint64_t& at : call.evidence) at += shift;
        trace.calls.push_back(std::move(call));
    }
    // Leaves an empty trace instead of moved-from items; the incoming events go here, and its full
    // flag is not carried over.
    incoming = LlmTrace{};
}

namespace {

// For members that are always present, with null for no value; the other optional members are left
// out instead.
void write_optional_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
}

// An empty list still gives its key with an empty array. write_item must write exactly one JSON
// value per item.
template <typename Items, typename Fn>
void write_list(JsonWriter& w, std::string_view key, const Items& items, Fn&& write_item) {
    w.key(key).begin_array();
    for (const auto& item : items) write_item(item);
    w.end_array();
}

void write_call(JsonWriter& w, const LlmCall& call, TraceForm form) {
    w.begin_object();
    w.key("id").string(call.id);
    w.key("line").uint(call.line);
    write_list(w, "anchorLines", call.anchorLines, [&](uint64_t v) { w.uint(v); });
    write_list(w, "anchorIds", call.anchorIds, [&](const std::string& v) { w.string(v); });
    write_optional_text(w, "turnId", call.turnId);
    write_optional_text(w, "model", call.model);
    // Positions count from the start of the trace, even when the evidence array is written from a
    // later one: with from.evidence at 10, position 12 is the third section in the text.
    write_list(w, "evidence", call.evidence, [&](uint64_t v) { w.uint(v); });
    write_list(w, "gaps", call.gaps, [&](const std::string& v) { w.string(v); });
    if (call.startedAtMs) w.key("startedAtMs").uint(*call.startedAtMs);
    if (call.sequence) w.key("sequence").uint(*call.sequence);
    if (call.response) {
        w.key("response").begin_object();
        if (call.response->text) w.key("text").string(*call.response->text);
        write_list(w, "tools", call.response->tools, [&](const LlmToolCall& tool) {
            w.begin_object();
            w.key("id").string(tool.id);
            w.key("name").string(tool.name);
            // The arguments are JSON text already, so they go in unquoted. Anything but one valid
            // JSON value here would break the whole reply; the default "null" is one.
            if (form == TraceForm::Whole) w.key("arguments").raw(tool.arguments);
            if (tool.status) w.key("status").string(*tool.status);
            w.end_object();
        });
        w.end_object();
    }
    if (call.previousToolsCallId) w.key("previousToolsCallId").string(*call.previousToolsCallId);
    w.end_object();
}

void write_evidence(JsonWriter& w, const TraceEvidence& item, TraceForm form) {
    w.begin_object();
    w.key("line").uint(item.line);
    w.key("scope").string(trace_scope_name(item.scope));
    w.key("kind").string(trace_kind_name(item.kind));
    w.key("label").string(item.label);
    if (form == TraceForm::Whole) w.key("text").string(item.text);
    w.end_object();
}

void write_event(JsonWriter& w, const TraceEvent& event) {
    w.begin_object();
    // The kind decides which fields are looked at: a summary on a background event, or changes on
    // a compaction, would not be written.
    const bool compaction = event.kind == TraceEvent::Kind::Compaction;
    w.key("kind").string(compaction ? "compaction" : "background");
    w.key("line").uint(event.line);
    if (event.turnId) w.key("turnId").string(*event.turnId);
    if (compaction) {
        if (event.summary) {
            w.key("summary").begin_object();
            w.key("line").uint(event.summary->line);
            w.key("text").string(event.summary->text);
            w.end_object();
        }
    } else {
        w.key("initial").boolean(event.initial);
        write_list(w, "changes", event.changes, [&](const TraceChange& change) {
            w.begin_object();
            w.key("line").uint(change.line);
            w.key("kind").string(change.kind);
            w.key("label").string(change.label);
            if (change.value) w.key("value").string(*change.value);
            if (change.delta) w.key("delta").string(*change.delta);
            w.end_object();
        });
    }
    w.end_object();
}

}  // namespace

// Zero positions take each list whole, and the empty function adds no members.
std::string serialize_llm_trace(const LlmTrace& trace) { return serialize_llm_trace_from(trace, {}, {}); }

namespace {

template <typename T>
uint64_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    // The comparison stops at the end of the shorter list. For lists of 3 and 5 items that agree
    // on the first 3 the answer is 3, in either order; equal lists answer their size.
    return static_cast<uint64_t>(std::ranges::mismatch(a, b).in1 - a.begin());
}

// The items of `items` from `from` on (none when it is past the end).
template <typename T>
std::span<const T> items_from(const std::vector<T>& items, uint64_t from) {
    // subspan is undefined for an offset beyond the size, which can happen when a list is now
    // shorter than the position a caller holds.
    return std::span<const T>(items).subspan(std::min<uint64_t>(from, items.size()));
}

}  // namespace

TracePositions first_trace_differences(const LlmTrace& before, const LlmTrace& now) {
    return {first_difference(before.calls, now.calls), first_difference(before.evidence, now.evidence),
            first_difference(before.events, now.events)};
}

std::string serialize_llm_trace_from(const LlmTrace& trace, TracePositions from,
                                     const std::function<void(JsonWriter&)>& more, TraceForm form) {
    const auto calls = items_from(trace.calls, from.calls);
    const auto evidence = items_from(trace.evidence, from.evidence);
    const auto events = items_from(trace.events, from.events);
    JsonWriter w;
    // Room for the whole text up front: a reply of tens of megabytes would
    // otherwise be copied over and over while it grows.
    std::size_t estimate = 256;
    // A section with 1000 bytes of text and a 20-byte label counts 1100 in the whole form and 100
    // in the light one.
    for (const TraceEvidence& item : evidence)
        estimate += (form == TraceForm::Whole ? item.text.size() : 0) + item.label.size() + 80;
    for (const LlmCall& call : calls) estimate += 256 + 8 * call.evidence.size() + 16 * call.anchorLines.size();
    // The estimate is no upper bound: events, tool arguments and escaped characters are not
    // counted. The extra quarter takes up some of that, so 4000 becomes 5000.
    w.buffer().reserve(estimate + estimate / 4);
    // Has to follow the reserve, since growing would move the buffer away from the advised range.
    advise_huge_pages(w.buffer().data(), w.buffer().capacity());
    w.begin_object();
    write_list(w, "calls", calls, [&](const LlmCall& call) { write_call(w, call, form); });
    write_list(w, "evidence", evidence, [&](const TraceEvidence& item) { write_evidence(w, item, form); });
    write_list(w, "events", events, [&](const TraceEvent& event) { write_event(w, event); });
    // Runs while the outer object is still open, so the callback must write complete key and value
    // pairs and close whatever it opens.
    if (more) more(w);
    w.end_object();
    return w.take();
}

// The call keeps its full list of positions even when some are skipped below. With 6 sections and
// positions 4 and 9, both numbers are written but only section 4 follows, so the two arrays need
// not line up.
std::string serialize_llm_call(const LlmTrace& trace, const LlmCall& call) {
    JsonWriter w;
    w.begin_object();
    w.key("call");
    write_call(w, call, TraceForm::Whole);
    // A position past the list names no section; the page skips those too.
    w.key("evidence").begin_array();
    for (uint64_t at : call.evidence)
        if (at < trace.evidence.size()) write_evidence(w, trace.evidence[at], TraceForm::Whole);
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace tallow
