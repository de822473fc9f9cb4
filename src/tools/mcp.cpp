/*
 * Reads the MCP server definitions of Claude Code and Codex from JSON and TOML settings, merges
 * them by server name and writes the result as JSON. `scan_mcp` drives it: it resolves the
 * workspace, walks each agent's sources from the highest precedence down, marks the first
 * definition of a name as effective for that agent, and has `summarize_mcp_server` compare the
 * agents. A source that cannot be read or parsed yields an error text and no servers, while the
 * others still count. JSON elements live in a parser shared by the thread, so their contents are
 * copied out before the next parse.
 */
#include "tools/mcp.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <toml++/toml.h>

#include "tools/guards.hpp"
#include "tools/staged_write.hpp"
#include "util/dirs.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

// The switch has no default, so a compiler can warn when a new transport lacks a name. A value
// outside the enum also ends up as "unknown".
std::string_view json_name(McpTransport v) {
    switch (v) {
        case McpTransport::stdio: return "stdio";
        case McpTransport::http: return "http";
        case McpTransport::sse: return "sse";
        case McpTransport::ws: return "ws";
        case McpTransport::unknown: break;
    }
    return "unknown";
}

// Letters are folded to upper case and everything except ASCII letters and digits is dropped, so
// "api_key", "Api-Key" and "apiKey" all become "APIKEY". The words are then searched anywhere in
// the folded key, which is why they must be written in upper case without separators.
bool is_secret_key(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (unsigned char c : key) {
        if (c >= 'a' && c <= 'z') folded.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) folded.push_back(static_cast<char>(c));
    }
    static constexpr std::string_view kWords[] = {"TOKEN", "SECRET",     "PASSWORD",   "PASSWD", "APIKEY",    "ACCESSKEY",
                                                  "PRIVATEKEY", "CREDENTIAL", "AUTH", "COOKIE", "SESSIONID", "BEARER"};
    for (auto w : kWords)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

