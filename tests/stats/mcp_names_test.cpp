/*
 * Checks how the name of an MCP tool call is turned into the keys that usage is counted under. One
 * test splits plain tool names into server and tool; the other builds an executed call and looks
 * at both the key made from it and the usage turn made from it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/usage/shell_programs.hpp"

using namespace tallow;

TEST(McpNames, ToolKey) {
    // The server ends at the first "__" after the prefix, so "mcp__a__b__c" gives "a.b__c". An
    // empty server or an empty tool gives no key.
    struct Case {
        const char* name;
        std::optional<std::string> key;
    } cases[] = {
        {"mcp__github__create_issue", "github.create_issue"},
        {"mcp__a__b__c", "a.b__c"},
        {"mcp__github", std::nullopt},
        {"mcp__github__", std::nullopt},
        {"mcp____x", std::nullopt},
        {"Bash", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp_tool_key(c.name), c.key) << c.name;
}

TEST(McpNames, CallKeyAndTurn) {
    struct Case {
        const char* name;
        std::optional<std::string> app;
        const char* key_tool;
        const char* turn_tool;
        const char* server_count;
    } cases[] = {
        {"mcp__fs__fs.read.file", std::nullopt, "read_file", "fs.read.file", "fs"},
        {"read.file", "Files", "read_file", "read.file", "Files"},
        {"mcp__fs__list", std::nullopt, "list", "fs.list", "fs"},
        {"fs", std::nullopt, "fs", "fs.fs", "fs"},  // no "." after the server: kept
    };
    for (const auto& c : cases) {
        ExecutedToolCall call{"cell-1", "codex:mcp-item:7", c.name, "fs", c.app, 42, true};
        // For "mcp__fs__fs.read.file" the prefix and the repeated "fs." go and the remaining dot
        // becomes "_", leaving "read_file". The key's server stays "fs" even where an app is set.
        EXPECT_EQ(mcp_call_key(call), (McpCallKey{"cell-1", "fs", c.key_tool})) << c.name;
        UsageTurn t = mcp_call_turn(call, "id-1");
        EXPECT_EQ(t.startMs, 42);
        EXPECT_EQ(t.prompt, "");
        ASSERT_EQ(t.records.size(), 1u);
        const UsageRecord& r = t.records[0];
        EXPECT_EQ(r.mcpTool, c.turn_tool) << c.name;
        EXPECT_EQ(r.toolNames, std::vector<std::string>{c.name});
        // The app, when there is one, is counted in place of the server.
        EXPECT_EQ(r.mcpServers, std::vector<std::string>{c.server_count});
        EXPECT_EQ(r.messageId, "id-1");
        // With zero calls the turn adds a tool use but no model call.
        EXPECT_EQ(r.calls, 0u);
        EXPECT_EQ(r.priceSource, PriceSource::NotYetPriced);
    }
}
