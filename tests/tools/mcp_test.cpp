// MCP configuration: secret marks, reading both formats, the one-line
// summaries, and the two layout-preserving editors by their exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"

using namespace tallow;

namespace {

// Held as a std::string so that it can be joined to literals with +. The expected texts are built
// from the constant and stay right if the mask changes.
const std::string M = std::string(kSecretMask);

// Builds a definition for a server started by a command. There is no parameter for the working
// folder, so tests that need cwd set it on the result.
McpServerInput stdio(std::string command, std::vector<std::string> args = {},
                     std::vector<McpInputKeyValue> env = {}) {
    McpServerInput in;
    in.transport = McpTransport::stdio;
    in.command = std::move(command);
    in.args = std::move(args);
    in.env = std::move(env);
    return in;
}

// A change pairs a server's name with one of three things: a full definition, Remove, or
// SetEnabled. These three helpers build one of each.
McpServerChange put(std::string name, McpServerInput def) { return {std::move(name), std::move(def)}; }
McpServerChange drop_server(std::string name) { return {std::move(name), McpServerChange::Remove{}}; }
McpServerChange enabled(std::string name, bool on) { return {std::move(name), McpServerChange::SetEnabled{on}}; }

}  // namespace

TEST(McpSecrets, KeysAndUrls) {
    struct KeyCase {
        const char* key;
        bool secret;
    };
    // Case and separators do not matter, as "x-api-key" and "t.o.k.e.n" show. The match errs on
    // the side of hiding: "author" counts as secret just like "Authorization".
    for (const auto& c : std::vector<KeyCase>{{"PATH", false},
                                              {"Authorization", true},
                                              {"author", true},
                                              {"session_id", true},
                                              {"Private-Key", true},
                                              {"x-api-key", true},
                                              {"t.o.k.e.n", true},
                                              {"\xc3\xa9\xc3\xa8", false},
                                              {"PORT", false}})
        EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;

    struct UrlCase {
        std::string url, masked;
    };
    // The user part ends at the last "@" before the path, so "a@b:c@h" has the user "a@b" and the
    // password "c", while an "@" in the path means nothing. A user without a password still gets a
    // mask. The query is split only at "&", so in "api_key=s#f&b" the "#f" is masked with the
    // value; an empty query loses its "?".
    for (const auto& c : std::vector<UrlCase>{
             {"https://h:8080/p/a#frag", "https://h:8080/p/a#frag"},
             {"https://u:pw@h/x?token=abc&a=1", "https://u:" + M + "@h/x?token=" + M + "&a=1"},
             {"https://u@h/x", "https://u:" + M + "@h/x"},
             {"https://a@b:c@h/", "https://a@b:" + M + "@h/"},
             {"https://h/p@x", "https://h/p@x"},
             {"https://h/x?a=1&api_key=s#f&b", "https://h/x?a=1&api_key=" + M + "&b"},
             {"https://h/x?", "https://h/x"},
             {"https://h/x?a=1&&b", "https://h/x?a=1&&b"},
             {"u:p@h/x", "u:" + M + "@h/x"},
         })
        EXPECT_EQ(mask_url(c.url), c.masked) << c.url;
}