std::string mask_url(std::string_view url) {
    std::string prefix;
    std::string_view rest = url;
    if (auto p = url.find("://"); p != std::string_view::npos) {
        prefix = std::string(url.substr(0, p + 3));
        rest = url.substr(p + 3);
    }
    // The authority ends at the first "/", "?" or "#". Cutting it off first keeps an "@" in the
    // path or query from being taken for the end of the user info.
    const size_t cut = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, cut);
    std::string_view tail = rest.substr(cut);
    std::string auth(authority);
    // The last "@" separates user info from host, so a password that itself contains "@" is
    // replaced whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        std::string_view user = info.substr(0, std::min(info.find(':'), info.size()));
        auth = std::string(user) + ":" + std::string(kSecretMask) + "@" + std::string(authority.substr(at + 1));
    }
    const size_t q = tail.find('?');
    if (q == std::string_view::npos) return prefix + auth + std::string(tail);
    // A "?" with nothing after it is dropped from the result.
    if (q + 1 == tail.size()) return prefix + auth + std::string(tail.substr(0, q));
    std::string out = prefix + auth + std::string(tail.substr(0, q + 1));
    std::string_view query = tail.substr(q + 1);
    for (bool first = true;; first = false) {
        const size_t amp = query.find('&');
        // Without a further "&" `amp` is npos and `substr` takes the whole rest, which makes this
        // the last piece. Empty pieces keep their "&", so "a&&b" comes out unchanged.
        std::string_view piece = query.substr(0, amp);
        if (!first) out.push_back('&');
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && is_secret_key(piece.substr(0, eq))) {
            out.append(piece.substr(0, eq + 1));
            out.append(kSecretMask);
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// A stated type decides alone: an unrecognised one gives `unknown` even when a command is present.
// Only without a type do the fields count, and a command then wins over a URL.
McpTransport infer_transport(const std::optional<std::string>& type, bool has_command, bool has_url) {
    if (!type) return has_command ? McpTransport::stdio : has_url ? McpTransport::http : McpTransport::unknown;
    const std::string t = ascii_lower(*type);
    if (t == "stdio") return McpTransport::stdio;
    if (t == "http" || t == "streamable-http" || t == "streamable_http") return McpTransport::http;
    if (t == "sse") return McpTransport::sse;
    if (t == "ws" || t == "websocket") return McpTransport::ws;
    return McpTransport::unknown;
}

namespace {

// Must run after `command` and `url` are filled in, since the masked URL, the transport and
// `incomplete` are all derived from them. Both parsers call it as their last step.
void finish_def(McpServerDef& d, const std::optional<std::string>& type) {
    if (d.url) d.urlMasked = mask_url(*d.url);
    d.transport = infer_transport(type, d.command.has_value(), d.url.has_value());
    d.incomplete = !d.command && !d.url;
}

// ---- JSON ----

using JsonEl = simdjson::dom::element;

std::optional<std::string> json_string(const std::optional<JsonEl>& v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(std::string_view(*v));
}

// A missing or non-object value gives an empty list. The map returns the pairs in byte order of
// their keys, and a value that is not a string is kept as compact JSON text, so a number such as
// 8080 is not lost.
std::vector<McpKeyValue> json_key_values(const std::optional<JsonEl>& v) {
    std::vector<McpKeyValue> out;
    if (!v || !v->is_object()) return out;
    std::map<std::string, JsonEl> sorted;  // a repeated key keeps its last value
    for (auto field : simdjson::dom::object(*v)) sorted[std::string(field.key)] = field.value;
    for (auto& [k, val] : sorted)
        out.push_back({k, val.is_string() ? std::string(std::string_view(val)) : json_compact_sorted(val),
                       is_secret_key(k)});
    return out;
}

// An entry that is not an object still yields a definition with its name, so the server stays
// visible in the scan; its other fields keep their defaults, because `finish_def` is not reached.
McpServerDef parse_mcp_server(std::string name, JsonEl entry) {
    McpServerDef d;
    d.name = std::move(name);
    if (!entry.is_object()) return d;
    std::optional<JsonEl> command, url, http_url, args, env, headers, type, transport, enabled, disabled, cwd;
    for (auto field : simdjson::dom::object(entry)) {
        const std::string_view k = field.key;
        // Each known key selects the slot that receives its value. A repeated key overwrites the
        // slot, so the last one counts, as it does for the server names.
        std::optional<JsonEl>* slot = k == "command"     ? &command
                                      : k == "url"       ? &url
                                      : k == "httpUrl"   ? &http_url
                                      : k == "args"      ? &args
                                      : k == "env"       ? &env
                                      : k == "headers"   ? &headers
                                      : k == "type"      ? &type
                                      : k == "transport" ? &transport
                                      : k == "enabled"   ? &enabled
                                      : k == "disabled"  ? &disabled
                                      : k == "cwd"       ? &cwd
                                                         : nullptr;
        if (slot != nullptr) *slot = field.value;
    }
    d.command = json_string(command);
    // The presence of `url` decides, not its type: a `url` that is not a string gives no URL, and
    // `httpUrl` is not consulted. `type` and `transport` below follow the same rule.
    d.url = url ? json_string(url) : json_string(http_url);
    if (args && args->is_array())
        for (auto a : simdjson::dom::array(*args))
            if (a.is_string()) d.args.emplace_back(std::string_view(a));
    d.env = json_key_values(env);
    d.headers = json_key_values(headers);
    const std::optional<std::string> type_text = type ? json_string(type) : json_string(transport);
    // `enabled: false` settles the matter. With `enabled: true` or no usable `enabled`, a boolean
    // `disabled` decides, so `enabled: true` together with `disabled: true` is off. Values that
    // are not booleans are ignored.
    if (enabled && enabled->is_bool() && !bool(*enabled)) d.enabled = false;
    else if (disabled && disabled->is_bool()) d.enabled = !bool(*disabled);
    d.cwd = json_string(cwd);
    finish_def(d, type_text);
    return d;
}

// The text is parsed a second time with nlohmann only to obtain a message that says where the
// fault is; its "[json.exception...] " prefix is cut off. If nlohmann accepts the text, or
// simdjson refused it for its depth, simdjson's own message is used.
std::string json_fault(std::string_view text, simdjson::error_code code) {
    if (code != simdjson::DEPTH_ERROR) {
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end());
            (void)parsed;
        } catch (const nlohmann::json::parse_error& e) {
            std::string what = e.what();
            if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
                what.erase(0, p + 2);
            return what;
        } catch (...) {
        }
    }
    return simdjson::error_message(code);
}

