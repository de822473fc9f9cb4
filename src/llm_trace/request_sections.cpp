/*
 * Breaks a request body into evidence sections and condenses a model response into one line of
 * text and its tool calls. On the request side, tools come first, then system text and
 * instructions, then the input and message lists, whose contents go through add_content_sections;
 * add_section records the results, so this order is also the order of the call's evidence. On the
 * response side, response_from_content and add_response_item call each other for nested messages,
 * and merge_response_parts joins the pieces under the same rule: the first text and the first call
 * of an id win.
 */
#include "llm_trace/request_sections.hpp"

#include <algorithm>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/previews.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

constexpr std::size_t kResponseTextChars = 160;

void add_section(LlmTrace& trace, LlmCall& call, TraceKind kind, std::string label, std::string text) {
    // The section goes into the trace first; the call keeps what add_evidence returns for it.
    call.evidence.push_back(
        add_evidence(trace, call.line, TraceScope::Request, kind, std::move(label), std::move(text)));
}

std::string name_label(element item) { return std::string(json_str_at(item, "name").value_or("")); }

// The first line of a trimmed text, at most kResponseTextChars characters.
std::string summary_line(std::string_view text) {
    // Trimming comes before the search for a line feed, so leading blank lines do not yield an
    // empty summary: "\n\nDone.\r\nMore" gives "Done.", with the carriage return dropped below.
    text = trim_white_space(text);
    if (std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
        text = text.substr(0, nl);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return std::string(first_chars(text, kResponseTextChars));
}

bool has_tool_id(const LlmResponse& response, std::string_view id) {
    return std::ranges::any_of(response.tools, [&](const LlmToolCall& t) { return t.id == id; });
}

}  // namespace

std::optional<TraceKind> classify_context_item(element item) {
    auto type = json_string_member(item, "type");
    // Types are compared exactly; none tells the caller to go on treating the item as ordinary
    // content.
    if (!type) return std::nullopt;
    if (*type == "rag_result" || *type == "retrieval_result") return TraceKind::Rag;
    if (*type == "agent_memory" || *type == "relevant_memories") return TraceKind::Memory;
    if (*type == "skill_listing") return TraceKind::SkillCatalog;
    if (*type == "invoked_skills") return TraceKind::Skill;
    if (*type == "environment_context") return TraceKind::Environment;
    return std::nullopt;
}

// A namespace contributes its inner tools, not itself: "files" holding "read" gives "files.read",
// and deeper levels lengthen the prefix. An entry without a name is skipped together with whatever
// it contains. The entries' values refer into the parsed document, so they must be used while it
// is alive.
void flatten_tool_definitions(element tools, const std::optional<std::string>& prefix, std::vector<ToolEntry>& out) {
    if (!tools.is_array()) return;
    for (element tool : simdjson::dom::array(tools)) {
        auto name = json_string_member(tool, "name");
        if (!name) continue;
        std::string full = prefix ? *prefix + "." + std::string(*name) : std::string(*name);
        if (json_string_member(tool, "type") == std::optional<std::string_view>("namespace")) {
            if (auto inner = json_member(tool, "tools"); inner && inner->is_array())
                flatten_tool_definitions(*inner, full, out);
            continue;
        }
        out.push_back(ToolEntry{std::move(full), tool});
    }
}

// Tests run from specific to general: a context item, then a tool result, then plain text, which
// counts as an instruction just for the system and developer roles. Text under other roles adds
// nothing, but context items and tool results are picked up whatever the role.
void add_content_sections(LlmTrace& trace, LlmCall& call, std::string_view role, element content) {
    auto add_part = [&](element part) {
        if (auto kind = classify_context_item(part)) {
            add_section(trace, call, *kind, name_label(part), evidence_text(trace, part));
            return;
        }
        if (json_string_member(part, "type") == std::optional<std::string_view>("tool_result")) {
            auto id = json_str_at(part, "tool_use_id");
            auto result = json_member(part, "content");
            // The label is the id of the call being answered. The result is capped by
            // preview_json_text even when trace.full is set, unlike sections built with
            // evidence_text. A part lacking its id or content is dropped here rather than tried as
            // an instruction.
            if (id && result) add_section(trace, call, TraceKind::ToolResult, std::string(*id), preview_json_text(*result));
            return;
        }
        if (role != "system" && role != "developer") return;
        std::optional<std::string_view> text;
        if (part.is_string()) text = std::string_view(part);
        else text = json_str_at(part, "text");
        if (!text) return;
        const std::string_view trimmed = trim_white_space(*text);
        // The offset of the trimmed view within the text skips leading white space for the test
        // alone: with "\n <skills_instructions>" it is 2, the tag is found and the part is left
        // out. Text that passes is stored untrimmed.
        const std::string_view lead = text->substr(static_cast<std::size_t>(trimmed.data() - text->data()));
        if (lead.size() >= 21 && lead.starts_with("<skills_instructions>")) return;
        add_section(trace, call, TraceKind::Instruction, std::string(role), evidence_text(trace, *text));
    };
    if (content.is_array()) {
        for (element part : simdjson::dom::array(content)) add_part(part);
    } else {
        // A bare string or object counts as a single part; this is how a "system" string gets in.
        add_part(content);
    }
}

