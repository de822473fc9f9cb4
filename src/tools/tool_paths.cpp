/*
 * Maps an agent name to the object that builds its configuration and Skill paths, and writes the
 * results as JSON. Paths start from an environment variable or the home folder, and project
 * entries are added only when a project is given. Errors from the home lookup travel up through
 * each method unchanged, except in tool_installed, which treats them as not found. Both agent
 * classes share the helpers for joining paths and for filling in a ConfigSource.
 */
#include "tools/tool_paths.hpp"

#include <sys/stat.h>

#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a file counts, while a dangling link or an unreadable path
// gives false.
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exists flag is a snapshot taken here and can be out of date by the time the entry is used.
// The last field, conditional, starts false; a caller that needs it sets it afterwards.
ConfigSource make_source(const fs::path& path, ConfigScope scope, ConfigOrigin origin, ConfigFormat format, bool writable,
                         int32_t precedence) {
    return ConfigSource{path_text(path), scope, origin, format, writable, is_regular_following(path), precedence, false};
}

// Passes a failed base through untouched, so callers can chain a lookup and a join without
// checking in between.
ToolResult<fs::path> joined(ToolResult<fs::path> base, std::string_view rel) {
    if (!base) return base;
    return join_relative(*base, rel);
}

// In field order: mcp and skills are on, hooks and globalMemo are off.
constexpr ToolCapabilities kCapabilities{true, true, false, false};

class ClaudeToolPaths final : public AgentToolPaths {
public:
    ToolResult<fs::path> config_home() const override { return dir_from_env_or_home("CLAUDE_CONFIG_DIR", ".claude"); }
    // Beside the ".claude" folder, not inside it, unless the folder is moved.
    ToolResult<fs::path> user_mcp_config() const override {
        if (auto v = env_value("CLAUDE_CONFIG_DIR")) return join_relative(fs::path(*v), ".claude.json");
        auto home = home_dir();
        if (!home) return std::unexpected(home.error());
        return join_relative(*home, ".claude.json");
    }
    ToolResult<std::vector<ConfigSource>> mcp_sources(const std::optional<fs::path>& project) const override {
        auto user = user_mcp_config();
        if (!user) return std::unexpected(user.error());
        std::vector<ConfigSource> out;
        if (project) {
            // With a project the user file is listed twice: here for its per-project servers at
            // 300, and below for its general ones at 100. Only the second entry is writable.
            // Entries run from the highest precedence to the lowest.
            out.push_back(make_source(*user, ConfigScope::local, ConfigOrigin::own, ConfigFormat::jsonProjectServers, false, 300));
            out.push_back(make_source(join_relative(*project, ".mcp.json"), ConfigScope::project, ConfigOrigin::shared,
                                      ConfigFormat::jsonServers, false, 200));
        }
        out.push_back(make_source(*user, ConfigScope::user, ConfigOrigin::own, ConfigFormat::jsonServers, true, 100));
        return out;
    }
    ToolResult<fs::path> skills_dir() const override { return joined(config_home(), "skills"); }
    ToolResult<std::vector<StoreLocation>> skill_stores(const std::optional<fs::path>& project) const override {
        auto own = skills_dir();
        if (!own) return std::unexpected(own.error());
        std::vector<StoreLocation> out{{*own, ConfigScope::user, ConfigOrigin::own}};
        if (project) out.push_back({join_relative(*project, ".claude/skills"), ConfigScope::project, ConfigOrigin::own});
        return out;
    }
    ToolCapabilities capabilities() const override { return kCapabilities; }
};