TEST(McpRead, JsonEntries) {
    const auto read = read_json_servers(R"({"mcpServers": {
        "zeta": {"command": "npx", "args": ["a", 1, " b "], "type": "SSE"},
        "alpha": {"url": 5, "httpUrl": "https://h", "env": {"PORT": 8080, "MY_TOKEN": "t", "O": {"b": 1, "a": null}}},
        "beta": {"httpUrl": "https://h", "enabled": true, "disabled": true, "transport": "websocket"},
        "gamma": {"command": "", "type": 3, "transport": "sse", "disabled": "yes"},
        "delta": "text",
        "eps": {"command": "c", "type": " stdio", "enabled": false, "disabled": false}
    }})",
                                        {"mcpServers"});
    ASSERT_FALSE(read.error);
    std::vector<std::string> names;
    for (const auto& s : read.servers) names.push_back(s.name);
    // Servers come back sorted by name, not in file order: "zeta" is written first and read last.
    // The indexes below rely on this.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta", "eps", "gamma", "zeta"}));
    const auto& alpha = read.servers[0];
    EXPECT_FALSE(alpha.url);  // a url member that is not a string hides httpUrl
    EXPECT_TRUE(alpha.incomplete);
    // Variables are sorted too. Values that are not strings become JSON text with sorted members,
    // so {"b": 1, "a": null} is read as {"a":null,"b":1}. The last field marks a name that looks
    // secret.
    EXPECT_EQ(alpha.env, (std::vector<McpKeyValue>{
                             {"MY_TOKEN", "t", true}, {"O", R"({"a":null,"b":1})", false}, {"PORT", "8080", false}}));
    EXPECT_EQ(read.servers[1].url, "https://h");
    EXPECT_EQ(read.servers[1].transport, McpTransport::ws);
    // beta has both "enabled": true and "disabled": true, and being disabled wins. For eps below,
    // "enabled": false is enough although "disabled" is false.
    EXPECT_FALSE(read.servers[1].enabled);
    // An entry that is only a text is still listed, as an incomplete server of unknown transport,
    // and does not make the whole file an error.
    EXPECT_EQ(read.servers[2].transport, McpTransport::unknown);
    EXPECT_TRUE(read.servers[2].incomplete);
    // " stdio" has a leading space and is not trimmed. A type text that is not recognised gives
    // unknown; it does not fall back to the command.
    EXPECT_EQ(read.servers[3].transport, McpTransport::unknown);
    EXPECT_FALSE(read.servers[3].enabled);
    EXPECT_EQ(read.servers[4].transport, McpTransport::stdio);  // no type text: the command decides
    // "disabled": "yes" is not a boolean and is therefore ignored, so the server stays enabled.
    EXPECT_TRUE(read.servers[4].enabled);
    // An empty command still counts as present, so gamma is complete, whereas alpha has neither a
    // command nor a url.
    EXPECT_FALSE(read.servers[4].incomplete);
    // The number 1 is left out of the arguments, and " b " keeps its spaces.
    EXPECT_EQ(read.servers[5].args, (std::vector<std::string>{"a", " b "}));
    EXPECT_EQ(read.servers[5].transport, McpTransport::sse);

    // Valid JSON of an unexpected shape, whether in the root or in the servers member, means no
    // servers, not an error. Only text that does not parse sets the error.
    for (const char* empty : {R"({"mcpServers": []})", R"({"mcpServers": null})", "[1]", "{}"}) {
        const auto r = read_json_servers(empty, {"mcpServers"});
        EXPECT_TRUE(r.servers.empty() && !r.error) << empty;
    }
    // Integers beyond 64 bits are read as the agents read them, not refused.
    const auto huge = read_json_servers(R"({"n": 18446744073709552000, "mcpServers": {"a": {"command": "c"}}})",
                                        {"mcpServers"});
    // The number is larger than 18446744073709551615, the greatest unsigned 64-bit value; it
    // stands outside the servers and must not keep them from being read.
    EXPECT_FALSE(huge.error);
    EXPECT_EQ(huge.servers.size(), 1u);
    const auto bad = read_json_servers(R"({"mcpServers": {}, })", {"mcpServers"});
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->starts_with("不是合法的 JSON：")) << *bad.error;
    EXPECT_NE(bad.error->find("line 1"), std::string::npos) << *bad.error;
}

