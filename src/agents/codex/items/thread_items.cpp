/*
 * Converts Codex thread items and executed tools into assistant messages made of tool_use and
 * tool_result blocks that share an id. thread_item_blocks picks a builder by the item's type and
 * falls back to compact JSON for types it does not know. For executed tools,
 * command_execution_item first extracts an ExecutedTool, and tool_result_fields then combines it
 * with the item, going back through thread_item_blocks for MCP calls. The remaining functions
 * handle MCP tool names and the JSON input of file changes.
 */
#include "agents/codex/items/thread_items.hpp"

#include <algorithm>
#include <vector>

#include "agents/codex/items/file_changes.hpp"
#include "agents/codex/items/values.hpp"
#include "util/json_value.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// These caps apply in tool_call_item, to input and result, and in generic_item; a tool's error
// text and a command's output are not cut here.
constexpr std::size_t kToolInputLimit = 20000;
constexpr std::size_t kToolResultLimit = 12000;
constexpr std::size_t kGenericInputLimit = 1200;

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

Msg assistant_message() {
    Msg m;
    m.role = "assistant";
    return m;
}

Block tool_use(std::string name, std::string input, std::optional<std::string> id) {
    Block b;
    b.kind = "tool_use";
    b.toolName = std::move(name);
    b.toolInput = std::move(input);
    b.toolId = std::move(id);
    return b;
}

std::optional<Msg> text_item(cj::Json item) {
    std::string_view text = cj::str(item, "text").value_or("");
    if (is_blank(text)) return std::nullopt;
    Msg m = assistant_message();
    m.blocks.push_back(new_block("text", std::string(text)));
    return m;
}

// A result block is added only once there is an exit code, some output or a refusal, so a command
// still running shows as a tool_use alone. Both blocks carry the same id.
std::optional<Msg> command_item(cj::Json item) {
    std::string_view command = cj::str(item, "command").value_or("");
    if (is_blank(command)) return std::nullopt;
    std::string_view output = cj::str(item, "aggregatedOutput").value_or("");
    std::string_view status = cj::str(item, "status").value_or("");
    std::optional<int64_t> exit_code;
    if (auto e = cj::member(item, "exitCode")) exit_code = cj::as_i64(*e);
    auto id = cj::owned(cj::str(item, "id"));
    Msg m = assistant_message();
    m.blocks.push_back(tool_use("shell", std::string(command), id));
    if (exit_code || !is_blank(output) || status == "declined") {
        Block r;
        r.kind = "tool_result";
        r.text = std::string(output);
        r.toolId = id;
        r.isError = status == "failed" || status == "declined" || (exit_code && *exit_code != 0);
        m.blocks.push_back(std::move(r));
    }
    return m;
}

std::optional<Msg> tool_call_item(cj::Json item) {
    std::string name = "tool";
    for (auto ptr : {"/arguments/title", "/name", "/toolName", "/tool"}) {
        if (auto s = cj::str_at(item, ptr)) {
            name = std::string(*s);
            break;
        }
    }
    std::string input;
    // The first key present wins, whatever its value; later keys are not merged in.
    for (auto key : {"arguments", "input", "params"}) {
        if (auto v = cj::member(item, key)) {
            input = value_text(*v);
            break;
        }
    }
    input = truncate_text(std::move(input), kToolInputLimit);
    auto id = cj::owned(cj::str(item, "id"));
    std::string_view status = cj::str(item, "status").value_or("");
    bool failed = false;
    // A non-null error decides first, then isError when it is true. An isError of false does not
    // clear the call: a status such as "declined" still marks it failed.
    auto error = cj::member(item, "error");
    if (error && !cj::is_null(*error)) failed = true;
    else if (auto e = cj::pointer(item, "/result/isError"); e && cj::as_bool(*e) == std::optional<bool>(true)) failed = true;
    else failed = one_of(status, {"failed", "canceled", "declined", "cancelled", "interrupted"});
    Msg m = assistant_message();
    Block use = tool_use(std::move(name), std::move(input), id);
    use.isError = failed;
    m.blocks.push_back(std::move(use));
    if (status == "inProgress") return m;
    std::optional<std::string> result;
    if (error && !cj::is_null(*error)) {
        result = value_text(*error);
    } else {
        // Text elements go in as they are and other non-null elements as value_text gives them; an
        // element whose text is blank is skipped. Structured content follows, and a blank line
        // separates the parts.
        std::vector<std::string> parts;
        if (auto content = cj::pointer(item, "/result/content"); content && cj::is_array(*content)) {
            simdjson::dom::array arr = content->get_array().value_unsafe();
            for (auto el : arr) {
                if (auto t = cj::str(el, "text")) {
                    if (!is_blank(*t)) parts.emplace_back(*t);
                } else if (!cj::is_null(el)) {
                    std::string t2 = value_text(el);
                    if (!is_blank(t2)) parts.push_back(std::move(t2));
                }
            }
        }
        if (auto sc = cj::pointer(item, "/result/structuredContent"); sc && !cj::is_null(*sc)) {
            std::string t = value_text(*sc);
            if (!is_blank(t)) parts.push_back(std::move(t));
        }
        // With no usable part the whole result value is shown instead; if that is missing or null
        // too, the message gets no result block.
        if (parts.empty()) {
            if (auto r = cj::member(item, "result"); r && !cj::is_null(*r))
                result = truncate_text(value_text(*r), kToolResultLimit);
        } else {
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i) joined += "\n\n";
                joined += parts[i];
            }
            if (joined.starts_with("# Selected Browser\n")) result = "Chrome connected.";
            else result = truncate_text(std::move(joined), kToolResultLimit);
        }
    }
    if (result) {
        Block r;
        r.kind = "tool_result";
        r.text = std::move(result);
        r.toolId = id;
        r.isError = failed;
        m.blocks.push_back(std::move(r));
    }
    return m;
}

