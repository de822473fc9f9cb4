#include "agents/usage/shell_programs.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace tallow {

namespace {

constexpr std::array<std::string_view, 6> kWrappers = {"env", "sudo", "time", "exec", "nohup", "command"};

struct Scalar {
    UChar32 c;
    size_t begin, end;
};

// The scalar that starts at byte `i`, read from at most four bytes; a
// malformed one stands for the bytes it spans.
Scalar scalar_at(std::string_view s, size_t i) {
    std::string_view w = s.substr(i, 4);
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(w.data()), j, static_cast<int32_t>(w.size()), c);
    return {c, i, i + static_cast<size_t>(j)};
}

bool is_white(UChar32 c) { return c >= 0 && is_unicode_white_space(static_cast<char32_t>(c)); }

// Letters and digits in the Unicode sense (Alphabetic, or a number category).
bool keeps_edge(UChar32 c) {
    if (c < 0) return false;
    if (c == '-' || c == '.' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view command_of(std::string_view text) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::object obj;
    if (parser.parse(text.data(), text.size(), true).get_object().get(obj)) return text;
    for (std::string_view key : {"command", "input", "cmd"}) {
        // A repeated key counts by its last occurrence.
        std::optional<std::string_view> found;
        bool present = false;
        for (auto field : obj) {
            if (field.key != key) continue;
            present = true;
            std::string_view s;
            found = field.value.get_string().get(s) ? std::nullopt : std::optional<std::string_view>(s);
        }
        if (present && found) {
            // The parser's buffer is reused; the view stays valid until the next parse on this thread.
            return *found;
        }
    }
    return text;
}

}  // namespace

std::optional<std::string> shell_program(std::string_view input) {
    std::string_view trimmed = trim_white_space(input);
    if (trimmed.empty()) return std::nullopt;
    // Read where it lies (the parser's buffer holds it until this thread's
    // next parse): a command may be a long script, copied whole before for
    // the few bytes of its first word.
    const std::string_view command = command_of(trimmed);
    // Decoded a word at a time, up to the program's: a command may be a long
    // script whose program is its first word. The scalars' list keeps its
    // room on the thread (a statistics run asks this of every shell call), up
    // to 65,536 scalars (1.5 MB): a longer word's room is given back.
    thread_local std::vector<Scalar> cs;
    if (cs.capacity() > 65536) std::vector<Scalar>().swap(cs);
    size_t at = 0;
    while (at < command.size()) {
        const Scalar lead = scalar_at(command, at);
        if (is_white(lead.c)) {
            at = lead.end;
            continue;
        }
        cs.clear();
        while (at < command.size()) {
            const Scalar c = scalar_at(command, at);
            if (is_white(c.c)) break;
            cs.push_back(c);
            at = c.end;
        }
        const size_t i = 0, j = cs.size();
        std::string_view word = command.substr(cs[i].begin, cs[j - 1].end - cs[i].begin);
        const bool assignment = word.find('=') != std::string_view::npos && !word.starts_with('=') && word != "!=";
        const bool wrapper = std::find(kWrappers.begin(), kWrappers.end(), word) != kWrappers.end();
        if (assignment || wrapper) continue;
        // The program word: its last "/" segment, edges trimmed.
        size_t first = i;
        for (size_t k = i; k < j; ++k)
            if (cs[k].c == '/') first = k + 1;
        size_t last = j;
        while (first < last && !keeps_edge(cs[first].c)) ++first;
        while (last > first && !keeps_edge(cs[last - 1].c)) --last;
        if (first == last) return std::nullopt;
        return std::string(command.substr(cs[first].begin, cs[last - 1].end - cs[first].begin));
    }
    return std::nullopt;
}

std::optional<std::string> mcp_server_name(std::string_view toolName) {
    constexpr std::string_view kPrefix = "mcp__";
    if (!toolName.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = toolName.substr(kPrefix.size());
    std::string_view server = rest.substr(0, rest.find("__"));
    if (server.empty()) return std::nullopt;
    return std::string(server);
}

namespace {

// The name after "mcp__server__" when it has that form; else the name itself.
std::string_view without_server_prefix(std::string_view name) {
    if (name.size() < 5 || !name.starts_with("mcp__")) return name;
    std::string_view rest = name.substr(5);
    size_t sep = rest.find("__");
    return sep == std::string_view::npos ? name : rest.substr(sep + 2);
}

}  // namespace

std::optional<std::string> mcp_tool_key(std::string_view toolName) {
    if (toolName.size() < 5 || !toolName.starts_with("mcp__")) return std::nullopt;
    std::string_view rest = toolName.substr(5);
    size_t sep = rest.find("__");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 == rest.size()) return std::nullopt;
    return std::string(rest.substr(0, sep)) + "." + std::string(rest.substr(sep + 2));
}

McpCallKey mcp_call_key(const ExecutedToolCall& call) {
    std::string_view n = without_server_prefix(call.name);
    if (n.size() > call.server.size() && n.starts_with(call.server) && n[call.server.size()] == '.')
        n.remove_prefix(call.server.size() + 1);
    std::string tool(n);
    for (char& c : tool)
        if (c == '.') c = '_';
    return McpCallKey{call.key, call.server, std::move(tool)};
}

UsageTurn mcp_call_turn(const ExecutedToolCall& call, std::string id) {
    const std::string_view n = without_server_prefix(call.name);
    UsageRecord r;
    r.toolNames.push_back(call.name);
    r.mcpServers.push_back(call.app.value_or(call.server));
    r.messageId = std::move(id);
    r.mcpTool = n.find('.') != std::string_view::npos ? std::string(n) : call.server + "." + std::string(n);
    r.calls = 0;
    UsageTurn t;
    t.startMs = call.time_ms;
    t.records.push_back(std::move(r));
    return t;
}

}  // namespace tallow
