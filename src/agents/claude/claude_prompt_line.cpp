/*
 * Takes one line of a session file to the prompt preview it holds. The line is parsed as JSON, the
 * text of a user record is joined from its content, and clean_prompt_text reduces that text. A
 * step that finds nothing ends the work with none.
 */
#include "agents/claude/claude_prompt_line.hpp"

#include <simdjson.h>

#include "agents/model/prompt_mentions.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// The text a user record's "message"."content" carries, or none.
std::optional<std::string> user_content_text(simdjson::dom::element record) {
    std::string_view type;
    if (record["type"].get_string().get(type) || type != "user") return std::nullopt;
    simdjson::dom::element content;
    if (record["message"]["content"].get(content)) return std::nullopt;
    std::string_view text;
    // get returns an error code, so the negated call is the success case, and plain string content
    // is taken whole.
    if (!content.get_string().get(text)) return std::string(text);
    simdjson::dom::array parts;
    if (content.get_array().get(parts)) return std::nullopt;
    std::optional<std::string> joined;
    for (simdjson::dom::element part : parts) {
        std::string_view part_type, part_text;
        if (part["type"].get_string().get(part_type) || part_type != "text") continue;
        if (part["text"].get_string().get(part_text) || trim_white_space(part_text).empty()) continue;
        if (joined) {
            joined->push_back('\n');
            joined->append(part_text);
        } else {
            joined.emplace(part_text);
        }
    }
    return joined;
}

}  // namespace

std::optional<std::string> claude_prompt_from_line(std::string_view line) {
    // One parser per thread, reused; its depth limit (1024) makes deeper lines
    // count as not JSON.
    thread_local simdjson::dom::parser parser;
    // The record points into the thread's parser and is good only until its next parse, so the
    // result must be an owned string.
    simdjson::dom::element record;
    if (parser.parse(line.data(), line.size()).get(record)) return std::nullopt;
    std::optional<std::string> text = user_content_text(record);
    if (!text) return std::nullopt;
    std::string cleaned = clean_prompt_text(*text);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace tallow