void add_captured_request_sections(LlmTrace& trace, LlmCall& call, element body) {
    if (auto tools = json_member(body, "tools"); tools && tools->is_array()) {
        simdjson::dom::array list(*tools);
        // An empty list still leaves a section, which tells it apart from a body without "tools".
        if (list.size() == 0) add_section(trace, call, TraceKind::Tools, "", "[]");
        for (element tool : list) {
            // "type" comes last because it is the least specific:
            // {"type":"function","function":{"name":"grep"}} is labelled "grep", and a tool with
            // neither name falls back to its type.
            std::optional<std::string_view> label = json_str_at(tool, "name");
            if (!label)
                if (auto fn = json_member(tool, "function")) label = json_str_at(*fn, "name");
            if (!label) label = json_str_at(tool, "type");
            add_section(trace, call, TraceKind::Tools, std::string(label.value_or("")), evidence_text(trace, tool));
        }
    }
    // The roles passed here are the two under which add_content_sections accepts plain text.
    if (auto system = json_member(body, "system")) add_content_sections(trace, call, "system", *system);
    if (auto instructions = json_member(body, "instructions"))
        add_content_sections(trace, call, "developer", *instructions);
    for (std::string_view listKey : {"input", "messages"}) {
        auto items = json_member(body, listKey);
        if (!items || !items->is_array()) continue;
        for (element item : simdjson::dom::array(*items)) {
            auto type = json_string_member(item, "type");
            // This branch does not end the item's handling: the checks below also run, so one item
            // can add several sections.
            if (type == std::optional<std::string_view>("additional_tools")) {
                if (auto tools = json_member(item, "tools"); tools && tools->is_array()) {
                    std::vector<ToolEntry> entries;
                    flatten_tool_definitions(*tools, std::nullopt, entries);
                    for (ToolEntry& entry : entries)
                        add_section(trace, call, TraceKind::Tools, std::move(entry.label), evidence_text(trace, entry.value));
                }
            }
            if (auto kind = classify_context_item(item))
                add_section(trace, call, *kind, name_label(item), evidence_text(trace, item));
            // A missing role becomes "", which keeps plain text from being taken for an
            // instruction.
            if (auto content = json_member(item, "content"))
                add_content_sections(trace, call, json_str_at(item, "role").value_or(""), *content);
            if (type == std::optional<std::string_view>("function_call_output") ||
                type == std::optional<std::string_view>("custom_tool_call_output")) {
                auto id = json_str_at(item, "call_id");
                auto output = json_member(item, "output");
                if (id && output) add_section(trace, call, TraceKind::ToolResult, std::string(*id), preview_json_text(*output));
            }
        }
    }
}

void add_response_item(LlmResponse& response, element item) {
    auto type = json_string_member(item, "type");
    if (!type) return;
    if (*type == "text" || *type == "output_text") {
        // The first item with a string "text" settles the summary; later ones are ignored.
        if (response.text) return;
        if (auto text = json_str_at(item, "text")) response.text = summary_line(*text);
    } else if (*type == "message") {
        // A message without a role is left out as well. Accepted content is gathered into a
        // response of its own and merged, so the rules on first text and repeated ids hold across
        // nesting.
        if (json_string_member(item, "role") != std::optional<std::string_view>("assistant")) return;
        if (auto inner = json_member(item, "content")) merge_response_parts(response, response_from_content(*inner));
    } else if (*type == "tool_use" || *type == "function_call" || *type == "server_tool_use" ||
               *type == "custom_tool_call") {
        // "call_id" is preferred because output items name their call by it, which lets a call and
        // its result be matched.
        std::optional<std::string_view> id = json_str_at(item, "call_id");
        if (!id) id = json_str_at(item, "id");
        auto name = json_str_at(item, "name");
        if (!id || !name || has_tool_id(response, *id)) return;
        // "null" stands as the arguments when the item has neither "arguments" nor "input".
        LlmToolCall call{std::string(*id), std::string(*name), "null", std::nullopt};
        std::optional<element> arguments = json_member(item, "arguments");
        if (!arguments) arguments = json_member(item, "input");
        if (arguments) call.arguments = json_compact_sorted(*arguments);
        response.tools.push_back(std::move(call));
    }
}

LlmResponse response_from_content(element content) {
    LlmResponse response;
    // Content that is a plain string gives an empty response, with no text taken from it.
    if (!content.is_array()) return response;
    for (element item : simdjson::dom::array(content)) add_response_item(response, item);
    return response;
}

void merge_response_parts(LlmResponse& target, const LlmResponse& source) {
    if (!target.text) target.text = source.text;
    for (const LlmToolCall& tool : source.tools)
        if (!has_tool_id(target, tool.id)) target.tools.push_back(tool);
}

}  // namespace tallow