class CodexToolPaths final : public AgentToolPaths {
public:
    ToolResult<fs::path> config_home() const override { return dir_from_env_or_home("CODEX_HOME", ".codex"); }
    ToolResult<fs::path> user_mcp_config() const override { return joined(config_home(), "config.toml"); }
    // CODEX_HOME moves the user file but not the project one, which stays under the project's own
    // .codex folder.
    ToolResult<std::vector<ConfigSource>> mcp_sources(const std::optional<fs::path>& project) const override {
        auto user = user_mcp_config();
        if (!user) return std::unexpected(user.error());
        std::vector<ConfigSource> out;
        if (project) {
            out.push_back(make_source(join_relative(*project, ".codex/config.toml"), ConfigScope::project, ConfigOrigin::own,
                                      ConfigFormat::tomlServers, false, 200));
            // Must directly follow the push, since back() has to be the project entry; the user
            // entry added next stays unconditional.
            out.back().conditional = true;
        }
        out.push_back(make_source(*user, ConfigScope::user, ConfigOrigin::own, ConfigFormat::tomlServers, true, 100));
        return out;
    }
    ToolResult<fs::path> skills_dir() const override { return joined(config_home(), "skills"); }
    // The shared ".agents/skills" comes from the home folder even when
    // CODEX_HOME moves Codex's own folder.
    ToolResult<std::vector<StoreLocation>> skill_stores(const std::optional<fs::path>& project) const override {
        auto own = skills_dir();
        if (!own) return std::unexpected(own.error());
        // The home folder is needed even when CODEX_HOME is set, so this can fail although
        // skills_dir succeeded.
        auto home = home_dir();
        if (!home) return std::unexpected(home.error());
        std::vector<StoreLocation> out{{*own, ConfigScope::user, ConfigOrigin::own},
                                       {join_relative(*home, ".agents/skills"), ConfigScope::user, ConfigOrigin::shared}};
        if (project) out.push_back({join_relative(*project, ".codex/skills"), ConfigScope::project, ConfigOrigin::own});
        return out;
    }
    ToolCapabilities capabilities() const override { return kCapabilities; }
};

}  // namespace

std::string_view json_name(ConfigScope v) {
    switch (v) {
        case ConfigScope::user: return "user";
        case ConfigScope::local: return "local";
        case ConfigScope::project: return "project";
    }
    // Reached only by a value outside the enum, which is then written as the field's default. The
    // switch has no default case, so compilers can warn when a new enumerator lacks a name.
    return "user";
}

std::string_view json_name(ConfigOrigin v) {
    switch (v) {
        case ConfigOrigin::own: return "own";
        case ConfigOrigin::shared: return "shared";
        // Neither agent class above produces this origin.
        case ConfigOrigin::compat: return "compat";
    }
    return "own";
}

std::string_view json_name(ConfigFormat v) {
    switch (v) {
        case ConfigFormat::jsonServers: return "jsonServers";
        case ConfigFormat::jsonProjectServers: return "jsonProjectServers";
        case ConfigFormat::tomlServers: return "tomlServers";
        case ConfigFormat::opencodeJson: return "opencodeJson";
    }
    return "jsonServers";
}

// The objects are function statics, so the pointers stay valid while the program runs and callers
// must not delete them. Callers have to handle null: "Claude" with a capital letter already gets
// it.
const AgentToolPaths* tool_paths_for(std::string_view agent) {
    static const ClaudeToolPaths claude;
    static const CodexToolPaths codex;
    if (agent == "claude") return &claude;
    if (agent == "codex") return &codex;
    return nullptr;
}

ToolResult<fs::path> dir_from_env_or_home(const char* variable, std::string_view rel) {
    // The value is used as the whole path, without appending `rel`, and the home folder is not
    // looked up, so a missing home does no harm here.
    if (auto v = env_value(variable)) return fs::path(*v);
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return join_relative(*home, rel);
}

// A path that cannot be determined counts as not installed instead of as an error. Either test is
// enough, so an agent with a configuration file but no folder is still reported.
bool tool_installed(const AgentToolPaths& paths) {
    if (auto home = paths.config_home(); home && is_dir_following(*home)) return true;
    if (auto file = paths.user_mcp_config(); file && is_regular_following(*file)) return true;
    return false;
}

// Different paths can give the same text once bytes are replaced, so the result is for showing and
// not for opening the file again.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

void write_json(JsonWriter& w, const ConfigSource& v) {
    w.begin_object();
    w.key("path").string(v.path);
    w.key("scope").string(json_name(v.scope));
    w.key("origin").string(json_name(v.origin));
    w.key("format").string(json_name(v.format));
    w.key("writable").boolean(v.writable);
    w.key("exists").boolean(v.exists);
    w.key("precedence").int64(v.precedence);
    w.key("conditional").boolean(v.conditional);
    w.end_object();
}

void write_json(JsonWriter& w, const ToolCapabilities& v) {
    w.begin_object();
    w.key("mcp").boolean(v.mcp);
    w.key("skills").boolean(v.skills);
    w.key("hooks").boolean(v.hooks);
    w.key("globalMemo").boolean(v.globalMemo);
    w.end_object();
}

}  // namespace tallow
