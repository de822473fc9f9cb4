/*
 * Turns a list of edits to MCP server entries into previews and then into rewritten agent
 * configuration files. apply_mcp checks the request, plans it under the change lock and digests
 * the plan. A dry run hands back stamps that carry a ticket for that digest; a real run must
 * redeem the ticket before anything is written. plan_mcp_changes sorts the edits into steps and
 * blocked entries, groups the changes by file, and rehearses each file's edit through
 * edit_mcp_text before the write phase repeats it. The JSON writers serve both the reply and the
 * digest, and server_summary gives the masked before and after lines of a step.
 */
#include "tools/mcp_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "tools/change_lock.hpp"
#include "tools/guards.hpp"
#include "tools/plan_digest.hpp"
#include "tools/preview_tickets.hpp"
#include "tools/staged_write.hpp"
#include "util/json_value.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

// The switch has no default, and the last case leaves it for the final return, so every value
// yields a name.
std::string_view json_name(McpOp v) {
    switch (v) {
        case McpOp::put: return "put";
        case McpOp::drop: return "drop";
        case McpOp::enable: return "enable";
        case McpOp::disable: break;
    }
    return "disable";
}

namespace {

// Writes null rather than leaving the key out, so an absent value and an empty string stay
// distinct in the digest.
void optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
}

