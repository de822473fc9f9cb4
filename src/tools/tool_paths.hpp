// Where each supported agent keeps its tool configuration: configuration home,
// user-level MCP file, the files that may define MCP servers for a project, its
// Skill folders and the tool areas this program supports for it. Paths are
// built afresh from the environment at every call; only "is this a regular
// file / a folder" is ever asked of the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

enum class ConfigScope : uint8_t { user, local, project };
enum class ConfigOrigin : uint8_t { own, shared, compat };
enum class ConfigFormat : uint8_t { jsonServers, jsonProjectServers, tomlServers, opencodeJson };

std::string_view json_name(ConfigScope v);
std::string_view json_name(ConfigOrigin v);
std::string_view json_name(ConfigFormat v);

// One file that may define MCP servers for an agent.
struct ConfigSource {
    std::string path;  // display text
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
    ConfigFormat format = ConfigFormat::jsonServers;
    bool writable = false;
    bool exists = false;  // a regular file (a link to one counts) when listed
    int32_t precedence = 0;
    bool conditional = false;
    bool operator==(const ConfigSource&) const = default;
};

struct StoreLocation {
    std::filesystem::path path;
    ConfigScope scope = ConfigScope::user;
    ConfigOrigin origin = ConfigOrigin::own;
    bool operator==(const StoreLocation&) const = default;
};

struct ToolCapabilities {
    bool mcp = false;
    bool skills = false;
    bool hooks = false;
    bool globalMemo = false;
    bool operator==(const ToolCapabilities&) const = default;
};

template <class T>
using ToolResult = std::expected<T, std::string>;

// One implementation per agent; they hold no data. Operations that need the
// home folder fail as home_dir() does when it cannot be found.
class AgentToolPaths {
public:
    virtual ~AgentToolPaths() = default;
    virtual ToolResult<std::filesystem::path> config_home() const = 0;
    virtual ToolResult<std::filesystem::path> user_mcp_config() const = 0;
    virtual ToolResult<std::vector<ConfigSource>> mcp_sources(const std::optional<std::filesystem::path>& project) const = 0;
    virtual ToolResult<std::filesystem::path> skills_dir() const = 0;
    virtual ToolResult<std::vector<StoreLocation>> skill_stores(const std::optional<std::filesystem::path>& project) const = 0;
    virtual ToolCapabilities capabilities() const = 0;
};

// "claude" or "codex", compared exactly; any other name has none.
const AgentToolPaths* tool_paths_for(std::string_view agent);

// The variable's value when set and not empty, else home joined with `rel`.
ToolResult<std::filesystem::path> dir_from_env_or_home(const char* variable, std::string_view rel);

// The configuration home is a folder, else the user MCP file is a regular file
// (both following links).
bool tool_installed(const AgentToolPaths& paths);

// A path as display text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

void write_json(JsonWriter& w, const ConfigSource& v);
void write_json(JsonWriter& w, const ToolCapabilities& v);

}  // namespace tallow