// One parser per thread, so its buffers are reused. The parsed document lives inside it: the next
// parse on the same thread invalidates every element obtained before.
simdjson::dom::parser& json_parser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

// Parses a whole JSON text into `root`, or gives the reader's description of
// the fault. simdjson refuses integers beyond 64 bits, which the agents'
// own readers take as floating point: such a text is read through its
// re-serialised form (the numbers become doubles, everything else the same).
std::optional<std::string> parse_json(std::string_view text, simdjson::padded_string& storage, JsonEl& root) {
    // The padded copy is needed because simdjson reads some bytes past the end of its input.
    storage = simdjson::padded_string(text);
    auto err = json_parser().parse(storage).get(root);
    if (!err) return std::nullopt;
    if (err == simdjson::NUMBER_ERROR) {
        try {
            storage = simdjson::padded_string(nlohmann::json::parse(text.begin(), text.end()).dump());
            if (!json_parser().parse(storage).get(root)) return std::nullopt;
        } catch (...) {
        }
    }
    // If the second attempt fails too, the first error is the one described, against the caller's
    // text and not the re-serialised one.
    return json_fault(text, err);
}

// ---- TOML ----

// Byte offsets of toml++'s source positions (lines from 1, columns counted in
// characters from 1).
class SourceOffsets {
public:
    // Records where each line begins: "a\nbc" gives 0 and 2. Only a view of the text is kept, so
    // the text must outlive the object and be the same one that toml++ parsed.
    explicit SourceOffsets(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    size_t offset(toml::source_position p) const {
        if (p.line == 0 || p.line > starts_.size()) return text_.size();
        const size_t start = starts_[p.line - 1];
        const size_t col = p.column > 1 ? p.column - 1 : 0;
        return start + first_chars(text_.substr(start), col).size();
    }
    // The value as it was written, for nodes that are not strings. An empty or reversed range
    // gives an empty text, which also keeps `e - b` from wrapping around.
    std::string value_text(const toml::node& n) const {
        const size_t b = offset(n.source().begin), e = offset(n.source().end);
        if (b >= e) return {};
        return std::string(trim_white_space(text_.substr(b, e - b)));
    }

private:
    std::string_view text_;
    std::vector<size_t> starts_;
};

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The entries of a table in the order they were written.
std::vector<std::pair<std::string, const toml::node*>> in_document_order(const toml::table& t) {
    std::vector<std::pair<std::string, const toml::node*>> out;
    out.reserve(t.size());
    for (auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
    // toml++ iterates a table by key, so the written order has to be restored from the source
    // positions. The returned pointers refer to nodes of `t`, which must outlive them.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return before(a.second->source().begin, b.second->source().begin); });
    return out;
}

std::optional<std::string> toml_string(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr || !n->is_string()) return std::nullopt;
    return n->as_string()->get();
}

// Unlike the JSON pairs, which are sorted by key, these keep the order of the file, and a value
// that is not a string keeps its spelling from there.
std::vector<McpKeyValue> toml_key_values(const toml::node* n, const SourceOffsets& src) {
    std::vector<McpKeyValue> out;
    if (n == nullptr || !n->is_table()) return out;
    for (auto& [k, v] : in_document_order(*n->as_table()))
        out.push_back({k, v->is_string() ? v->as_string()->get() : src.value_text(*v), is_secret_key(k)});
    return out;
}

// Follows the rules of `parse_mcp_server`, with two differences: `httpUrl` and `disabled` are not
// read here. An entry that is not a table keeps its name and the defaults.
McpServerDef parse_toml_server(std::string name, const toml::node& entry, const SourceOffsets& src) {
    McpServerDef d;
    d.name = std::move(name);
    if (!entry.is_table()) return d;
    const toml::table& t = *entry.as_table();
    d.command = toml_string(t, "command");
    d.url = toml_string(t, "url");
    if (const toml::node* a = t.get("args"); a != nullptr && a->is_array())
        for (const toml::node& e : *a->as_array())
            if (e.is_string()) d.args.push_back(e.as_string()->get());
    d.env = toml_key_values(t.get("env"), src);
    d.headers = toml_key_values(t.get("headers"), src);
    const std::optional<std::string> type_text = t.get("type") ? toml_string(t, "type") : toml_string(t, "transport");
    if (const toml::node* e = t.get("enabled"); e != nullptr && e->is_boolean()) d.enabled = e->as_boolean()->get();
    d.cwd = toml_string(t, "cwd");
    finish_def(d, type_text);
    return d;
}

std::string toml_fault(const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return std::string(e.description()) + " (line " + std::to_string(b.line) + ", column " + std::to_string(b.column) +
           ")";
}

}  // namespace

