/*
 * Parses JSON text with reusable simdjson parsers, either from any text or in place from a buffer
 * with padding. A result lives inside its parser and is lost at that parser's next parse.
 */
#include "agents/codex/items/json_parse.hpp"

#include <array>

#include "util/jsonl_reader.hpp"

namespace tallow {

// Each thread has its own set, so no locking is needed. Values held at the same time must come
// from different slots.
simdjson::dom::parser& scratch_parser(ParserSlot slot) {
    thread_local std::array<simdjson::dom::parser, 5> parsers;
    return parsers[static_cast<std::size_t>(slot)];
}

LineParser::LineParser(ParserSlot slot, std::size_t size) : LongLineParser(scratch_parser(slot), size) {}

std::optional<cj::Json> parse_json_line(simdjson::dom::parser& parser, std::string_view text) {
    // simdjson's default depth limit is the 1024 levels past which a line does
    // not count as JSON.
    auto result = parser.parse(text.data(), text.size(), true);
    if (result.error()) return std::nullopt;
    return result.value_unsafe();
}

std::optional<cj::Json> parse_json_in(simdjson::dom::parser& parser, std::string& buffer, std::string_view text) {
    // Taken before the reserve, which may move the buffer and leave `text` dangling. `text` must
    // lie within `buffer`.
    std::size_t offset = static_cast<std::size_t>(text.data() - buffer.data());
    if (buffer.capacity() < buffer.size() + simdjson::SIMDJSON_PADDING) {
        buffer.reserve(buffer.size() + simdjson::SIMDJSON_PADDING);
        text = std::string_view(buffer.data() + offset, text.size());
    }
    return parse_padded_json(parser, text);
}

std::optional<cj::Json> parse_padded_json(simdjson::dom::parser& parser, std::string_view text) {
    // With false, simdjson reads in place, so SIMDJSON_PADDING bytes past the text must be
    // allocated.
    auto result = parser.parse(text.data(), text.size(), false);
    if (result.error()) return std::nullopt;
    return result.value_unsafe();
}

}  // namespace tallow
