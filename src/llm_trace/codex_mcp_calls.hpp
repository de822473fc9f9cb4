// The MCP tool calls that Codex's Code Mode cells made, as its trace bundles
// record them: one folder "trace-…" per run under the capture root, holding
// "manifest.json" and "trace.jsonl". Read once per statistics run, before any
// session, and filed by thread id. Nothing unreadable fails the run: it adds
// no calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "agents/model/usage.hpp"

namespace tallow {

// Thread id -> its calls, each thread's in the order they were added.
using TraceMcpCalls = std::unordered_map<std::string, std::vector<ExecutedToolCall>>;

// `keep_going` is asked before each bundle and each trace line; a "no" ends
// the reading with what was collected.
TraceMcpCalls read_trace_mcp_calls(const std::function<bool()>& keep_going);

// (server, tool) when `kind` is {"type":"mcp"} with both named; none for a
// missing member.
std::optional<std::pair<std::string, std::string>> parse_mcp_kind(std::optional<simdjson::dom::element> kind);

}  // namespace tallow