// Three outcomes: an error, no value when nothing is at the path, or the text. The UTF-8 check
// comes before any parser sees the bytes.
std::expected<std::optional<std::string>, std::string> read_mcp_config_text(const fs::path& path) {
    auto bytes = read_managed_file(path, kMcpFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<std::string>();
    if (!is_valid_utf8(**bytes)) return std::unexpected("Tool configuration is not UTF-8: " + path_text(path));
    return bytes;
}

// `key_path` leads from the root to the object whose members are the servers. A missing step, or
// one that is not an object, means that no servers are configured and is not an error; only a text
// that does not parse sets `error`.
McpSourceRead read_json_servers(std::string_view text, const std::vector<std::string>& key_path) {
    McpSourceRead out;
    simdjson::padded_string padded;
    JsonEl root;
    if (auto fault = parse_json(text, padded, root)) {
        out.error = "不是合法的 JSON：" + *fault;
        return out;
    }
    JsonEl at = root;
    for (const auto& key : key_path) {
        if (!at.is_object()) return out;
        // A repeated member: the last one counts, as the agents read it.
        std::optional<JsonEl> found;
        for (auto field : simdjson::dom::object(at))
            if (field.key == key) found = field.value;
        if (!found) return out;
        at = *found;
    }
    if (!at.is_object()) return out;
    // Copied into a map so that a repeated server name yields one definition, the last, and the
    // servers come out in byte order of their names.
    std::map<std::string, JsonEl> sorted;
    for (auto field : simdjson::dom::object(at)) sorted[std::string(field.key)] = field.value;
    out.servers.reserve(sorted.size());
    for (auto& [name, entry] : sorted) out.servers.push_back(parse_mcp_server(name, entry));
    return out;
}

McpSourceRead read_toml_servers(std::string_view text) {
    McpSourceRead out;
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        out.error = "不是合法的 TOML：" + toml_fault(e);
        return out;
    }
    const toml::node* servers = doc.get("mcp_servers");
    if (servers == nullptr || !servers->is_table()) return out;
    // Built from the same text that was parsed, since the nodes' line and column numbers are
    // looked up in it.
    const SourceOffsets src(text);
    for (auto& [name, entry] : in_document_order(*servers->as_table()))
        out.servers.push_back(parse_toml_server(name, *entry, src));
    return out;
}

// Runs the same parse as `read_json_servers`, so a text accepted here will parse there too. The
// fault comes back without the prefix that the reader puts before it.
std::expected<void, std::string> validate_json_text(std::string_view text) {
    simdjson::padded_string padded;
    JsonEl root;
    if (auto fault = parse_json(text, padded, root)) return std::unexpected(*fault);
    return {};
}

std::expected<void, std::string> validate_toml_text(std::string_view text) {
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(toml_fault(e));
    }
    return {};
}

// A read failure becomes the `error` of this one source, so the scan goes on. A file that does not
// exist gives an empty result without an error.
McpSourceRead read_mcp_sources(const ConfigSource& source, const std::optional<fs::path>& project) {
    McpSourceRead out;
    auto text = read_mcp_config_text(fs::path(source.path));
    if (!text) {
        out.error = "读不了：" + text.error();
        return out;
    }
    if (!*text) return out;
    switch (source.format) {
        case ConfigFormat::jsonServers: return read_json_servers(**text, {"mcpServers"});
        case ConfigFormat::jsonProjectServers:
            // Without a workspace there is no project entry to look up. The file has been read by
            // then, so a read fault is still reported.
            if (!project) return out;
            return read_json_servers(**text, {"projects", path_text(*project), "mcpServers"});
        case ConfigFormat::tomlServers: return read_toml_servers(**text);
        case ConfigFormat::opencodeJson: return read_json_servers(**text, {"mcp"});
    }
    return out;
}