TEST(McpRead, TomlEntriesInDocumentOrder) {
    const auto read = read_toml_servers(R"(model = "x"
[mcp_servers.zeta]
command = "npx"
enabled = "no"
disabled = true
[mcp_servers]
alpha = { command = "a", env = { PORT = 8080, B = true, T = "s" } }
[mcp_servers.zeta.env]
Z = 1.50
[mcp_servers.mid]
url = "https://h"
enabled = false
)");
    ASSERT_FALSE(read.error);
    ASSERT_EQ(read.servers.size(), 3u);
    EXPECT_EQ(read.servers[0].name, "zeta");
    // In this format "no" is a string and is ignored, and the disabled key has no effect, so zeta
    // stays enabled. Only a boolean enabled = false switches a server off, as it does for mid.
    EXPECT_TRUE(read.servers[0].enabled);
    // The number keeps its spelling from the file, 1.50 and not 1.5. The env section stands after
    // alpha, yet it adds to zeta without moving it from first place.
    EXPECT_EQ(read.servers[0].env, (std::vector<McpKeyValue>{{"Z", "1.50", false}}));
    EXPECT_EQ(read.servers[1].name, "alpha");
    // Variables keep the order of the file here, whereas the JSON reader sorts them.
    EXPECT_EQ(read.servers[1].env,
              (std::vector<McpKeyValue>{{"PORT", "8080", false}, {"B", "true", false}, {"T", "s", false}}));
    EXPECT_EQ(read.servers[2].transport, McpTransport::http);
    EXPECT_FALSE(read.servers[2].enabled);

    // A key of the wrong type gives an empty list, as in JSON.
    EXPECT_TRUE(read_toml_servers("mcp_servers = 3\n").servers.empty());
    const auto bad = read_toml_servers("a = = 1\n");
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.error->starts_with("不是合法的 TOML：")) << *bad.error;
}

// Values that are not strings are taken from the file's own text; columns count
// characters, so wide characters earlier on the line must not shift them.
TEST(McpRead, TomlValueTextAfterWideCharacters) {
    const auto read = read_toml_servers(
        "[mcp_servers.\"\u00e9\u4e2d\"]\nenv = { NAME = \"\u00e9\u4e2d\U0001F600\", N = 1.50, B = true }\n");
    ASSERT_FALSE(read.error);
    ASSERT_EQ(read.servers.size(), 1u);
    EXPECT_EQ(read.servers[0].name, "\u00e9\u4e2d");
    // NAME's value has 3 characters but 2 + 3 + 4 = 9 bytes in UTF-8. Taking columns for byte
    // offsets would miss the text of N by 6 bytes.
    EXPECT_EQ(read.servers[0].env, (std::vector<McpKeyValue>{{"NAME", "\u00e9\u4e2d\U0001F600", false},
                                                             {"N", "1.50", false},
                                                             {"B", "true", false}}));
}

TEST(McpSummary, MasksSecrets) {
    auto def = [](std::optional<std::string> command, std::vector<std::string> args, std::vector<std::string> env = {}) {
        McpServerDef d;
        d.command = std::move(command);
        d.args = std::move(args);
        // Each variable gets the same value "v", as the expected lines show only the names.
        for (auto& k : env) d.env.push_back({k, "v", false});
        return d;
    };
    struct Case {
        McpServerDef def;
        std::string line;
    };
    McpServerDef remote;
    remote.url = "https://u:p@h/";
    // Filled in by hand because this definition does not come from a reader. The summary shows the
    // masked address and ignores the command.
    remote.urlMasked = mask_url(*remote.url);
    remote.command = "ignored";
    // An option with a secret name masks the word after it, unless it is the last word. A secret
    // name within a "name=value" word does so too: after "--x=my_token" the "v" is hidden. For
    // quotes, a'b"c becomes "a'b" in double quotes followed by "c in single quotes.
    for (const auto& c : std::vector<Case>{
             {remote, "https://u:" + M + "@h/"},
             {def(std::nullopt, {"a"}), " a"},
             {def(std::nullopt, {}), ""},
             {def("node", {"--api-key", "sk-1", "TOKEN=abc"}, {"A", "B"}),
              "node --api-key " + M + " TOKEN=" + M + " [env: A, B]"},
             {def("n", {"--port", "80", "--token"}), "n --port 80 --token"},
             {def("n", {"--x=my_token", "v"}), "n --x=my_token " + M},
             {def("n", {"https://u:p@h/?k=1"}), "n https://u:" + M + "@h/?k=1"},
             // A URL whose query names a secret keeps its password masked too,
             // also after an option whose value it is masked-by-name.
             {def("n", {"https://me:pw7@x/y?secret=s3"}), "n https://me:" + M + "@x/y?secret=" + M},
             {def("n", {"--db=postgres://u:pw@h/d"}), "n --db=postgres://u:" + M + "@h/d"},
             {def("n", {"--url=https://u:pw@h/?token=t", "v"}), "n --url=https://u:" + M + "@h/?token=" + M + " " + M},
             {def("n", {"--token=https://u:pw@h/"}), "n --token=" + M},
             // Words are quoted where a command line would split or drop them.
             {def("node", {"/opt/my tools/srv.js", "--port", "9", ""}), "node \"/opt/my tools/srv.js\" --port 9 \"\""},
             {def("my node", {"it's", "say \"hi\"", "a'b\"c"}),
              "\"my node\" \"it's\" \"say \"'\"hi\"' \"a'b\"'\"c'"},
             {def("n", {"a\u3000b", "tab\there"}), "n \"a\u3000b\" \"tab\there\""},
         })
        EXPECT_EQ(server_summary(c.def), c.line) << c.line;

    // The working folder follows the words, before the variables.
    McpServerDef in_dir = def("n", {"a"}, {"K"});
    // Inside the brackets the folder is printed as it is: its space does not lead to quotes as it
    // would in an argument.
    in_dir.cwd = "/srv/my dir";
    EXPECT_EQ(server_summary(in_dir), "n a [cwd: /srv/my dir] [env: K]");
}

