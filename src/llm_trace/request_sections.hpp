// Request sections from an exact request body (captures, trace bundles): the
// candidate tools, system prompt and developer instructions, and the context
// items and tool results inside the input messages; and the one-line summary
// and tool calls of a model response. Two body shapes are understood: "system",
// "messages" and "tools", or "instructions", "input" and "tools".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

// Adds the sections of one request body to `trace` and lists them in `call`,
// all with scope "request" and the call's line.
void add_captured_request_sections(LlmTrace& trace, LlmCall& call, simdjson::dom::element body);

// Adds the sections of one content value sent under `role`.
void add_content_sections(LlmTrace& trace, LlmCall& call, std::string_view role, simdjson::dom::element content);

// The kind of a context item by its "type" (retrieval, memory, Skill
// catalogue, invoked Skills, environment), or none.
std::optional<TraceKind> classify_context_item(simdjson::dom::element item);

struct ToolEntry {
    std::string label;  // the tool's full name, namespaces joined by "."
    simdjson::dom::element value;
};

// Appends the named tools of `tools`, descending into "namespace" entries.
void flatten_tool_definitions(simdjson::dom::element tools, const std::optional<std::string>& prefix,
                              std::vector<ToolEntry>& out);

// The response a content value holds: the first text's first line (at most
// 160 characters) and the tool calls, each id once.
LlmResponse response_from_content(simdjson::dom::element content);
// Adds what one content item holds, as response_from_content does for each
// element of a list.
void add_response_item(LlmResponse& response, simdjson::dom::element item);

// Gives `target` the source's text when it has none, and appends the source's
// tool calls whose ids it does not hold yet.
void merge_response_parts(LlmResponse& target, const LlmResponse& source);

}  // namespace tallow
