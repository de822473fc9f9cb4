// tools_scan_mcp and tools_apply_mcp through tallowmere-call: the merged view
// of both agents' servers, previews whose ticket and stamps must hold at apply,
// backups, and the refusals that write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// This text is the error when the whole call is refused: a spent ticket, a file changed after its
// preview, or an apply that brings no stamps. A single absent stamp among several is reported
// differently, in the result's failed field.
const std::string kStaleMcp = "Tool changes or files no longer match the approved preview. Preview again before saving.";

// A preview passes no stamps and takes the empty default; an apply hands back the stamps array its
// preview returned, with the same edits.
std::string apply_args(const json& edits, bool dry_run, const json& stamps = json::array()) {
    return json{{"edits", edits}, {"dryRun", dry_run}, {"stamps", stamps}}.dump();
}

// The agent name goes in unchecked, so a test can also pass a wrong one such as "Claude" and look
// at the refusal.
json put(const std::string& agent, const std::string& name, json def) {
    return {{"agent", agent}, {"name", name}, {"op", "put"}, {"def", std::move(def)}};
}

const json kNpx = {{"transport", "stdio"}, {"command", "npx"}};

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path
// that cannot be read gives 0, so a file that was never created fails a comparison with 0600
// instead of throwing.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Gives the agent's first source only, as a pointer into scan: the scan must outlive it. Callers
// dereference the result unchecked, so a null would crash the test instead of failing it.
const json* agent_source(const json& scan, const std::string& agent) {
    for (const auto& a : scan["agents"])
        if (a["agent"] == agent) return &a["sources"][0];
    return nullptr;
}

}  // namespace

TEST(ToolsMcp, ScanMergesBothAgents) {
    tme2e::CallHome h;
    // The order is deliberate: zeta stands before alpha and PORT before GH_TOKEN, while the result
    // is expected the other way round in both places. The spaces around b are absent from the
    // Codex copy below.
    h.write(".claude.json", R"({"mcpServers": {
        "zeta": {"command": "npx", "args": ["a", " b "]},
        "alpha": {"url": "https://u:pw@h/x?token=abc&a=1", "env": {"PORT": 8080, "GH_TOKEN": "abc"}}}})");
    h.write(".codex/config.toml", "[mcp_servers.zeta]\ncommand = \"npx\"\nargs = [\"a\", \"b\"]\nenabled = false\n");
    auto r = h.call("tools_scan_mcp", "{}");
    ASSERT_TRUE(r.ok) << r.error;
    const json& servers = r.value["servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["name"], "alpha");
    const json& alpha = servers[0]["defs"][0]["def"];
    EXPECT_EQ(alpha["url"], "https://u:pw@h/x?token=abc&a=1");
    EXPECT_EQ(alpha["urlMasked"], "https://u:\u2022\u2022\u2022\u2022@h/x?token=\u2022\u2022\u2022\u2022&a=1");
    // The env object turns into a list of entries, and the number 8080 into the string "8080".
    EXPECT_EQ(alpha["env"], json::parse(R"([{"key":"GH_TOKEN","value":"abc","secret":true},
                                            {"key":"PORT","value":"8080","secret":false}])"));
    const json& zeta = servers[1];
    // The line enabled = false in the Codex file puts that agent among the inactive ones. The
    // server still counts as active in the summary, because Claude has it switched on.
    EXPECT_EQ(zeta["agents"], json::array({"claude"}));
    EXPECT_EQ(zeta["inactiveAgents"], json::array({"codex"}));
    // The two definitions differ only in the spaces around b and in the enabled switch, which
    // makes neither a second fingerprint nor a conflict.
    EXPECT_EQ(zeta["fingerprints"].size(), 1u);
    EXPECT_EQ(zeta["conflict"], false);
    EXPECT_EQ(zeta["tools"], nullptr);
    EXPECT_EQ(r.value["summary"], json::parse(R"({"servers":2,"active":2,"conflicts":0,"tools":0,"tokens":0,"measured":0})"));
    EXPECT_EQ(r.value["agents"][1]["writePath"], (h.home() / ".codex/config.toml").string());
}