TEST(McpScan, FingerprintOfCommandAndArguments) {
    struct Case {
        std::optional<std::string> command, url;
        std::vector<std::string> args;
        std::string fingerprint;
    };
    // The parts are trimmed, empty ones dropped and the rest joined with the byte 0x1f. A url
    // replaces command and arguments altogether and is not masked here. The literals are split
    // before "a" and "b" because both are hex digits and would become part of the \x1f escape.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, {}, "cmd\x1f"},
             {"", std::nullopt, {" ", ""}, "cmd\x1f"},
             {"npx", std::nullopt, {}, "cmd\x1fnpx"},
             {" npx ", std::nullopt, {" a", "", "b "}, "cmd\x1fnpx\x1f" "a\x1f" "b"},
             {std::nullopt, std::nullopt, {"a"}, "cmd\x1f" "a"},
             {"npx", " https://u:pw@h/ ", {"a"}, "url\x1fhttps://u:pw@h/"},
         }) {
        McpServerDef d;
        d.command = c.command;
        d.url = c.url;
        d.args = c.args;
        EXPECT_EQ(mcp_server_fingerprint(d), c.fingerprint) << c.fingerprint;
    }
}

TEST(McpTomlEditor, GoldenBytes) {
    struct Case {
        const char* what;
        std::string before;
        std::vector<McpServerChange> changes;
        std::string after;
    };
    // Holds comments, a blank line and uneven spacing. The cases that change nothing must give it
    // back byte for byte.
    const std::string kept = "# top\nmodel = \"o3\"  # why\n\n[mcp_servers.a]\ncommand = \"x\" # keep\n";
    // A put replaces the keys it owns and leaves the others: startup_timeout_sec stays, as does
    // the comment behind command, while url, enabled and arguments that are no longer given go.
    // New keys follow the layout found, be it section, inline table or dotted keys. A variable
    // given twice keeps its last value, so A is "3".
    const std::vector<Case> cases = {
        {"no change", kept, {}, kept},
        {"remove of an absent server", kept, {drop_server("nope")}, kept},
        {"remove without mcp_servers", "a = 1\n", {drop_server("fs")}, "a = 1\n"},
        {"new file with a variable",
         "",
         {put("fs", stdio("npx", {"a", "b"}, {{"A", "1"}}))},
         "[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"a\", \"b\"]\n\n[mcp_servers.fs.env]\nA = \"1\"\n"},
        {"new server after the last server section",
         "[mcp_servers.a]\ncommand = \"x\"\n\n[profile]\nk = 1\n",
         {put("b c", stdio("y"))},
         "[mcp_servers.a]\ncommand = \"x\"\n\n[mcp_servers.\"b c\"]\ncommand = \"y\"\n\n[profile]\nk = 1\n"},
        {"put keeps other keys, drops url and enabled",
         "# top\nmodel = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"old\" # why\nargs = [\"x\"]\nstartup_timeout_sec = 5\n"
         "enabled = false\nurl = \"http://h\"\n\n[mcp_servers.fs.env]\nOLD = \"1\"\n\n[other]\nk = 1\n",
         {put("fs", stdio("npx", {}, {{"A", "1"}, {"B", "2"}, {"A", "3"}}))},
         "# top\nmodel = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\" # why\nstartup_timeout_sec = 5\n\n"
         "[mcp_servers.fs.env]\nA = \"3\"\nB = \"2\"\n\n[other]\nk = 1\n"},
        {"inline server stays inline",
         "[mcp_servers]\nfs = { command = \"old\", url = \"u\", timeout = 5 }\n",
         {put("fs", stdio("npx", {"-y"}, {{"K", "v"}}))},
         "[mcp_servers]\nfs = { command = \"npx\", timeout = 5, args = [\"-y\"], env = { K = \"v\" } }\n"},
        {"dotted keys stay dotted",
         "[mcp_servers]\nfs.command = \"old\"\nfs.args = [\"a\"]\n",
         {put("fs", [] {
              auto in = stdio("npx");
              // Set here because stdio() has no parameter for it. The old fs.args goes, as the new
              // definition has no arguments.
              in.cwd = "/w";
              return in;
          }())},
         "[mcp_servers]\nfs.command = \"npx\"\nfs.cwd = \"/w\"\n"},
        {"sub-table out of order",
         "[mcp_servers.fs.env]\nA = \"1\"\n\n[x]\ny = 1\n\n[mcp_servers.fs]\ncommand = \"old\"\n",
         {put("fs", stdio("npx"))},
         "[x]\ny = 1\n\n[mcp_servers.fs]\ncommand = \"npx\"\n"},
        {"disable appends, enable changes in place",
         "[mcp_servers.fs]\ncommand = \"x\"\n\n[mcp_servers.fs.env]\nA = \"1\"\n",
         {enabled("fs", false), enabled("fs", true)},
         "[mcp_servers.fs]\ncommand = \"x\"\nenabled = true\n\n[mcp_servers.fs.env]\nA = \"1\"\n"},
        {"disable an inline server",
         "[mcp_servers]\nfs = { command = \"x\" }\n",
         {enabled("fs", false)},
         "[mcp_servers]\nfs = { command = \"x\", enabled = false }\n"},
        {"inline mcp_servers",
         "mcp_servers = { a = { command = \"x\" } }\n",
         {put("b", stdio("y")), drop_server("a")},
         "mcp_servers = { b = { command = \"y\" } }\n"},
        {"remove a server and its sections",
         "a = 1\n\n[mcp_servers.fs]\ncommand = \"x\"\n\n[mcp_servers.fs.env]\nA = \"1\"\n\n[mcp_servers.b]\ncommand = \"y\"\n",
         {drop_server("fs")},
         "a = 1\n\n[mcp_servers.b]\ncommand = \"y\"\n"},
        {"root dotted keys",
         "mcp_servers.fs.command = \"x\"\nmcp_servers.fs.enabled = false\n",
         {put("fs", stdio("y", {"1"}))},
         "mcp_servers.fs.command = \"y\"\nmcp_servers.fs.args = [\"1\"]\n"},
        {"an entry of another kind is replaced",
         "[mcp_servers]\nfs = \"x\"\n",
         {put("fs", stdio("y"))},
         "[mcp_servers]\n\n[mcp_servers.fs]\ncommand = \"y\"\n"},
    };
    for (const auto& c : cases) {
        auto out = edit_toml_servers(c.before, c.changes);
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        EXPECT_EQ(*out, c.after) << c.what;
        // Parses the result on its own as well, so a wrong expected text in the table cannot pass
        // as valid TOML.
        EXPECT_TRUE(validate_toml_text(*out)) << c.what;
    }
    struct Bad {
        std::string text;
        std::vector<McpServerChange> changes;
    };
    // An mcp_servers that is no table is refused even without changes. Switching needs an entry
    // that exists and is a table, whereas removing an absent server succeeds and a put replaces an
    // entry of another kind, as the cases above show.
    for (const auto& b : std::vector<Bad>{{"mcp_servers = \"x\"\n", {put("fs", stdio("y"))}},
                                          {"mcp_servers = \"x\"\n", {}},
                                          {"[[mcp_servers]]\na = 1\n", {drop_server("a")}},
                                          {"[mcp_servers.a]\ncommand = \"x\"\n", {enabled("b", true)}},
                                          {"[mcp_servers]\na = 1\n", {enabled("a", true)}},
                                          {"a = = 1\n", {}}})
        EXPECT_FALSE(edit_toml_servers(b.text, b.changes)) << b.text;
}