// Tells one change from a map of path to change. {"path":"a.txt","diff":"x"} is one change;
// {"a.txt":{"diff":"x"}} is a map. Path and diff keys must hold strings, so a map entry for a file
// called "path" does not mislead it, and content keys count only beside a textual kind of change.
bool single_change(cj::Json obj) {
    for (auto k : {"filePath", "path", "filename", "name", "absolutePath", "relativePath", "unified_diff", "unifiedDiff",
                   "diff", "patch"})
        if (cj::str(obj, k)) return true;
    bool has_content = false;
    for (auto k : {"after", "before", "content", "oldContent", "newContent", "old_content", "new_content",
                   "afterContent", "beforeContent", "after_content", "before_content"})
        if (cj::member(obj, k)) {
            has_content = true;
            break;
        }
    if (!has_content) return false;
    for (auto k : {"type", "operation", "changeType", "kind"}) {
        if (auto v = cj::member(obj, k)) return cj::as_str(*v).has_value();
    }
    return false;
}

std::optional<Msg> file_change_item(cj::Json item) {
    std::string_view status = cj::str(item, "status").value_or("");
    std::string id = "fileChange";
    // The first key present ends the search even when its value is not a string; the id then stays
    // "fileChange".
    for (auto k : {"id", "itemId", "callId", "call_id"}) {
        if (auto v = cj::member(item, k)) {
            if (auto s = cj::as_str(*v)) id = std::string(*s);
            break;
        }
    }
    std::vector<FileChange> changes;
    // Every place is visited, so changes found in several of them add up.
    for (auto ptr : {"/changes", "/fileChanges", "/files", "/result/changes", "/result/fileChanges",
                     "/result/structuredContent/changes", "/result/structuredContent/fileChanges"}) {
        auto source = cj::pointer(item, ptr);
        if (!source) continue;
        if (cj::is_array(*source)) {
            simdjson::dom::array arr = source->get_array().value_unsafe();
            for (auto el : arr)
                if (auto fc = file_change_blocks(std::nullopt, el)) changes.push_back(std::move(*fc));
        } else if (cj::is_object(*source)) {
            // An object that looks like one change but yields none is still tried as a map below.
            if (single_change(*source)) {
                if (auto fc = file_change_blocks(std::nullopt, *source)) {
                    changes.push_back(std::move(*fc));
                    continue;
                }
            }
            std::vector<std::pair<std::string_view, cj::Json>> entries;
            simdjson::dom::object obj = source->get_object().value_unsafe();
            for (auto field : obj) entries.emplace_back(field.key, field.value);
            // Orders the files by path. The sort must be stable: keys b, a, b become a, b, b with
            // the later b last, and the loop skips the earlier one, so the last of a repeated key
            // counts.
            std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
                cj::Json v = entries[i].second;
                if (!cj::is_array(v) && !cj::is_object(v)) continue;
                if (auto fc = file_change_blocks(entries[i].first, v)) changes.push_back(std::move(*fc));
            }
        }
    }
    // The item may itself be the change. If that yields nothing either, a lone tool_use with
    // neither path nor status records that the item existed.
    if (changes.empty())
        if (auto fc = file_change_blocks(std::nullopt, item)) changes.push_back(std::move(*fc));
    Msg m = assistant_message();
    if (changes.empty()) {
        m.blocks.push_back(tool_use("fileChange", file_change_input(std::nullopt, ""), id));
        return m;
    }
    bool failed = one_of(status, {"failed", "canceled", "declined", "cancelled"});
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Each change needs its own id to pair its two blocks: one change keeps "x", three get
        // "x:1", "x:2" and "x:3".
        std::string change_id = changes.size() == 1 ? id : id + ":" + std::to_string(i + 1);
        m.blocks.push_back(tool_use("fileChange", file_change_input(changes[i].path, status), change_id));
        if (status == "inProgress") continue;
        Block r;
        r.kind = "tool_result";
        r.toolName = "fileChange";
        r.toolId = change_id;
        r.text = std::move(changes[i].text);
        r.rare().filePath = changes[i].path;
        r.rare().fileChangeType = std::move(changes[i].kind);
        r.rare().diff = std::move(changes[i].diff);
        r.isError = failed;
        m.blocks.push_back(std::move(r));
    }
    return m;
}

