// MCP tools that a Codex code cell discovered: a code cell whose source names
// ALL_TOOLS hands the model a listing of the tools it can reach, MCP tools
// with their TypeScript declarations among them, which the request's own tool
// list does not carry.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

// True when some word of `source` (a run of ASCII letters, digits and "_") is
// exactly ALL_TOOLS.
bool lists_all_tools(std::string_view source);

// Adds a "discoveredTool" section per MCP tool declared in the outputs of the
// listed code cells among the body's input items, each tool once per call.
void add_discovered_tools(LlmTrace& trace, LlmCall& call, simdjson::dom::element body,
                          const std::unordered_set<std::string>& codeCells);

}  // namespace tallow