// Two definitions count as the same server when these texts match. A URL takes precedence over the
// command and arguments; env, headers, cwd and the name do not enter into it. Command "npx" with
// "-y" and " srv " gives "cmd", "npx", "-y" and "srv" joined by \x1f, a separator that keeps the
// single argument "a b" distinct from "a" and "b". Blank parts are left out.
std::string mcp_server_fingerprint(const McpServerDef& def) {
    if (def.url) return "url\x1f" + std::string(trim_white_space(*def.url));
    // "cmd", the separator, then the parts joined by it: a definition with
    // no part at all is "cmd" and the separator.
    std::string out = "cmd\x1f";
    bool first = true;
    auto add = [&](std::string_view part) {
        part = trim_white_space(part);
        if (part.empty()) return;
        if (!first) out.push_back('\x1f');
        first = false;
        out.append(part);
    };
    add(def.command.value_or(""));
    for (const auto& a : def.args) add(a);
    return out;
}

// Combines what the agents say about one name. An agent is active when its effective definition is
// enabled; its overridden or disabled definitions put it on the inactive list.
McpServerView summarize_mcp_server(std::string name, std::vector<McpDefEntry> defs) {
    McpServerView v;
    v.name = std::move(name);
    auto add_once = [](std::vector<std::string>& list, const std::string& s) {
        if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    };
    for (const auto& e : defs) {
        if (e.effective && e.def.enabled) add_once(v.agents, e.agent);
        else add_once(v.inactiveAgents, e.agent);
    }
    // An agent with an active definition is taken off the inactive list again, so an overridden
    // copy in another of its sources does not show it as both.
    std::erase_if(v.inactiveAgents, [&](const std::string& a) {
        return std::find(v.agents.begin(), v.agents.end(), a) != v.agents.end();
    });
    // Disabled definitions count here as long as they are effective. In a scan an agent has at
    // most one effective definition per name, so two different fingerprints mean that the agents
    // disagree.
    for (const auto& e : defs)
        if (e.effective) add_once(v.fingerprints, mcp_server_fingerprint(e.def));
    v.conflict = v.fingerprints.size() >= 2;
    // Moved last, because the loops above still read `defs`.
    v.defs = std::move(defs);
    return v;
}

std::expected<McpScan, std::string> scan_mcp(const std::optional<std::string>& cwd) {
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    McpScan scan;
    std::map<std::string, std::vector<McpDefEntry>> by_name;
    for (std::string_view agent : {"claude", "codex"}) {
        const AgentToolPaths* paths = tool_paths_for(agent);
        McpAgentView view;
        view.agent = std::string(agent);
        view.installed = tool_installed(*paths);
        auto sources = paths->mcp_sources(scope->project);
        if (!sources) return std::unexpected(sources.error());
        view.supported = paths->capabilities().mcp;
        // Takes the first writable source in the order the agent lists them, so this must come
        // before the sort by precedence.
        for (const auto& s : *sources)
            if (s.writable) {
                view.writePath = s.path;
                break;
            }
        // Highest precedence first; sources of equal precedence keep their listed order, which
        // then decides between them.
        std::stable_sort(sources->begin(), sources->end(),
                         [](const ConfigSource& a, const ConfigSource& b) { return a.precedence > b.precedence; });
        std::vector<std::string> seen;
        for (const auto& source : *sources) {
            McpSourceRead read = read_mcp_sources(source, scope->project);
            view.sources.push_back({source, read.servers.size(), read.error});
            for (auto& def : read.servers) {
                // The first source to name a server wins for this agent, even when that definition
                // is disabled: an enabled one of lower precedence does not replace it. `seen`
                // starts empty for each agent, so the agents do not override each other.
                const bool effective = std::find(seen.begin(), seen.end(), def.name) == seen.end();
                if (effective) seen.push_back(def.name);
                // Copied because `def` is moved into the list that this name selects.
                std::string name = def.name;
                by_name[name].push_back({view.agent, source, std::move(def), effective});
            }
        }
        scan.agents.push_back(std::move(view));
    }
    // The map hands out the names in byte order, which fixes the order of the servers in the
    // result.
    for (auto& [name, defs] : by_name) {
        McpServerView v = summarize_mcp_server(name, std::move(defs));
        ++scan.summary.servers;
        if (!v.agents.empty()) ++scan.summary.active;
        if (v.conflict) ++scan.summary.conflicts;
        scan.servers.push_back(std::move(v));
    }
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    scan.home = path_text(*home);
    return scan;
}