TEST(ToolsMcp, ScanReportsUnreadableSourcesBesideThem) {
    tme2e::CallHome h;
    // The comma after the inner object is what makes this invalid JSON.
    const fs::path claude = h.write(".claude.json", "{\"mcpServers\": {\"a\": {}},}");
    // The target is valid TOML and lies in the home, but outside .codex, so only its place can be
    // the reason for the refusal.
    const fs::path target = h.write("elsewhere.toml", "[mcp_servers.x]\ncommand = \"y\"\n");
    fs::create_directories(h.home() / ".codex");
    fs::create_symlink(target, h.home() / ".codex/config.toml");
    auto r = h.call("tools_scan_mcp", "{}");
    // Broken sources do not fail the scan; each carries its own error, and the servers in it are
    // left out.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value["servers"].empty());
    const json* c = agent_source(r.value, "claude");
    // Only the start is compared, since the rest of the message is the detail of the parse
    // failure.
    EXPECT_TRUE((*c)["error"].get<std::string>().starts_with("不是合法的 JSON：")) << (*c)["error"];
    EXPECT_EQ((*c)["servers"], 0);
    const json* x = agent_source(r.value, "codex");
    EXPECT_EQ((*x)["error"], "读不了：Symbolic link is outside the managed path boundary: " +
                                 (h.home() / ".codex/config.toml").string());

    // Never written through the link either.
    auto a = h.call("tools_apply_mcp", apply_args(json::array({put("codex", "fs", kNpx)}), true));
    // Applying is stricter than scanning: one unusable file fails the whole call, already at the
    // dry run. The message names the link, not its target.
    EXPECT_EQ(a.error, "Cannot edit invalid or unavailable MCP configuration: " + (h.home() / ".codex/config.toml").string());
    EXPECT_EQ(tmtest::read_file(target), "[mcp_servers.x]\ncommand = \"y\"\n");

    // 16 MiB is read; one byte more is not.
    const std::string head = R"({"mcpServers": {"big": {"command": "c"}}, "pad": ")";
    // The closing quote and brace are the 2 bytes subtracted, so head, filler and ending add up to
    // exactly 16,777,216 bytes.
    std::string big = head + std::string(16'777'216 - head.size() - 2, 'x') + "\"}";
    tmtest::write_bytes(claude, big);
    // This replaces the value that c and x point into, so neither may be read from here on.
    r = h.call("tools_scan_mcp", "{}");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ((*agent_source(r.value, "claude"))["servers"], 1);
    // A trailing space keeps the JSON valid, which leaves the size as the only ground for refusal.
    tmtest::write_bytes(claude, big + " ");
    r = h.call("tools_scan_mcp", "{}");
    EXPECT_EQ((*agent_source(r.value, "claude"))["error"],
              "读不了：File exceeds the tool management size limit: " + claude.string());
}

TEST(ToolsMcp, PreviewThenApplyWithTicketAndStamps) {
    tme2e::CallHome h;
    // Preview and apply go through this one session; the tests that need no ticket call through h
    // instead.
    tme2e::CallSession s(h);
    const fs::path toml = h.home() / ".codex/config.toml";
    const json edits = json::array({put("codex", "fs", kNpx)});
    auto preview = s.call("tools_apply_mcp", apply_args(edits, true));
    ASSERT_TRUE(preview.ok) << preview.error;
    // A reference into preview, which is assigned again further down, so step must not be used
    // after that.
    const json& step = preview.value["steps"][0];
    EXPECT_EQ(step["kind"], "add");
    EXPECT_EQ(step["before"], nullptr);
    EXPECT_EQ(step["after"], "npx");
    EXPECT_EQ(step["note"], "newFile");
    const json stamps = preview.value["stamps"];
    ASSERT_EQ(stamps.size(), 1u);
    const std::string stamp = stamps[0]["stamp"];
    EXPECT_EQ(stamps[0]["path"], toml.string());
    // A preview's stamp is a 36-character prefix followed by a slash and the state of the file: 36
    // + 8 = 44 characters for "/missing".
    ASSERT_EQ(stamp.size(), 36u + 8) << stamp;
    EXPECT_EQ(stamp.substr(36), "/missing");
    EXPECT_FALSE(fs::exists(toml));

    auto applied = s.call("tools_apply_mcp", apply_args(edits, false, stamps));
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.value["dryRun"], false);
    EXPECT_EQ(applied.value["steps"][0]["done"], true);
    // The stamps of an apply come without the prefix and tell the state before the write, hence
    // "missing" for a file that exists by now.
    EXPECT_EQ(applied.value["stamps"], json::parse(R"([{"path":")" + toml.string() + R"(","stamp":"missing"}])"));
    EXPECT_EQ(applied.value["failed"], nullptr);
    EXPECT_EQ(tmtest::read_file(toml), "[mcp_servers.fs]\ncommand = \"npx\"\n");
    // There were no old bytes to keep, so the first write leaves no backup.
    EXPECT_FALSE(fs::exists(toml.string() + ".bak"));
    EXPECT_EQ(mode_of(toml), 0600u);

    // The ticket is used up.
    EXPECT_EQ(s.call("tools_apply_mcp", apply_args(edits, false, stamps)).error, kStaleMcp);

    // A rewrite keeps the old bytes in a backup; the file keeps its mode.
    ::chmod(toml.c_str(), 0640);
    const std::string old = tmtest::read_file(toml);
    const json update = json::array({put("codex", "fs", {{"transport", "stdio"}, {"command", "uvx"}})});
    preview = s.call("tools_apply_mcp", apply_args(update, true));
    ASSERT_TRUE(preview.ok) << preview.error;
    applied = s.call("tools_apply_mcp", apply_args(update, false, preview.value["stamps"]));
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.value["steps"][0]["before"], "npx");
    EXPECT_EQ(tmtest::read_file(toml), "[mcp_servers.fs]\ncommand = \"uvx\"\n");
    EXPECT_EQ(tmtest::read_file(toml.string() + ".bak"), old);
    EXPECT_EQ(mode_of(toml.string() + ".bak"), 0600u);
    // 0640 was chosen to differ from the 0600 a new file gets; otherwise a kept mode would look
    // the same as a fresh one. The backup does not take over the 0640.
    EXPECT_EQ(mode_of(toml), 0640u);

    // A hand edit after the preview: refused, nothing written.
    preview = s.call("tools_apply_mcp", apply_args(edits, true));
    ASSERT_TRUE(preview.ok) << preview.error;
    // The edits would turn uvx back into npx, so the preview planned a real change, and it is the
    // new content on disk that makes its stamp stale.
    tmtest::write_bytes(toml, "# by hand\n");
    EXPECT_EQ(s.call("tools_apply_mcp", apply_args(edits, false, preview.value["stamps"])).error, kStaleMcp);
    EXPECT_EQ(tmtest::read_file(toml), "# by hand\n");
    // The backup still dates from the earlier rewrite, so the refused call did not replace it
    // either.
    EXPECT_EQ(tmtest::read_file(toml.string() + ".bak"), old);
}