TEST(McpJsonEditor, GoldenBytes) {
    struct Case {
        const char* what;
        std::string before;
        std::vector<McpServerChange> changes;
        std::string after;
    };
    // Only the servers object is written anew, sorted and indented; the text around it keeps its
    // bytes, such as the spaces in "b" : [1,2]. So server z is laid out again although only fs
    // changes. Even without changes a missing servers member is added. An escaped key is
    // recognised by its decoded name and keeps its escape.
    const std::vector<Case> cases = {
        {"servers member added after the last member",
         R"({"a":1,  "b" : [1,2]})",
         {put("fs", stdio("npx"))},
         "{\"a\":1,  \"b\" : [1,2],\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n      \"type\": "
         "\"stdio\"\n    }\n  }}"},
        {"empty text",
         " \n",
         {put("fs", stdio("npx"))},
         "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n      \"type\": \"stdio\"\n    }\n  "
         "}\n}"},
        {"empty root object", "{ }", {}, "{ \n  \"mcpServers\": {}\n}"},
        {"put keeps members outside the owned keys",
         R"({"x": 1, "mcpServers": {"z": {"command":"a"}, "fs": {"command": "old", "timeout": 5, "enabled": false, "disabled": true, "url": "u", "httpUrl": "h", "type": "sse"}}, "y": 2})",
         {put("fs", stdio("npx"))},
         "{\"x\": 1, \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n      \"timeout\": 5,\n      "
         "\"type\": \"stdio\"\n    },\n    \"z\": {\n      \"command\": \"a\"\n    }\n  }, \"y\": 2}"},
        {"remove the last server", R"({"mcpServers": {"fs": {}}})", {drop_server("fs")}, R"({"mcpServers": {}})"},
        {"escaped servers key, later duplicate server wins",
         R"({"mcp\u0053ervers": {"a": 1, "a": {"command": "z"}}})",
         {},
         "{\"mcp\\u0053ervers\": {\n    \"a\": {\n      \"command\": \"z\"\n    }\n  }}"},
    };
    for (const auto& c : cases) {
        auto out = edit_json_servers(c.before, "mcpServers", c.changes);
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        EXPECT_EQ(*out, c.after) << c.what;
    }
    // Two servers members are refused, as it would be unclear which one to edit, whereas inside
    // the object the later of two equal names wins. The others are a wrong root or member type, a
    // missing colon, a missing comma and an open string.
    for (const char* bad : {"[]", R"({"mcpServers": []})", R"({"a" 1})", R"({"a": 1 "b": 2})", R"({"a": "x)",
                            R"({"mcpServers": {}, "mcpServers": {}})"})
        EXPECT_FALSE(edit_json_servers(bad, "mcpServers", {drop_server("x")})) << bad;
}

