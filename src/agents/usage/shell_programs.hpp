// Names the statistics count per tool call: the program a shell tool call runs
// and the MCP server a tool name belongs to. Pure text operations, used by the
// agents' usage readers while they build usage records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/model/usage.hpp"

namespace tallow {

// The program a shell tool's input runs: the input is the command itself or a
// JSON object whose "command", "input" or "cmd" string holds it; environment
// assignments and the wrappers env, sudo, time, exec, nohup and command are
// passed over; the first other word, cut to its last "/" segment and trimmed
// of edge characters other than letters, digits, "-", "." and "_".
std::optional<std::string> shell_program(std::string_view input);

// "github" for "mcp__github__create_issue" and for "mcp__github"; none for a
// name without the "mcp__" prefix or with an empty server part.
std::optional<std::string> mcp_server_name(std::string_view toolName);

// "server.tool" for "mcp__server__tool" (the tool may hold "__" itself); none
// when the server or the tool is empty.
std::optional<std::string> mcp_tool_key(std::string_view toolName);

// How an MCP call of a trace bundle is matched to a call of the session.
struct McpCallKey {
    std::string cellCallId;
    std::string server;
    std::string tool;
    bool operator==(const McpCallKey&) const = default;
};
// The tool is the name without "mcp__server__" and without a "server." prefix,
// with every "." made "_".
McpCallKey mcp_call_key(const ExecutedToolCall& call);

// A turn of its own for an MCP call that matched no call of the session: one
// record of tool use only (no model call), timed at the call.
UsageTurn mcp_call_turn(const ExecutedToolCall& call, std::string id);

}  // namespace tallow
