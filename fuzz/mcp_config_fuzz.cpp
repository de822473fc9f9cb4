// An MCP configuration file of any bytes: the first byte picks Codex's TOML or
// Claude Code's JSON, the rest is the file. It is read, and edited with a put,
// a switch and a removal; an edit that succeeds on a file that reads without
// error must give a file that reads without error too, with the put server in
// it (the editors never fail by a rewrite).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"

namespace {

tallow::McpServerInput input() {
    tallow::McpServerInput in;
    in.transport = tallow::McpTransport::stdio;
    in.command = "npx";
    in.args = {"-y", "a b"};
    in.env = {{"K", "v"}};
    in.cwd = "/w";
    return in;
}

bool has(const tallow::McpSourceRead& r, std::string_view name) {
    for (const auto& s : r.servers)
        if (s.name == name) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool toml = data[0] % 2 == 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    using Change = tallow::McpServerChange;
    const std::vector<Change> changes = toml ? std::vector<Change>{{"fs", input()},
                                                                  {"fs", Change::SetEnabled{false}},
                                                                  {"a", Change::Remove{}}}
                                             : std::vector<Change>{{"fs", input()}, {"a", Change::Remove{}}};
    const auto before = toml ? tallow::read_toml_servers(text) : tallow::read_json_servers(text, {"mcpServers"});
    const auto out = toml ? tallow::edit_toml_servers(text, changes)
                          : tallow::edit_json_servers(text, "mcpServers", changes);
    if (!out || before.error) return 0;
    if (toml) {
        const auto after = tallow::read_toml_servers(*out);
        if (after.error || !has(after, "fs") || has(after, "a")) std::abort();
    } else if (tallow::validate_json_text(*out)) {
        const auto after = tallow::read_json_servers(*out, {"mcpServers"});
        if (after.error || !has(after, "fs") || has(after, "a")) std::abort();
    }
    return 0;
}
