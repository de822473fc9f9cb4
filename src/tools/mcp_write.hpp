// MCP server changes: the request records, the two layout-preserving editors
// (Codex's TOML, Claude Code's JSON), the planner that previews a set of edits
// and the apply that redeems the preview's ticket and writes file by file.
// Only each agent's user-level file is ever written, through a staged write
// whose stamp check runs just before the rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/mcp.hpp"
#include "tools/tool_paths.hpp"
#include "util/json_writer.hpp"

namespace tallow {

enum class McpOp : uint8_t { put, drop, enable, disable };
std::string_view json_name(McpOp v);

// The request form of an env or header entry.
struct McpInputKeyValue {
    std::string key;
    std::string value;
    bool operator==(const McpInputKeyValue&) const = default;
};

struct McpServerInput {
    McpTransport transport = McpTransport::stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::vector<McpInputKeyValue> env;
    std::vector<McpInputKeyValue> headers;
    std::optional<std::string> cwd;
    bool operator==(const McpServerInput&) const = default;
};

struct McpEdit {
    std::string agent;
    std::string name;
    McpOp op = McpOp::put;
    std::optional<McpServerInput> def;
    bool operator==(const McpEdit&) const = default;
};

struct McpFileStamp {
    std::string path;
    std::string stamp;
    bool operator==(const McpFileStamp&) const = default;
};

struct McpServerChange {
    struct Remove {
        bool operator==(const Remove&) const = default;
    };
    struct SetEnabled {
        bool on = true;
        bool operator==(const SetEnabled&) const = default;
    };
    std::string name;
    std::variant<McpServerInput, Remove, SetEnabled> action;
};

struct McpFileChanges {
    std::string path;
    ConfigFormat format = ConfigFormat::jsonServers;
    std::vector<McpServerChange> changes;
};

// The written-back (digest) forms.
void write_json(JsonWriter& w, const McpServerInput& v);
void write_json(JsonWriter& w, const McpEdit& v);
void write_json(JsonWriter& w, const McpFileStamp& v);

// One line describing a server without its secrets: the command and its
// arguments as words of a command line (each quoted where blanks, quotes or
// emptiness would otherwise lose it), secret arguments and the passwords and
// secret query values of URLs masked, then "[cwd: …]" and the variables'
// names "[env: …]".
std::string server_summary(const McpServerDef& def);
std::string server_summary(const McpServerInput& def);

// The editors: the complete new text, or a failure (its text is for tests; the
// caller reports its own).
std::expected<std::string, std::string> edit_toml_servers(std::string_view text,
                                                          const std::vector<McpServerChange>& changes);
std::expected<std::string, std::string> edit_json_servers(std::string_view text, std::string_view servers_key,
                                                          const std::vector<McpServerChange>& changes);
// Picks the editor by format, then checks the result parses and fits 16 MiB.
std::expected<std::string, std::string> edit_mcp_text(std::string_view text, const McpFileChanges& file);

struct McpStep {
    std::string agent;
    std::string name;
    std::string kind;  // "add", "update", "remove", "enable", "disable"
    std::string path;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<std::string> note;  // "newFile", "shadowed"
    std::optional<std::string> shadowedBy;
    bool done = false;
};

struct McpBlocked {
    std::string agent;
    std::string name;
    std::string reason;
    std::optional<std::string> path;
};

struct McpFailure {
    std::string kind;  // "stale", "write"
    std::string path;
    std::optional<std::string> detail;
};

struct McpApplyResult {
    bool dryRun = true;
    std::vector<McpStep> steps;
    std::vector<McpBlocked> blocked;
    std::vector<McpFileStamp> stamps;
    std::optional<McpFailure> failed;
};

void write_json(JsonWriter& w, const McpApplyResult& v);

inline constexpr std::string_view kInvalidMcpRequest = "Invalid MCP change request";

// Plans the edits; with `dry_run` false, also checks `stamps` (ticket parts
// removed) and writes.
std::expected<McpApplyResult, std::string> plan_mcp_changes(const std::vector<McpEdit>& edits,
                                                            const std::optional<std::filesystem::path>& project,
                                                            bool dry_run, const std::vector<McpFileStamp>& stamps);

std::expected<std::string, std::string> mcp_plan_digest(const std::vector<McpEdit>& edits,
                                                        const std::optional<std::filesystem::path>& project,
                                                        const McpApplyResult& plan);

// The body of tools_apply_mcp.
std::expected<McpApplyResult, std::string> apply_mcp(const std::vector<McpEdit>& edits,
                                                     const std::optional<std::string>& cwd, bool dry_run,
                                                     const std::vector<McpFileStamp>& stamps);

}  // namespace tallow