TEST(McpEditText, ChecksTheResult) {
    // The path serves the messages here: the text is handed over directly and the test creates no
    // file.
    McpFileChanges json{"/h/.claude.json", ConfigFormat::jsonServers, {put("fs", stdio("npx"))}};
    McpFileChanges toml{"/h/config.toml", ConfigFormat::tomlServers, {enabled("fs", false)}};
    // Two messages are kept apart: "is invalid" for JSON that is broken outside the servers, and
    // "Cannot prepare" where the editor itself refuses, as for a doubled servers member or for
    // switching a server that is absent.
    EXPECT_EQ(edit_mcp_text(R"({"a":1,})", json).error(), "Prepared MCP configuration is invalid at /h/.claude.json");
    EXPECT_EQ(edit_mcp_text(R"({"a":1} x)", json).error(), "Prepared MCP configuration is invalid at /h/.claude.json");
    EXPECT_EQ(edit_mcp_text(R"({"mcpServers": {}, "a" 1})", json).error(),
              "Prepared MCP configuration is invalid at /h/.claude.json");
    // The number has to keep its digits; turning it into a double and back could print it
    // differently.
    EXPECT_TRUE(edit_mcp_text(R"({"n": 18446744073709552000})", json)->starts_with(R"({"n": 18446744073709552000,)"));
    EXPECT_EQ(edit_mcp_text(R"({"mcpServers": {}, "mcpServers": {}})", json).error(),
              "Cannot prepare valid MCP configuration at /h/.claude.json");
    EXPECT_EQ(edit_mcp_text("", toml).error(), "Cannot prepare valid MCP configuration at /h/config.toml");

    // 16 MiB exactly is allowed; one byte more is not.
    McpFileChanges none{"/h/.claude.json", ConfigFormat::jsonServers, {}};
    const std::string head = R"({"mcpServers": {}, "p": ")";
    // The 2 bytes taken off are the closing quote and brace. The servers object is already there
    // and empty, so an edit without changes adds nothing and the length stays exact.
    std::string text = head + std::string(16'777'216 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), 16'777'216u);
    EXPECT_EQ(edit_mcp_text(text, none)->size(), 16'777'216u);
    text.insert(head.size(), "x");
    EXPECT_EQ(edit_mcp_text(text, none).error(), "MCP configuration exceeds the size limit");

    // A file written with CRLF stays CRLF throughout, the new lines included;
    // a file with any bare LF is left to the editors' LF.
    auto bare_lf = [](const std::string& t) {
        // The i == 0 test comes first, so a text that begins with LF counts as bare and t[i - 1]
        // is not read before the start.
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return true;
        return false;
    };
    McpFileChanges add_toml{"/h/config.toml", ConfigFormat::tomlServers, {put("fs", stdio("npx"))}};
    for (const auto& [original, changes] :
         std::vector<std::pair<std::string, McpFileChanges*>>{
             {"{\r\n  \"mcpServers\": {\r\n    \"a\": {\"command\": \"x\"}\r\n  }\r\n}\r\n", &json},
             {"model = \"m\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"x\"\r\n", &add_toml}}) {
        auto edited = edit_mcp_text(original, *changes);
        ASSERT_TRUE(edited) << original;
        // Shows that lines were really added; without it the check for bare LF would also pass on
        // an edit that did nothing.
        EXPECT_NE(edited->find("npx"), std::string::npos) << *edited;
        EXPECT_FALSE(bare_lf(*edited)) << *edited;
    }
    auto mixed = edit_mcp_text("{\r\n\"mcpServers\": {}\n}\n", json);
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(bare_lf(*mixed));
}