// The JSON is cut to a limit, so the input may not parse as JSON again. Without an id, nothing can
// be paired with this block.
std::optional<Msg> generic_item(cj::Json item, std::string_view type) {
    Msg m = assistant_message();
    m.blocks.push_back(tool_use(std::string(type), std::string(first_chars(json_compact(item), kGenericInputLimit)),
                                std::nullopt));
    return m;
}

}  // namespace

// Reasoning and user messages give no message on purpose, ahead of the fallback that would
// otherwise print them as JSON. Matching minds case, hence the several spellings.
std::optional<Msg> thread_item_blocks(cj::Json item) {
    auto type = cj::str(item, "type");
    if (!type || type->empty()) return std::nullopt;
    if (one_of(*type, {"plan", "Plan", "agentMessage"})) return text_item(item);
    if (one_of(*type, {"reasoning", "Reasoning", "userMessage"})) return std::nullopt;
    if (*type == "commandExecution") return command_item(item);
    if (one_of(*type, {"mcpToolCall", "McpToolCall", "dynamicToolCall"})) return tool_call_item(item);
    if (one_of(*type, {"fileChange", "file_change", "patchApplyEnd", "patch_apply_end"})) return file_change_item(item);
    return generic_item(item, *type);
}

// Absent unless the item has a non-blank id and names what ran: server and tool for an MCP call, a
// command otherwise. All texts are copied, so the result does not depend on the parsed item.
std::optional<ExecutedTool> command_execution_item(cj::Json item) {
    auto id = cj::str(item, "id");
    auto type = cj::str(item, "type");
    if (!id || is_blank(*id) || !type || is_blank(*type)) return std::nullopt;
    ExecutedTool t;
    t.id = std::string(*id);
    if (*type == "McpToolCall" || *type == "mcpToolCall") {
        auto server = cj::str(item, "server");
        auto tool = cj::str(item, "tool");
        if (!server || is_blank(*server) || !tool || is_blank(*tool)) return std::nullopt;
        t.is_mcp = true;
        t.server = std::string(*server);
        t.tool = std::string(*tool);
        if (auto app = cj::str(item, "appName"); app && !is_blank(*app)) t.app_name = std::string(*app);
        return t;
    }
    if (*type == "CommandExecution" || *type == "commandExecution") {
        auto command = cj::member(item, "command");
        if (!command) return std::nullopt;
        if (cj::is_array(*command)) {
            std::vector<std::string_view> parts;
            simdjson::dom::array arr = command->get_array().value_unsafe();
            for (auto el : arr) {
                auto s = cj::as_str(el);
                if (!s) return std::nullopt;
                parts.push_back(*s);
            }
            bool wrapper = false;
            // A shell wrapper is dropped to show what was run: ["/bin/bash","-lc","ls -la"] gives
            // "ls -la". It must have exactly three parts and a known shell name after the last
            // slash.
            if (parts.size() == 3 && one_of(parts[1], {"-c", "-lc", "-ic"})) {
                std::string_view shell = parts[0];
                if (auto slash = shell.rfind('/'); slash != std::string_view::npos) shell = shell.substr(slash + 1);
                wrapper = one_of(shell, {"bash", "fish", "dash", "zsh", "ksh", "sh"});
            }
            if (wrapper) {
                if (is_blank(parts[2])) return std::nullopt;
                t.command = std::string(parts[2]);
            } else {
                // Joined without quoting, so ["git","commit","-m","a b"] reads "git commit -m a
                // b": text to show, not to run again.
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (i) t.command.push_back(' ');
                    t.command.append(parts[i]);
                }
            }
        } else if (auto s = cj::as_str(*command)) {
            t.command = std::string(*s);
        } else {
            return std::nullopt;
        }
        // Also catches an empty array, which leaves the command empty.
        if (is_blank(t.command)) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

// The MCP branch reuses the item's own blocks and renames only the first, the tool_use. The
// command branch builds its blocks anew from the extracted command, with working folder, exit code
// and output from the item.
std::optional<Msg> tool_result_fields(const ExecutedTool& tool, cj::Json item,
                                      const std::optional<std::string>& code_mode_parent) {
    Msg m;
    if (tool.is_mcp) {
        auto built = thread_item_blocks(item);
        if (!built || built->blocks.empty()) return std::nullopt;
        m = std::move(*built);
        Block& first = m.blocks.front();
        first.toolName = qualified_tool_name(tool.server, tool.tool);
        first.rare().mcpService = tool.server;
        first.rare().mcpApp = tool.app_name;
    } else {
        std::optional<int64_t> exit_code;
        // The second spelling is read only when the first key is missing, not when its value is no
        // integer.
        if (auto e = cj::member(item, "exit_code")) exit_code = cj::as_i64(*e);
        else if (auto e2 = cj::member(item, "exitCode")) exit_code = cj::as_i64(*e2);
        bool failed = exit_code && *exit_code != 0;
        if (!failed) {
            auto status = cj::str(item, "status");
            failed = status && !is_blank(*status) &&
                     one_of(*status, {"failed", "declined", "canceled", "cancelled", "interrupted"});
        }
        std::optional<std::string> output;
        if (auto o = cj::str(item, "aggregated_output"); o && !is_blank(*o)) output = std::string(*o);
        else if (auto o2 = cj::str(item, "aggregatedOutput"); o2 && !is_blank(*o2)) output = std::string(*o2);
        JsonWriter w(2);
        w.begin_object().key("command").string(tool.command).key("cwd");
        if (auto cwd = cj::member(item, "cwd")) write_json_value(w, *cwd);
        else w.null();
        w.end_object();
        m.role = "assistant";
        Block use = tool_use("exec_command", w.take(), tool.id);
        use.isError = failed;
        m.blocks.push_back(std::move(use));
        // Failure alone is enough for a result block, so a refused command without output or exit
        // code still shows its outcome; text then stays absent.
        if (exit_code || output || failed) {
            Block r;
            r.kind = "tool_result";
            if (exit_code) r.rare().exitCode = *exit_code;
            r.text = std::move(output);
            r.toolId = tool.id;
            r.isError = failed;
            m.blocks.push_back(std::move(r));
        }
    }
    // Writes only when there is a parent to set or an old one to clear, so other blocks do not
    // have rare() called here.
    if (code_mode_parent || m.blocks.front().codeModeParentId())
        m.blocks.front().rare().codeModeParentId = code_mode_parent;
    return m;
}

// The first "__" after the prefix ends the server: "mcp__files__read__all" gives "files" and
// "read__all". Both halves must be non-empty. Otherwise the record's namespace supplies the
// server, so "mcp__files" with the name "read" gives "files" and "read".
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name, cj::Json record) {
    if (name.starts_with("mcp__")) {
        std::string_view rest = name.substr(5);
        std::size_t sep = rest.find("__");
        if (sep != std::string_view::npos && sep > 0 && sep + 2 < rest.size())
            return std::pair{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
    }
    auto ns = cj::str(record, "namespace");
    if (ns && !is_blank(*ns) && ns->size() > 5 && ns->starts_with("mcp__"))
        return std::pair{std::string(ns->substr(5)), std::string(name)};
    return std::nullopt;
}

// A tool name with a dot counts as qualified already: "files" and "read" give "files.read", and
// "files.read" stays as it is.
std::string qualified_tool_name(std::string_view server, std::string_view tool) {
    if (tool.find('.') != std::string_view::npos) return std::string(tool);
    std::string out(server);
    out.push_back('.');
    out.append(tool);
    return out;
}

// Matches code that starts with one call such as text(await tools.mcp__files__read({path:
// "a.txt"})); and captures the tool name, in the form split_mcp_tool_name takes. The argument may
// be missing or a flat object of quoted strings, digits, true, false or null; variables and nested
// objects do not match. The static is built once, on the first call.
const Regex& code_mode_prefix() {
    static const Regex pattern(
        R"(^\s*text\(\s*await\s+tools\.(mcp__[A-Za-z0-9_]+)\(\s*(?:\{\s*(?:[A-Za-z_$][A-Za-z0-9_$]*\s*:\s*)"
        R"((?:"(?:[^"\\\r\n]|\\[^\r\n])*"|'(?:[^'\\\r\n]|\\[^\r\n])*'|[0-9]+|true|false|null)\s*,?\s*)*\}\s*)?)"
        R"(\)\s*\)[ \t]*(?:;|\r?\n|$))");
    return pattern;
}

// An absent path or empty status leaves its key out, so with neither the result is an empty
// object.
std::string file_change_input(std::optional<std::string_view> path, std::string_view status) {
    JsonWriter w(2);
    w.begin_object();
    if (path) w.key("filePath").string(*path);
    if (!status.empty()) w.key("status").string(status);
    w.end_object();
    return w.take();
}

}  // namespace tallow