TEST(ToolsMcp, ApplyWithAStampMissingWritesNothing) {
    tme2e::CallHome h;
    tme2e::CallSession s(h);
    const fs::path claude = h.write(".claude.json", "{}");
    const fs::path toml = h.write(".codex/config.toml", "");
    const json edits = json::array({put("claude", "fs", kNpx), put("codex", "fs", kNpx)});
    auto preview = s.call("tools_apply_mcp", apply_args(edits, true));
    ASSERT_TRUE(preview.ok) << preview.error;
    ASSERT_EQ(preview.value["stamps"].size(), 2u);
    EXPECT_EQ(preview.value["stamps"][0]["path"], claude.string());
    // Drops the stamp for the Codex file and keeps a good one for the Claude file.
    const json first_only = json::array({preview.value["stamps"][0]});
    auto r = s.call("tools_apply_mcp", apply_args(edits, false, first_only));
    // Here the call itself succeeds, and failed names the file without a stamp.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["failed"], json({{"kind", "stale"}, {"path", toml.string()}, {"detail", nullptr}}));
    EXPECT_EQ(r.value["steps"][0]["done"], false);
    // The Claude file comes first and its stamp was good, yet it keeps its bytes: one absent stamp
    // holds back the whole batch.
    EXPECT_EQ(tmtest::read_file(claude), "{}");
    EXPECT_EQ(tmtest::read_file(toml), "");
}

