/*
 * Gathers what AgentToolPaths reports for one agent into a ToolSurface, and does so for both
 * agents under one resolved workspace. The first error ends the work, so callers get a complete
 * result or a message, not a partial list. The JSON writers emit each key even when its value is
 * absent.
 */
#include "tools/tool_surfaces.hpp"

#include "tools/guards.hpp"

namespace tallow {

std::expected<ToolSurface, std::string> tool_surface_for(std::string_view agent,
                                                         const std::optional<std::filesystem::path>& project) {
    const AgentToolPaths* paths = tool_paths_for(agent);
    if (paths == nullptr) return std::unexpected(std::string("Unsupported tool source"));
    ToolSurface s;
    s.agent = std::string(agent);
    // Being installed does not decide what follows: paths are filled in for an absent agent too. A
    // missing home folder gives false here and can then surface as an error from the lookups
    // below.
    s.installed = tool_installed(*paths);
    s.capabilities = paths->capabilities();
    auto mcp = paths->user_mcp_config();
    if (!mcp) return std::unexpected(mcp.error());
    s.mcpConfigPath = path_text(*mcp);
    auto sources = paths->mcp_sources(project);
    if (!sources) return std::unexpected(sources.error());
    s.mcpSources = std::move(*sources);
    auto skills = paths->skills_dir();
    if (!skills) return std::unexpected(skills.error());
    s.skillsDir = path_text(*skills);
    // The hooks and memo fields keep their empty defaults, matching the capabilities that are off.
    return s;
}

std::expected<std::vector<ToolSurface>, std::string> list_tool_surfaces(const std::optional<std::string>& cwd) {
    // Resolved once before the loop, so both agents are described for the same project.
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    std::vector<ToolSurface> out;
    for (std::string_view agent : {"claude", "codex"}) {
        auto s = tool_surface_for(agent, scope->project);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

namespace {

// Writes null instead of leaving the key out, so readers find the same set of keys for each agent.
void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

}  // namespace

void write_json(JsonWriter& w, const ToolSurface& v) {
    w.begin_object();
    w.key("agent").string(v.agent);
    w.key("installed").boolean(v.installed);
    w.key("capabilities");
    write_json(w, v.capabilities);
    optional_string(w, "mcpConfigPath", v.mcpConfigPath);
    w.key("mcpSources").begin_array();
    for (const auto& s : v.mcpSources) write_json(w, s);
    w.end_array();
    optional_string(w, "skillsDir", v.skillsDir);
    optional_string(w, "hooksConfigPath", v.hooksConfigPath);
    optional_string(w, "memoPath", v.memoPath);
    w.key("memoExtraSources").begin_array();
    for (const auto& s : v.memoExtraSources) w.string(s);
    w.end_array();
    optional_string(w, "memoFallback", v.memoFallback);
    w.end_object();
}

void write_json(JsonWriter& w, const std::vector<ToolSurface>& v) {
    w.begin_array();
    for (const auto& s : v) write_json(w, s);
    w.end_array();
}

}  // namespace tallow
