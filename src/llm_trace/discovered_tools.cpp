/*
 * Recovers MCP tool declarations from the text that code cells printed. lists_all_tools tests
 * whether a cell's source mentions the listing; add_discovered_tools then takes a set of call ids,
 * walks the matching outputs in the request body line by line and parses each line that looks like
 * a JSON array. declaration_of cuts the TypeScript declaration out of a tool's description and
 * confirms that it declares that very tool before it becomes evidence.
 */
#include "llm_trace/discovered_tools.hpp"

#include <vector>

#include "llm_trace/capture_files.hpp"
#include "util/json_member.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// The declaration is the text strictly between the first two markers, so the line breaks next to
// the fences don't belong to it.
constexpr std::string_view kOpenMarker = "\nexec tool declaration:\n```ts\n";
constexpr std::string_view kCloseMarker = "\n```";
constexpr std::string_view kDeclarePrefix = "declare const tools:";

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Skips Unicode white space from `at`.
std::size_t skip_white(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const std::size_t start = at;
        char32_t c = 0;
        const unsigned char b = static_cast<unsigned char>(text[at]);
        // The lead byte gives the length of the UTF-8 sequence and the mask below strips its
        // length bits. For E3 80 80 the length is 3, the lead leaves 3, and two shifts by six bits
        // give U+3000, a white space. Continuation bytes aren't checked; the text comes from
        // simdjson, which accepts only valid UTF-8.
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (at + len > text.size()) return start;
        c = len == 1 ? b : b & (0x7F >> len);
        for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (!is_unicode_white_space(c)) return start;
        at += len;
    }
    return at;
}

// The declaration of the tool `name` inside its description, or none.
std::optional<std::string_view> declaration_of(std::string_view name, std::string_view description) {
    const std::size_t open = description.find(kOpenMarker);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t from = open + kOpenMarker.size();
    const std::size_t close = description.find(kCloseMarker, from);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view decl = description.substr(from, close - from);
    if (!decl.starts_with(kDeclarePrefix)) return std::nullopt;
    std::size_t at = skip_white(decl, kDeclarePrefix.size());
    if (at >= decl.size() || decl[at] != '{') return std::nullopt;
    at = skip_white(decl, at + 1);
    // The position is at most decl.size() here, so substr can't throw; a name cut short by the end
    // simply compares unequal.
    if (decl.substr(at, name.size()) != name) return std::nullopt;
    at = skip_white(decl, at + name.size());
    // The parenthesis rules out a longer name that merely starts the same: looking for mcp__a in
    // "mcp__ab(" stops at the b.
    if (at >= decl.size() || decl[at] != '(') return std::nullopt;
    return decl;
}

}  // namespace

bool lists_all_tools(std::string_view source) {
    std::size_t at = 0;
    while (at < source.size()) {
        while (at < source.size() && !is_word_byte(source[at])) ++at;
        const std::size_t start = at;
        while (at < source.size() && is_word_byte(source[at])) ++at;
        // Whole words only: "x = ALL_TOOLS.map" matches, "MY_ALL_TOOLS" and "ALL_TOOLS2" don't.
        // The scan knows no syntax, so a mention inside a comment or string literal counts too.
        if (source.substr(start, at - start) == "ALL_TOOLS") return true;
    }
    return false;
}

void add_discovered_tools(LlmTrace& trace, LlmCall& call, element body,
                          const std::unordered_set<std::string>& codeCells) {
    auto input = json_member(body, "input");
    if (!input || !input->is_array() || codeCells.empty()) return;
    std::unordered_set<std::string> seen;
    // One parser serves all lines, and each parse invalidates the elements of the one before, so
    // name and declaration are copied into strings while their line is current.
    simdjson::dom::parser parser;
    for (element item : simdjson::dom::array(*input)) {
        if (json_string_member(item, "type") != std::optional<std::string_view>("custom_tool_call_output")) continue;
        auto callId = json_str_at(item, "call_id");
        if (!callId || !codeCells.contains(std::string(*callId))) continue;
        std::vector<std::string_view> texts;
        auto output = json_member(item, "output");
        if (!output) continue;
        // An output is either one string or a list of parts, of which only the input_text ones are
        // read.
        if (output->is_string()) {
            texts.push_back(std::string_view(*output));
        } else if (output->is_array()) {
            for (element part : simdjson::dom::array(*output))
                if (json_string_member(part, "type") == std::optional<std::string_view>("input_text"))
                    if (auto text = json_str_at(part, "text")) texts.push_back(*text);
        }
        for (std::string_view text : texts) {
            while (!text.empty()) {
                const std::size_t nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                // Moves past the line before any test can skip it, so every continue makes
                // progress; a last line without a newline leaves the text empty and ends the loop.
                text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
                if (line.ends_with('\r')) line.remove_suffix(1);
                line = trim_white_space(line);
                // A cheap filter that spares ordinary printed lines a JSON parse.
                if (!line.starts_with('[')) continue;
                // The final argument lets simdjson copy the line into a padded buffer, which it
                // needs because the line is a view into a larger text.
                auto parsed = parser.parse(line.data(), line.size(), true);
                if (parsed.error() || !parsed.value_unsafe().is_array()) continue;
                for (element tool : simdjson::dom::array(parsed.value_unsafe())) {
                    auto name = json_string_member(tool, "name");
                    auto description = json_str_at(tool, "description");
                    if (!name || !name->starts_with("mcp__") || !description) continue;
                    auto decl = declaration_of(*name, *description);
                    // The declaration is tested first, so a listing without a usable one doesn't
                    // mark the name as seen, and a later listing can still supply it.
                    if (!decl || !seen.insert(std::string(*name)).second) continue;
                    call.evidence.push_back(add_evidence(trace, call.line, TraceScope::Request,
                                                         TraceKind::DiscoveredTool, std::string(*name),
                                                         std::string(*decl)));
                }
            }
        }
    }
}

}  // namespace tallow