TEST(ToolsMcp, PlanningRefusals) {
    tme2e::CallHome h;
    h.write(".claude.json", R"({"mcpServers": {"x": {"command": "c"}}})");
    // The arguments carry a secret in two forms, as the value after a flag and as KEY=value, to
    // check that the preview masks both.
    const json node = {{"transport", "stdio"},
                       {"command", "node"},
                       {"args", {"--api-key", "sk-1", "TOKEN=abc"}},
                       {"env", {{{"key", "A"}, {"value", "1"}}, {{"key", "B"}, {"value", "2"}}}}};
    // The first four edits each meet a different reason to be blocked; the fifth can be planned,
    // which shows that blocked edits do not stop the others.
    const json edits = {
        put("Claude", "x", kNpx),
        {{"agent", "claude"}, {"name", "x"}, {"op", "enable"}},
        put("claude", "u", {{"transport", "stdio"}, {"command", "c"}, {"url", "https://h"}}),
        put("codex", "h", {{"transport", "stdio"}, {"command", "c"}, {"headers", {{{"key", "A"}, {"value", "1"}}}}}),
        put("codex", "n", node),
    };
    auto r = h.call("tools_apply_mcp", apply_args(edits, true));
    ASSERT_TRUE(r.ok) << r.error;
    const std::string claude = (h.home() / ".claude.json").string(), codex = (h.home() / ".codex/config.toml").string();
    // The entries follow the order of the edits. Agent names are case-sensitive, and an unknown
    // one has no file to name, so its path is null. The url alone makes "u" read-only, although
    // its transport says stdio.
    EXPECT_EQ(r.value["blocked"], json::parse(R"([
        {"agent":"Claude","name":"x","reason":"unsupported","path":null},
        {"agent":"claude","name":"x","reason":"noEnableSwitch","path":")" + claude + R"("},
        {"agent":"claude","name":"u","reason":"remoteReadOnly","path":")" + claude + R"("},
        {"agent":"codex","name":"h","reason":"headersUnsupported","path":")" + codex + R"("}])"));
    ASSERT_EQ(r.value["steps"].size(), 1u);
    // Env variables are listed by name only, so their values never appear in the preview.
    EXPECT_EQ(r.value["steps"][0]["after"], "node --api-key \u2022\u2022\u2022\u2022 TOKEN=\u2022\u2022\u2022\u2022 [env: A, B]");

    // Invalid TOML turns the edit that was just planned into an error for the whole call.
    h.write(".codex/config.toml", "a = = 1\n");
    EXPECT_EQ(h.call("tools_apply_mcp", apply_args(json::array({put("codex", "n", node)}), true)).error,
              "Cannot edit invalid or unavailable MCP configuration: " + codex);

    json many = json::array();
    // The entries are well formed, so the count of 257 is what gets refused. The Codex file is
    // still broken here, and the different message shows that the request is judged before the
    // file.
    for (int i = 0; i < 257; ++i) many.push_back({{"agent", "codex"}, {"name", "x"}, {"op", "drop"}});
    EXPECT_EQ(h.call("tools_apply_mcp", apply_args(many, true)).error, "Invalid MCP change request");
    // U+0085 is a control character outside ASCII, so a check of the ASCII range alone would let
    // this name through.
    EXPECT_EQ(h.call("tools_apply_mcp", apply_args(json::array({{{"agent", "codex"}, {"name", "a\u0085"}, {"op", "drop"}}}), true)).error,
              "Invalid MCP change request");
    auto shape = h.call("tools_apply_mcp", apply_args(json::parse(R"([["codex","x","drop"]])"), true));
    EXPECT_NE(shape.error.find("struct McpEdit with 4 elements"), std::string::npos) << shape.error;
}

// Enable and disable plan a step only for a server not already in that state;
// a call whose every edit changes nothing plans nothing, issues no ticket and
// writes no backup.
TEST(ToolsMcp, SwitchToTheStateItHasPlansNothing) {
    tme2e::CallHome h;
    // One server says enabled = false and two have no such key, which means they are on.
    h.write(".codex/config.toml",
            "[mcp_servers.on]\ncommand = \"a\"\n\n[mcp_servers.plain]\ncommand = \"b\"\n\n"
            "[mcp_servers.off]\ncommand = \"c\"\nenabled = false\n");
    const std::string before = tmtest::read_file(h.home() / ".codex/config.toml");
    struct Case {
        const char* name;
        const char* op;
        const char* step;  // the planned kind, or none
    };
    for (const auto& c : std::vector<Case>{{"on", "enable", nullptr},
                                           {"plain", "enable", nullptr},
                                           {"off", "disable", nullptr},
                                           {"on", "disable", "disable"},
                                           {"plain", "disable", "disable"},
                                           {"off", "enable", "enable"}}) {
        const json edit = {{"agent", "codex"}, {"name", c.name}, {"op", c.op}};
        // Each case is a dry run, so all six start from the same file.
        auto r = h.call("tools_apply_mcp", apply_args(json::array({edit}), true));
        ASSERT_TRUE(r.ok) << r.error;
        // An edit that changes nothing is not reported as blocked either; it just leaves no step.
        EXPECT_EQ(r.value["blocked"], json::array()) << c.name << ' ' << c.op;
        if (c.step == nullptr) {
            EXPECT_EQ(r.value["steps"], json::array()) << c.name << ' ' << c.op;
            EXPECT_EQ(r.value["stamps"], json::array()) << c.name << ' ' << c.op;
        } else {
            ASSERT_EQ(r.value["steps"].size(), 1u) << c.name << ' ' << c.op;
            EXPECT_EQ(r.value["steps"][0]["kind"], c.step);
        }
    }
    // Nothing to apply: refused as a preview without ticket, nothing written.
    const json off = json::array({{{"agent", "codex"}, {"name", "off"}, {"op", "disable"}}});
    EXPECT_EQ(h.call("tools_apply_mcp", apply_args(off, false)).error, kStaleMcp);
    EXPECT_EQ(tmtest::read_file(h.home() / ".codex/config.toml"), before);
    EXPECT_FALSE(fs::exists(h.home() / ".codex/config.toml.bak"));
}