namespace {

// The key is written even without a value, as null, so a reader finds the same set of members in
// each object.
void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

void optional_uint(JsonWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
    w.key(key);
    if (v) w.uint(*v);
    else w.null();
}

void string_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key).begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const McpKeyValue& v) {
    w.begin_object();
    w.key("key").string(v.key);
    w.key("value").string(v.value);
    w.key("secret").boolean(v.secret);
    w.end_object();
}

void write_json(JsonWriter& w, const McpServerDef& v) {
    w.begin_object();
    w.key("name").string(v.name);
    w.key("transport").string(json_name(v.transport));
    optional_string(w, "command", v.command);
    string_list(w, "args", v.args);
    optional_string(w, "url", v.url);
    optional_string(w, "urlMasked", v.urlMasked);
    w.key("env").begin_array();
    for (const auto& kv : v.env) write_json(w, kv);
    w.end_array();
    w.key("headers").begin_array();
    for (const auto& kv : v.headers) write_json(w, kv);
    w.end_array();
    optional_string(w, "cwd", v.cwd);
    w.key("enabled").boolean(v.enabled);
    w.key("incomplete").boolean(v.incomplete);
    w.end_object();
}

void write_json(JsonWriter& w, const McpScan& v) {
    w.begin_object();
    w.key("home").string(v.home);
    w.key("servers").begin_array();
    for (const auto& s : v.servers) {
        w.begin_object();
        w.key("name").string(s.name);
        w.key("defs").begin_array();
        for (const auto& d : s.defs) {
            w.begin_object();
            w.key("agent").string(d.agent);
            w.key("source");
            write_json(w, d.source);
            w.key("def");
            write_json(w, d.def);
            w.key("effective").boolean(d.effective);
            w.end_object();
        }
        w.end_array();
        string_list(w, "agents", s.agents);
        string_list(w, "inactiveAgents", s.inactiveAgents);
        w.key("conflict").boolean(s.conflict);
        string_list(w, "fingerprints", s.fingerprints);
        optional_uint(w, "tools", s.tools);
        optional_uint(w, "tokens", s.tokens);
        w.end_object();
    }
    w.end_array();
    w.key("agents").begin_array();
    for (const auto& a : v.agents) {
        w.begin_object();
        w.key("agent").string(a.agent);
        w.key("installed").boolean(a.installed);
        w.key("supported").boolean(a.supported);
        optional_string(w, "writePath", a.writePath);
        w.key("sources").begin_array();
        for (const auto& s : a.sources) {
            // Written out field by field because the server count and the error of the read belong
            // in the same object as the source's own members.
            const ConfigSource& c = s.source;
            w.begin_object();
            w.key("path").string(c.path);
            w.key("scope").string(json_name(c.scope));
            w.key("origin").string(json_name(c.origin));
            w.key("format").string(json_name(c.format));
            w.key("writable").boolean(c.writable);
            w.key("exists").boolean(c.exists);
            w.key("precedence").int64(c.precedence);
            w.key("conditional").boolean(c.conditional);
            w.key("servers").uint(s.servers);
            optional_string(w, "error", s.error);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    const auto& m = v.summary;
    w.key("summary").begin_object();
    w.key("servers").uint(m.servers);
    w.key("active").uint(m.active);
    w.key("conflicts").uint(m.conflicts);
    w.key("tools").uint(m.tools);
    w.key("tokens").uint(m.tokens);
    w.key("measured").uint(m.measured);
    w.end_object();
    w.end_object();
}

}  // namespace tallow