// An array of pairs rather than an object: order and repeated keys survive, so a change in either
// alters the digest.
void key_values(JsonWriter& w, std::string_view key, const std::vector<McpInputKeyValue>& list) {
    w.key(key).begin_array();
    for (const auto& kv : list) {
        w.begin_object();
        w.key("key").string(kv.key);
        w.key("value").string(kv.value);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

// Environment and header values go out unmasked here, because the digest has to change when only a
// secret changes. Use server_summary for text meant to be shown.
void write_json(JsonWriter& w, const McpServerInput& v) {
    w.begin_object();
    w.key("transport").string(json_name(v.transport));
    optional_string(w, "command", v.command);
    w.key("args").begin_array();
    for (const auto& a : v.args) w.string(a);
    w.end_array();
    optional_string(w, "url", v.url);
    key_values(w, "env", v.env);
    key_values(w, "headers", v.headers);
    optional_string(w, "cwd", v.cwd);
    w.end_object();
}

void write_json(JsonWriter& w, const McpEdit& v) {
    w.begin_object();
    w.key("agent").string(v.agent);
    w.key("name").string(v.name);
    w.key("op").string(json_name(v.op));
    w.key("def");
    if (v.def) write_json(w, *v.def);
    else w.null();
    w.end_object();
}

void write_json(JsonWriter& w, const McpFileStamp& v) {
    w.begin_object();
    w.key("path").string(v.path);
    w.key("stamp").string(v.stamp);
    w.end_object();
}

// ---- summaries ----

namespace {

// One word of a command line as the form splits it again: unchanged when it
// is not empty and holds no white space and no quote; otherwise in double
// quotes, or single quotes around a run that starts with a double quote.
std::string quote_command_word(std::string_view word) {
    // Plain words pass through untouched, so quotes appear only where splitting the line again
    // would otherwise give a different word.
    if (!word.empty() && word.find_first_of("'\"") == std::string_view::npos && !has_white_space(word))
        return std::string(word);
    // The loop below would produce nothing for an empty word, and the argument would vanish from
    // the line.
    if (word.empty()) return "\"\"";
    // Runs quoted one after another make one word: a run starting with a
    // double quote goes in single quotes up to the next single quote, any
    // other in double quotes up to the next double quote.
    std::string out;
    for (size_t i = 0; i < word.size();) {
        // The quote chosen is never the byte at i, so end is always past i and the loop advances.
        // For the word a"b'c the runs are a, then "b, then 'c, which gives "a"'"b'"'c" as one
        // word.
        const char q = word[i] == '"' ? '\'' : '"';
        const size_t end = std::min(word.find(q, i), word.size());
        out.push_back(q);
        out.append(word.substr(i, end - i));
        out.push_back(q);
        i = end;
    }
    return out;
}

}  // namespace

std::string server_summary(const McpServerDef& def) {
    // For a URL server the masked URL is the whole summary; command, arguments and variables are
    // not looked at.
    if (def.urlMasked) return *def.urlMasked;
    std::vector<std::string> parts;
    // An absent command is an empty part, while a command that is present but empty shows as a
    // pair of quotes.
    parts.push_back(def.command ? quote_command_word(*def.command) : "");
    // Set by an option whose value is the following argument, so that a secret given as two words
    // is hidden as well as one given with "=".
    bool mask_next = false;
    for (const auto& a : def.args) {
        if (mask_next) {
            parts.emplace_back(kSecretMask);
            mask_next = false;
            continue;
        }
        const std::string_view arg = a;
        const size_t eq = arg.find('=');
        const size_t scheme = arg.find("://");
        // A URL before the first "=" is masked as a URL: the "=" of its query
        // does not make it a secret option, which would show its password.
        const bool url_first = scheme != std::string_view::npos && scheme < eq;
        std::string shown;
        if (eq != std::string_view::npos && !url_first && is_secret_key(arg.substr(0, eq))) {
            shown = a.substr(0, eq) + "=" + std::string(kSecretMask);
        } else {
            // Only a word starting with a dash can hide its successor; a positional argument that
            // happens to look like a secret key does not.
            mask_next = !arg.empty() && arg[0] == '-' && is_secret_key(arg);
            shown = scheme != std::string_view::npos ? mask_url(arg) : a;
        }
        parts.push_back(quote_command_word(shown));
    }
    if (def.cwd) parts.push_back("[cwd: " + *def.cwd + "]");
    // Only the names are listed, as in "[env: A, B]"; the values never enter the summary.
    if (!def.env.empty()) {
        std::string env = "[env: ";
        for (size_t i = 0; i < def.env.size(); ++i) env += (i ? ", " : "") + def.env[i].key;
        parts.push_back(env + "]");
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out;
}

// Lifts the request into the stored form so that both sides of a step are rendered by the same
// masking rules. Transport and headers are not copied because the summary does not read them.
std::string server_summary(const McpServerInput& in) {
    McpServerDef def;
    def.command = in.command;
    def.args = in.args;
    def.cwd = in.cwd;
    for (const auto& kv : in.env) def.env.push_back({kv.key, kv.value, is_secret_key(kv.key)});
    if (in.url) {
        def.url = in.url;
        def.urlMasked = mask_url(*in.url);
    }
    return server_summary(def);
}

// ---- the JSON editor ----

namespace {

using Fail = std::unexpected<std::string>;

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view t, size_t p) {
    while (p < t.size() && json_ws(t[p])) ++p;
    return p;
}

// Expects p at the opening quote and returns the offset just past the closing one. A backslash
// skips the byte after it, so an escaped quote does not end the string: "a\"b" starting at 0 gives
// 6. Escapes are not checked, only stepped over.
std::optional<size_t> scan_json_string(std::string_view t, size_t p) {
    for (++p; p < t.size(); ++p) {
        if (t[p] == '\\') ++p;
        else if (t[p] == '"') return p + 1;
    }
    return std::nullopt;
}

// Finds where a value ends without parsing it, returning the offset just past its last byte.
// Brackets of the other kind are ignored, so mismatched nesting can get through; the caller relies
// on later parsing for that.
std::optional<size_t> skip_json_value(std::string_view t, size_t p) {
    if (p >= t.size()) return std::nullopt;
    const char c = t[p];
    if (c == '"') return scan_json_string(t, p);
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        // The first byte handled is the opener itself, which makes the depth 1 before any closer
        // is counted. Strings are jumped over whole, so in {"a":"}"} the brace inside the string
        // does not count and the result is 9.
        size_t depth = 0;
        while (p < t.size()) {
            // Jump to the next byte that matters.
            const size_t next = t.find_first_of(c == '{' ? std::string_view("\"{}") : std::string_view("\"[]"), p);
            if (next == std::string_view::npos) return std::nullopt;
            p = next;
            if (t[p] == '"') {
                auto e = scan_json_string(t, p);
                if (!e) return std::nullopt;
                p = *e;
                continue;
            }
            if (t[p] == c) ++depth;
            else if (t[p] == close && --depth == 0) return p + 1;
            ++p;
        }
        return std::nullopt;
    }
    // Numbers and literals run to the next white space, comma or closing bracket and are not
    // checked for spelling. An empty run, such as a comma straight after the colon, is a failure.
    size_t e = p;
    while (e < t.size() && !std::string_view(" \t\n\r,]}").contains(t[e])) ++e;
    if (e == p) return std::nullopt;
    return e;
}

bool only_white_space(std::string_view t) { return trim_white_space(t).empty(); }

// Empty or absent fields are left out, which tells edit_json_servers to erase them from an
// existing entry. The URL is not carried over; plan_mcp_changes blocks a put that has one.
nlohmann::json json_server_entry(const McpServerInput& def) {
    nlohmann::json o = nlohmann::json::object();
    if (def.transport != McpTransport::unknown) o["type"] = std::string(json_name(def.transport));
    if (def.command) o["command"] = *def.command;
    if (!def.args.empty()) o["args"] = def.args;
    if (def.cwd) o["cwd"] = *def.cwd;
    auto object_of = [](const std::vector<McpInputKeyValue>& kvs) {
        nlohmann::json m = nlohmann::json::object();
        // When a key is repeated, the last value wins.
        for (const auto& kv : kvs) m[kv.key] = kv.value;
        return m;
    };
    if (!def.env.empty()) o["env"] = object_of(def.env);
    if (!def.headers.empty()) o["headers"] = object_of(def.headers);
    return o;
}

}  // namespace

// Scans the top-level members by offset and replaces only the bytes of the servers value, so the
// rest of the file keeps its layout and member order. The result is not validated here;
// edit_mcp_text does that.
std::expected<std::string, std::string> edit_json_servers(std::string_view text, std::string_view servers_key,
                                                          const std::vector<McpServerChange>& changes) {
    // A missing or blank file is edited as an empty object, so the first server added creates the
    // whole document.
    if (only_white_space(text)) text = "{}";
    size_t p = skip_ws(text, 0);
    if (p >= text.size() || text[p] != '{') return Fail("expected an object");
    ++p;
    // True once the object has any member, which decides whether an inserted servers member needs
    // a comma before it.
    bool seen = false;
    std::optional<std::pair<size_t, size_t>> found;
    size_t insert_at = 0, close_at = 0;
    nlohmann::json servers = nlohmann::json::object();
    // Past the servers member the scan only looks for a second one; a fault
    // there is left to the check of the whole new text.
    std::optional<std::string> fault;
    for (;;) {
        p = skip_ws(text, p);
        if (p >= text.size()) {
            fault = "unterminated object";
            break;
        }
        if (text[p] == '}') {
            close_at = p;
            break;
        }
        if (text[p] != '"') {
            fault = "expected a member";
            break;
        }
        auto name_end = scan_json_string(text, p);
        if (!name_end) {
            fault = "unterminated string";
            break;
        }
        std::string name;
        // Decoding the name instead of comparing raw bytes lets a key spelled with escapes still
        // match servers_key. The parser throws on a bad escape, which becomes a fault like the
        // others.
        try {
            name = nlohmann::json::parse(text.substr(p, *name_end - p)).get<std::string>();
        } catch (...) {
            fault = "bad member name";
            break;
        }
        p = skip_ws(text, *name_end);
        if (p >= text.size() || text[p] != ':') {
            fault = "expected a colon";
            break;
        }
        p = skip_ws(text, p + 1);
        auto value_end = skip_json_value(text, p);
        if (!value_end) {
            fault = "bad value";
            break;
        }
        if (name == servers_key) {
            // The agent reads the last of two such members: editing the first
            // would change nothing it sees.
            if (found) return Fail("servers member given twice");
            try {
                servers = nlohmann::json::parse(text.substr(p, *value_end - p));
            } catch (...) {
                return Fail("servers member is not JSON");
            }
            // A null or array value is refused as well, rather than being replaced and its content
            // lost.
            if (!servers.is_object()) return Fail("servers member is not an object");
            found = std::pair{p, *value_end};
        }
        seen = true;
        // The end of the latest value, before any white space, so that an inserted comma sits
        // directly after it.
        insert_at = *value_end;
        p = skip_ws(text, *value_end);
        if (p < text.size() && text[p] == ',') {
            ++p;
            continue;
        }
        if (p < text.size() && text[p] == '}') {
            close_at = p;
            break;
        }
        fault = "expected a comma or a closing brace";
        break;
    }
    // Once the servers member is found, its two offsets are all the splice needs. Without it,
    // insert_at and close_at are only meaningful if the scan reached the closing brace, so a fault
    // must stop the edit.
    if (fault && !found) return Fail(*fault);
    // The keys a put takes over in an existing entry: each is set from the new definition or
    // erased. Any other key, such as a timeout, survives the update. json_server_entry never
    // produces "enabled", "disabled" or the URL keys, so a put clears them.
    static constexpr std::string_view kOwned[] = {"type", "command", "args",    "cwd",     "env",     "environment",
                                                  "headers", "url",  "httpUrl", "enabled", "disabled"};
    // Changes apply in list order to the same object, so a later change to a name builds on the
    // earlier one.
    for (const auto& c : changes) {
        if (const auto* def = std::get_if<McpServerInput>(&c.action)) {
            nlohmann::json entry = json_server_entry(*def);
            auto it = servers.find(c.name);
            if (it != servers.end() && it->is_object()) {
                for (auto k : kOwned) {
                    const std::string key(k);
                    if (entry.contains(key)) (*it)[key] = entry[key];
                    else it->erase(key);
                }
            } else {
                // Also reached when the name exists but its value is not an object; that value is
                // replaced outright.
                servers[c.name] = std::move(entry);
            }
        } else if (std::holds_alternative<McpServerChange::Remove>(c.action)) {
            servers.erase(c.name);
        } else {
            // The JSON layout has no on/off setting to edit. The planner blocks such edits as
            // "noEnableSwitch" before they get here.
            return Fail("no enabled switch");
        }
    }
    std::string rendered;
    // The value sits one level deep in the file, so every line after its first gets two more
    // spaces. JSON strings hold line feeds only as escapes, so a raw one here is always layout.
    for (char ch : json_pretty_sorted(servers)) {
        rendered.push_back(ch);
        if (ch == '\n') rendered += "  ";
    }
    std::string key_text;
    append_json_string(key_text, servers_key);
    std::string out;
    // Three ways to splice: over the old value, after the last member, or into an empty object.
    // For {"a":1} insert_at is 6, so the comma and the new member land between the 1 and the
    // closing brace.
    if (found) {
        out.reserve(text.size() + rendered.size());
        out.append(text.substr(0, found->first)).append(rendered).append(text.substr(found->second));
    } else if (seen) {
        out.append(text.substr(0, insert_at)).append(",\n  ").append(key_text).append(": ").append(rendered);
        out.append(text.substr(insert_at));
    } else {
        out.append(text.substr(0, close_at)).append("\n  ").append(key_text).append(": ").append(rendered);
        out.append("\n").append(text.substr(close_at));
    }
    return out;
}

namespace {

// The editors end the lines they write with LF. In a file whose every line
// ends with CRLF, any bare LF in the result is one of those: it gets the CR
// the rest of the file has.
void keep_crlf_line_ends(std::string_view original, std::string& edited) {
    bool any = false;
    for (size_t at = original.find('\n'); at != std::string_view::npos; at = original.find('\n', at + 1)) {
        // One bare LF means the file is not purely CRLF, and the edited text is left as it is.
        if (at == 0 || original[at - 1] != '\r') return;
        any = true;
    }
    // With no line end in the original there is no style to follow, so the editors' LF stays.
    if (!any) return;
    std::string out;
    out.reserve(edited.size() + edited.size() / 32);
    for (size_t i = 0; i < edited.size(); ++i) {
        // Line ends copied from the original already have their CR and must not get a second one.
        if (edited[i] == '\n' && (i == 0 || edited[i - 1] != '\r')) out += '\r';
        out += edited[i];
    }
    edited = std::move(out);
}

}  // namespace

// Line ends are fixed before the checks, so the text that is validated and measured is exactly the
// text the caller writes. The editors' own messages are replaced by ones that name the file.
std::expected<std::string, std::string> edit_mcp_text(std::string_view text, const McpFileChanges& file) {
    const bool toml = file.format == ConfigFormat::tomlServers;
    auto edited = toml ? edit_toml_servers(text, file.changes) : edit_json_servers(text, "mcpServers", file.changes);
    if (!edited) return Fail("Cannot prepare valid MCP configuration at " + file.path);
    keep_crlf_line_ends(text, *edited);
    auto valid = toml ? validate_toml_text(*edited) : validate_json_text(*edited);
    if (!valid) return Fail("Prepared MCP configuration is invalid at " + file.path);
    if (edited->size() > kMcpFileLimit) return Fail("MCP configuration exceeds the size limit");
    return edited;
}

// ---- planning and applying ----

namespace {

// Returns a pointer into read.servers, so the read must outlive it.
const McpServerDef* find_server(const McpSourceRead& read, std::string_view name) {
    for (const auto& s : read.servers)
        if (s.name == name) return &s;
    return nullptr;
}

// Uses lstat so that a symbolic link counts as present even when its target is missing.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The backup sits beside the file: settings.json gives settings.json.bak. A name that is empty or
// not valid UTF-8 falls back to config.bak.
fs::path backup_path(const fs::path& file) {
    std::string name = file.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "config";
    return file.parent_path() / (name + ".bak");
}

void write_step(JsonWriter& w, const McpStep& s) {
    w.begin_object();
    w.key("agent").string(s.agent);
    w.key("name").string(s.name);
    w.key("kind").string(s.kind);
    w.key("path").string(s.path);
    optional_string(w, "before", s.before);
    optional_string(w, "after", s.after);
    optional_string(w, "note", s.note);
    optional_string(w, "shadowedBy", s.shadowedBy);
    w.key("done").boolean(s.done);
    w.end_object();
}

void write_blocked(JsonWriter& w, const McpBlocked& b) {
    w.begin_object();
    w.key("agent").string(b.agent);
    w.key("name").string(b.name);
    w.key("reason").string(b.reason);
    optional_string(w, "path", b.path);
    w.end_object();
}

// All changes bound for one file, so it is rewritten once however many edits touch it, along with
// the stamp taken while planning.
struct Target {
    McpFileChanges changes;
    std::string stamp;
};

}  // namespace

void write_json(JsonWriter& w, const McpApplyResult& v) {
    w.begin_object();
    w.key("dryRun").boolean(v.dryRun);
    w.key("steps").begin_array();
    for (const auto& s : v.steps) write_step(w, s);
    w.end_array();
    w.key("blocked").begin_array();
    for (const auto& b : v.blocked) write_blocked(w, b);
    w.end_array();
    w.key("stamps").begin_array();
    for (const auto& s : v.stamps) write_json(w, s);
    w.end_array();
    w.key("failed");
    if (v.failed) {
        w.begin_object();
        w.key("kind").string(v.failed->kind);
        w.key("path").string(v.failed->path);
        optional_string(w, "detail", v.failed->detail);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

// A blocked edit is recorded and the rest go on, but an unreadable configuration fails the whole
// plan. Each edit is judged against the files on disk, not against earlier edits in the list:
// dropping a server that the same list adds is blocked as "notInWritableSource".
std::expected<McpApplyResult, std::string> plan_mcp_changes(const std::vector<McpEdit>& edits,
                                                            const std::optional<fs::path>& project, bool dry_run,
                                                            const std::vector<McpFileStamp>& stamps) {
    McpApplyResult result;
    // Ordered by path, so stamps come out in the same order each time, which the digest depends
    // on.
    std::map<fs::path, Target> targets;
    for (const auto& edit : edits) {
        auto block = [&](std::string reason, std::optional<std::string> path) {
            result.blocked.push_back({edit.agent, edit.name, std::move(reason), std::move(path)});
        };
        const AgentToolPaths* paths = tool_paths_for(edit.agent);
        if (paths == nullptr || !paths->capabilities().mcp) {
            block("unsupported", std::nullopt);
            continue;
        }
        auto sources = paths->mcp_sources(project);
        if (!sources) return Fail(sources.error());
        auto target = std::find_if(sources->begin(), sources->end(), [](const ConfigSource& s) { return s.writable; });
        if (target == sources->end()) {
            block("noWritableSource", std::nullopt);
            continue;
        }
        const McpSourceRead read = read_mcp_sources(*target, project);
        if (read.error) return Fail("Cannot edit invalid or unavailable MCP configuration: " + target->path);
        const McpServerDef* existing = find_server(read, edit.name);
        // Applies to every operation, so a remote server cannot be removed or switched here
        // either.
        if (existing && existing->transport != McpTransport::stdio) {
            block("remoteReadOnly", target->path);
            continue;
        }
        const bool json_format =
            target->format == ConfigFormat::jsonServers || target->format == ConfigFormat::jsonProjectServers;
        // Stays empty when the edit is blocked or changes nothing; both cases end at the test
        // after the switch.
        std::string kind;
        switch (edit.op) {
            case McpOp::enable:
            case McpOp::disable:
                if (json_format) block("noEnableSwitch", target->path);
                else if (!existing) block("notInWritableSource", target->path);
                // A server already in the asked state changes nothing: no step.
                else if (existing->enabled != (edit.op == McpOp::enable))
                    kind = edit.op == McpOp::enable ? "enable" : "disable";
                break;
            case McpOp::drop:
                if (!existing) block("notInWritableSource", target->path);
                else kind = "remove";
                break;
            case McpOp::put:
                // A put reaches a kind only past this test, which is what makes the later uses of
                // *edit.def valid.
                if (!edit.def) block("incomplete", target->path);
                else if (edit.def->transport != McpTransport::stdio || edit.def->url) block("remoteReadOnly", target->path);
                else if (!edit.def->command || trim_white_space(*edit.def->command).empty())
                    block("incomplete", target->path);
                else if (!edit.def->headers.empty() && target->format == ConfigFormat::tomlServers)
                    block("headersUnsupported", target->path);
                else kind = existing ? "update" : "add";
                break;
        }
        if (kind.empty()) continue;
        McpStep step;
        step.agent = edit.agent;
        step.name = edit.name;
        step.kind = kind;
        step.path = target->path;
        // Looks for the same name in a source that outranks the target, since the agent would then
        // not see the edited entry. The edit still goes ahead and only carries a note.
        for (const auto& s : *sources) {
            if (s.precedence <= target->precedence) continue;
            const McpSourceRead higher = read_mcp_sources(s, project);
            if (find_server(higher, edit.name)) {
                step.shadowedBy = s.path;
                break;
            }
        }
        // There is a single note, and shadowing takes it over "newFile" when both hold.
        if (step.shadowedBy) step.note = "shadowed";
        else if (!path_exists(fs::path(target->path))) step.note = "newFile";
        if (existing) step.before = server_summary(*existing);
        if (kind == "add" || kind == "update") step.after = server_summary(*edit.def);
        else if (kind != "remove") step.after = step.before;
        result.steps.push_back(std::move(step));

        McpServerChange change;
        change.name = edit.name;
        if (kind == "add" || kind == "update") change.action = *edit.def;
        else if (kind == "remove") change.action = McpServerChange::Remove{};
        else change.action = McpServerChange::SetEnabled{kind == "enable"};
        auto [it, fresh] = targets.try_emplace(fs::path(target->path));
        if (fresh) {
            it->second.changes.path = target->path;
            it->second.changes.format = target->format;
        }
        it->second.changes.changes.push_back(std::move(change));
    }
    // Rehearses every file's edit and discards the text, so an edit that cannot be made fails
    // here, before any file has been touched.
    for (auto& [path, t] : targets) {
        auto text = read_mcp_config_text(path);
        if (!text) return Fail(text.error());
        auto edited = edit_mcp_text(text->value_or(""), t.changes);
        if (!edited) return Fail(edited.error());
        auto stamp = mcp_file_stamp(path);
        if (!stamp) return Fail(stamp.error());
        t.stamp = *stamp;
        result.stamps.push_back({t.changes.path, *stamp});
    }
    result.dryRun = dry_run;
    if (dry_run) return result;

    // The write phase: every file must still be as previewed before any write.
    for (const auto& [path, t] : targets) {
        // A file with no stamp sent is treated like one whose stamp differs. All files are
        // compared before the first write, so a stale one found here leaves every step undone.
        auto sent = std::find_if(stamps.begin(), stamps.end(),
                                 [&](const McpFileStamp& s) { return s.path == t.changes.path; });
        if (sent == stamps.end() || sent->stamp != t.stamp) {
            result.failed = McpFailure{"stale", t.changes.path, std::nullopt};
            return result;
        }
    }
    // Files are written one after another and the first failure stops the loop; those already
    // written stay written. The failure goes into the result rather than replacing it, so the
    // caller can tell from the done flags how far it got.
    for (const auto& [path, t] : targets) {
        auto fail = [&](std::string kind, std::optional<std::string> detail) {
            result.failed = McpFailure{std::move(kind), t.changes.path, std::move(detail)};
        };
        auto text = read_mcp_config_text(path);
        if (!text) {
            fail("write", text.error());
            break;
        }
        // Must agree with what mcp_file_stamp returns for the same content, including "missing"
        // for an absent file; otherwise every write would look stale. The edit below starts from
        // this very text.
        const std::string present = *text ? sha256_hex(**text) : std::string("missing");
        if (present != t.stamp) {
            fail("stale", std::nullopt);
            break;
        }
        auto edited = edit_mcp_text(text->value_or(""), t.changes);
        if (!edited) {
            fail("write", edited.error());
            break;
        }
        const StampCheck check{path, t.stamp, t.changes.path};
        // The old content is saved before the file is replaced, and a failed backup stops the
        // write. A file that did not exist has nothing to save.
        if (*text) {
            if (auto ok = stage_file_write(backup_path(path), **text, true, check); !ok) {
                fail("write", ok.error());
                break;
            }
        }
        if (auto ok = stage_file_write(path, *edited, false, check); !ok) {
            fail("write", ok.error());
            break;
        }
        // Reads the file back and marks the steps done only if its bytes match. A failure at this
        // point comes after the replacement, so the new file may already be in place.
        auto back = read_mcp_config_text(path);
        if (!back) {
            fail("write", back.error());
            break;
        }
        if (!*back || **back != *edited) {
            fail("write", "MCP contents changed after writing: " + t.changes.path);
            break;
        }
        for (auto& s : result.steps)
            if (s.path == t.changes.path) s.done = true;
    }
    return result;
}

// Covers the request, the project, the steps, the stamps and the blocked edits, each in its own
// array so that items cannot shift from one list to another. The plan must come from a dry run
// with bare stamps: done flags or ticket prefixes would change the digest.
std::expected<std::string, std::string> mcp_plan_digest(const std::vector<McpEdit>& edits,
                                                        const std::optional<fs::path>& project,
                                                        const McpApplyResult& plan) {
    DigestDocument doc;
    JsonWriter& w = doc.json();
    w.begin_array();
    w.string("mcp");
    w.begin_array();
    for (const auto& e : edits) write_json(w, e);
    w.end_array();
    doc.optional_path(project);
    w.begin_array();
    for (const auto& s : plan.steps) write_step(w, s);
    w.end_array();
    w.begin_array();
    for (const auto& s : plan.stamps) write_json(w, s);
    w.end_array();
    w.begin_array();
    for (const auto& b : plan.blocked) write_blocked(w, b);
    w.end_array();
    w.end_array();
    return doc.digest();
}

namespace {

// The limit of 256 counts bytes, not characters. Control characters are refused, tab and line feed
// among them, while a no-break space (C2 A0) inside a name passes.
bool valid_name(std::string_view name) {
    if (trim_white_space(name).empty() || name.size() > 256) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    }
    return true;
}

}  // namespace

std::expected<McpApplyResult, std::string> apply_mcp(const std::vector<McpEdit>& edits,
                                                     const std::optional<std::string>& cwd, bool dry_run,
                                                     const std::vector<McpFileStamp>& stamps) {
    if (edits.size() > 256) return Fail(std::string(kInvalidMcpRequest));
    for (const auto& e : edits)
        if (!valid_name(e.name)) return Fail(std::string(kInvalidMcpRequest));
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return Fail(scope.error());
    // Planning, ticket handling and writing share one run of the lock, so they are not split
    // between separate turns.
    return tool_change_lock().run(ToolChangeKind::mcp, [&]() -> std::expected<McpApplyResult, std::string> {
        // A real run also starts with a dry plan: its digest matches the ticket only if the edits
        // and the files are still what was previewed.
        auto preview = plan_mcp_changes(edits, scope->project, true, {});
        if (!preview) return preview;
        auto digest = mcp_plan_digest(edits, scope->project, *preview);
        if (!digest) return Fail(std::string(kCannotPrepareError));
        if (dry_run) {
            // No stamps means no file would change, so there is nothing a ticket could approve.
            if (preview->stamps.empty()) return preview;
            auto ticket = issue_preview_ticket(*digest);
            if (!ticket) return Fail(ticket.error());
            // Added only after the digest was taken. Each stamp gets the same ticket in front, so
            // stamp ab12 with ticket T1 travels as T1/ab12.
            for (auto& s : preview->stamps) s.stamp = *ticket + "/" + s.stamp;
            return preview;
        }
        std::optional<std::string> ticket;
        // The first stamp supplies the ticket, cut at the first slash, so a ticket must not
        // contain one. Without stamps or a slash it stays empty, and redeem_preview_ticket
        // decides.
        if (!stamps.empty())
            if (auto slash = stamps.front().stamp.find('/'); slash != std::string::npos)
                ticket = stamps.front().stamp.substr(0, slash);
        if (auto ok = redeem_preview_ticket(ticket, *digest); !ok) return Fail(ok.error());
        std::vector<McpFileStamp> plain;
        // A stamp without a slash is dropped here, and its file then counts as stale in the write
        // phase.
        for (const auto& s : stamps)
            if (auto slash = s.stamp.find('/'); slash != std::string::npos)
                plain.push_back({s.path, s.stamp.substr(slash + 1)});
        // Plans again from disk, so a file that changed since the digest was taken is caught by
        // its stamp.
        return plan_mcp_changes(edits, scope->project, false, plain);
    });
}

}  // namespace tallow
