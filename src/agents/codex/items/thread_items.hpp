// Codex thread items (app-server items, in rollouts and in the paginated
// history database) turned into one assistant message: a text, or a tool call
// followed by its result, file changes shown as diffs. Also the executed-tool
// reading of "item_completed" items and the MCP tool-name rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

std::optional<Msg> thread_item_blocks(cj::Json item);

// A tool that Codex reports as executed: an MCP call or a shell command.
struct ExecutedTool {
    bool is_mcp = false;
    std::string id;
    std::string server;                  // MCP
    std::string tool;                    // MCP
    std::optional<std::string> app_name; // MCP
    std::string command;                 // command
};

std::optional<ExecutedTool> command_execution_item(cj::Json item);
std::optional<Msg> tool_result_fields(const ExecutedTool& tool, cj::Json item,
                                      const std::optional<std::string>& code_mode_parent);

// (server, tool) of an MCP tool name "mcp__server__tool", else of the record's
// "mcp__server" namespace.
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name, cj::Json record);
std::string qualified_tool_name(std::string_view server, std::string_view tool);

class Regex;
// The start of a Code Mode cell that only calls one MCP tool
// ("text(await tools.mcp__…({…}))"); group 1 is the tool name. Compiled once.
const Regex& code_mode_prefix();

// {"filePath": path, "status": status} pretty-printed, each member only when given.
std::string file_change_input(std::optional<std::string_view> path, std::string_view status);

}  // namespace tallow
