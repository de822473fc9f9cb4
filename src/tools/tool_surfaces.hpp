// Each supported agent's tool surface: installed or not, the tool areas this
// program supports for it, and where its tool configuration lives for the
// selected workspace. Built from the tool locations alone; no file is read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_paths.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct ToolSurface {
    std::string agent;
    bool installed = false;
    ToolCapabilities capabilities;
    std::optional<std::string> mcpConfigPath;
    std::vector<ConfigSource> mcpSources;
    std::optional<std::string> skillsDir;
    std::optional<std::string> hooksConfigPath;
    std::optional<std::string> memoPath;
    std::vector<std::string> memoExtraSources;
    std::optional<std::string> memoFallback;
};

// "Unsupported tool source" for a name without tool locations.
std::expected<ToolSurface, std::string> tool_surface_for(std::string_view agent,
                                                         const std::optional<std::filesystem::path>& project);

// The body of `tool_surfaces`: the workspace is resolved first (its error is
// the answer), then "claude" and "codex" in this order.
std::expected<std::vector<ToolSurface>, std::string> list_tool_surfaces(const std::optional<std::string>& cwd);

void write_json(JsonWriter& w, const ToolSurface& v);
void write_json(JsonWriter& w, const std::vector<ToolSurface>& v);

}  // namespace tallow