// Every layout that parses takes every change: the result parses, the touched
// server reads as asked, and the other server reads as before.
TEST(McpTomlEditor, EveryLayoutTakesEveryChange) {
    const std::vector<std::string> layouts = {
        "[mcp_servers.fs]\ncommand = \"x\"\nargs = [\"a\"]\n\n[mcp_servers.fs.env]\nA = \"1\"\n\n[mcp_servers.b]\ncommand = "
        "\"y\"\n",
        "[mcp_servers]\nfs = { command = \"x\", env = { A = \"1\" } }\nb = { command = \"y\" }\n",
        "[mcp_servers]\nfs.command = \"x\"\nfs.env.A = \"1\"\nb.command = \"y\"\n",
        "mcp_servers.fs.command = \"x\"\nmcp_servers.b.command = \"y\"\n",
        "mcp_servers = { fs = { command = \"x\" }, b = { command = \"y\" } }\n",
        "[mcp_servers.fs.env]\nA = \"1\"\n\n[other]\nk = 1\n\n[mcp_servers.fs]\ncommand = \"x\"\n[mcp_servers.b]\ncommand = "
        "\"y\"\n",
        "[mcp_servers.fs.env]\nA = \"1\"\n[mcp_servers.b]\ncommand = \"y\"\n",
        "[mcp_servers.fs]\ncommand = \"x\"\nenv = { A = \"1\" }\nenabled = true\n[mcp_servers.b]\ncommand = \"y\"\n",
        "# c\n[mcp_servers.fs]  # head\ncommand = \"x\"\r\nargs = [\r\n  \"a\", # one\r\n  \"b\",\r\n]\r\n[mcp_servers.b]\r\ncommand = "
        "\"y\"",
        "[mcp_servers.fs]\ncommand = '''x'''\n[[mcp_servers.fs.tools]]\nname = \"t\"\n[mcp_servers.b]\ncommand = \"y\"\n",
        "[mcp_servers.\"fs\"]\ncommand = \"x\"\n[mcp_servers.'b']\ncommand = \"y\"\n",
        "model = \"m\"\n[mcp_servers.b]\ncommand = \"y\"\n",
        "[mcp_servers]\nfs = \"text\"\nb = { command = \"y\" }\n",
    };
    // Sets each field that the checks below compare, with a space in one argument so that quoting
    // is tested as well.
    auto full = stdio("npx", {"-y", "s p"}, {{"K", "v"}, {"T", "w"}});
    full.cwd = "/w";
    struct Op {
        const char* what;
        std::vector<McpServerChange> changes;
    };
    // The double changes run in order within one call, so the later one has to find what the put
    // has just written.
    const std::vector<Op> ops = {{"put full", {put("fs", full)}},
                                 {"put command", {put("fs", stdio("c"))}},
                                 {"remove", {drop_server("fs")}},
                                 {"put then disable", {put("fs", full), enabled("fs", false)}},
                                 {"disable then enable", {put("fs", stdio("c")), enabled("fs", false), enabled("fs", true)}}};
    for (size_t i = 0; i < layouts.size(); ++i) {
        const auto before = read_toml_servers(layouts[i]);
        ASSERT_FALSE(before.error) << i;
        // Points into before.servers, so before has to live and stay unchanged while the
        // operations run.
        const McpServerDef* b_before = nullptr;
        for (const auto& s : before.servers)
            if (s.name == "b") b_before = &s;
        for (const auto& op : ops) {
            // Each operation starts from the original layout, not from the result of the one
            // before, so a failure points to one pair of layout and operation.
            auto out = edit_toml_servers(layouts[i], op.changes);
            ASSERT_TRUE(out) << "layout " << i << ", " << op.what;
            const auto after = read_toml_servers(*out);
            ASSERT_FALSE(after.error) << "layout " << i << ", " << op.what << ":\n" << *out;
            const McpServerDef *fs = nullptr, *b = nullptr;
            // The conditional picks which pointer to set. Whatever is not "fs" goes to b, which is
            // right only while the layouts contain no third server.
            for (const auto& s : after.servers) (s.name == "fs" ? fs : b) = &s;
            ASSERT_TRUE(b && b_before) << i;
            // Compares the whole definition, so a neighbour that lost or gained any field is
            // noticed.
            EXPECT_EQ(*b, *b_before) << "layout " << i << ", " << op.what << ":\n" << *out;
            const std::string where = "layout " + std::to_string(i) + ", " + op.what + ":\n" + *out;
            // Removing must also succeed for the layout that has only b; there is nothing else to
            // check once fs is absent.
            if (std::string(op.what) == "remove") {
                EXPECT_EQ(fs, nullptr) << where;
                continue;
            }
            ASSERT_NE(fs, nullptr) << where;
            // "put then disable" uses the full definition too, but its name lacks the word "full",
            // so it is named separately. A new operation with the full definition has to match one
            // of the two tests.
            const bool is_full = std::string(op.what).find("full") != std::string::npos ||
                                 std::string(op.what) == "put then disable";
            EXPECT_EQ(fs->command, is_full ? "npx" : "c") << where;
            // For the plain command the list must be empty: arguments the layout had before may
            // not survive a put without any. The same holds for the folder and the variables
            // below.
            EXPECT_EQ(fs->args, is_full ? full.args : std::vector<std::string>{}) << where;
            EXPECT_EQ(fs->cwd, is_full ? std::optional<std::string>("/w") : std::nullopt) << where;
            EXPECT_EQ(fs->env.size(), is_full ? 2u : 0u) << where;
            EXPECT_FALSE(fs->url) << where;
            // A server without the key reads as enabled, so only the operation that ends with a
            // disable may give false.
            EXPECT_EQ(fs->enabled, std::string(op.what) != "put then disable") << where;
        }
    }
}
