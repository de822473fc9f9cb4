// Reading the MCP servers that Claude Code and Codex are configured with, and
// the scan that shows every server once across both agents. Values are carried
// as written; secret-looking env and header names are marked and urls carry a
// masked copy beside them. Reading never changes a file and takes no lock; a
// file that cannot be read or parsed is reported beside its source.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_paths.hpp"
#include "util/json_writer.hpp"

namespace tallow {

enum class McpTransport : uint8_t { stdio, http, sse, ws, unknown };
std::string_view json_name(McpTransport v);

// The mask shown in place of a secret: four U+2022.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022";

// An env or header entry as read: value unmasked, secret by its key alone.
struct McpKeyValue {
    std::string key;
    std::string value;
    bool secret = false;
    bool operator==(const McpKeyValue&) const = default;
};

struct McpServerDef {
    std::string name;
    McpTransport transport = McpTransport::unknown;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::optional<std::string> urlMasked;
    std::vector<McpKeyValue> env;
    std::vector<McpKeyValue> headers;
    std::optional<std::string> cwd;
    bool enabled = true;
    bool incomplete = true;
    bool operator==(const McpServerDef&) const = default;
};

bool is_secret_key(std::string_view key);
std::string mask_url(std::string_view url);
McpTransport infer_transport(const std::optional<std::string>& type, bool has_command, bool has_url);

struct McpSourceRead {
    std::vector<McpServerDef> servers;
    std::optional<std::string> error;
};

// The file's text (at most 16 MiB, UTF-8), none when it does not exist, or the
// read's error text.
std::expected<std::optional<std::string>, std::string> read_mcp_config_text(const std::filesystem::path& path);

// The servers under `key_path` of a JSON document, in byte order of their names.
McpSourceRead read_json_servers(std::string_view text, const std::vector<std::string>& key_path);
// The servers of a TOML document's root table "mcp_servers", in document order.
McpSourceRead read_toml_servers(std::string_view text);
McpSourceRead read_mcp_sources(const ConfigSource& source, const std::optional<std::filesystem::path>& project);

// Checks a complete JSON text: one value and nothing after it but white space.
// The reader's description of the fault otherwise.
std::expected<void, std::string> validate_json_text(std::string_view text);
// The same for a TOML document.
std::expected<void, std::string> validate_toml_text(std::string_view text);

struct McpDefEntry {
    std::string agent;
    ConfigSource source;
    McpServerDef def;
    bool effective = false;
};

struct McpServerView {
    std::string name;
    std::vector<McpDefEntry> defs;
    std::vector<std::string> agents;
    std::vector<std::string> inactiveAgents;
    bool conflict = false;
    std::vector<std::string> fingerprints;
    std::optional<uint64_t> tools;
    std::optional<uint64_t> tokens;
};

struct McpSourceView {
    ConfigSource source;
    uint64_t servers = 0;
    std::optional<std::string> error;
};

struct McpAgentView {
    std::string agent;
    bool installed = false;
    bool supported = false;
    std::optional<std::string> writePath;
    std::vector<McpSourceView> sources;
};

struct McpScanSummary {
    uint64_t servers = 0, active = 0, conflicts = 0, tools = 0, tokens = 0, measured = 0;
};

struct McpScan {
    std::string home;
    std::vector<McpServerView> servers;
    std::vector<McpAgentView> agents;
    McpScanSummary summary;
};

std::string mcp_server_fingerprint(const McpServerDef& def);
McpServerView summarize_mcp_server(std::string name, std::vector<McpDefEntry> defs);
std::expected<McpScan, std::string> scan_mcp(const std::optional<std::string>& cwd);

void write_json(JsonWriter& w, const McpKeyValue& v);
void write_json(JsonWriter& w, const McpServerDef& v);
void write_json(JsonWriter& w, const McpScan& v);

}  // namespace tallow
