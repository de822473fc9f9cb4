#include "agents/codex/items/json_parse.hpp"

#include <array>

#include "util/jsonl_reader.hpp"

namespace tallow {

simdjson::dom::parser& scratch_parser(ParserSlot slot) {
    thread_local std::array<simdjson::dom::parser, 5> parsers;
    return parsers[static_cast<std::size_t>(slot)];
}

namespace {
// Lines up to this size are parsed with the thread's own parser, which then
// holds a few hundred KiB at most. A shared parser's room is a multiple of the
// second size: long lines of about the same length then fit one room, where
// growing to each line's own length took fresh blocks for each a few bytes
// longer than the last.
constexpr std::size_t kOwnParserLineBytes = 16 * 1024;
constexpr std::size_t kSharedRoomStep = 32 * 1024;
}  // namespace

LineParser::LineParser(ParserSlot slot, std::size_t size) {
    // Never destroyed: a lease may end on a thread still running at exit.
    static SharedPool<simdjson::dom::parser>& long_lines = *new SharedPool<simdjson::dom::parser>;
    if (size <= kOwnParserLineBytes) {
        own_ = &scratch_parser(slot);
        return;
    }
    lease_.emplace(long_lines.take());
    make_line_room(**lease_, (size + kSharedRoomStep - 1) / kSharedRoomStep * kSharedRoomStep);
}

std::optional<cj::Json> parse_json_line(simdjson::dom::parser& parser, std::string_view text) {
    // simdjson's default depth limit is the 1024 levels past which a line does
    // not count as JSON.
    auto result = parser.parse(text.data(), text.size(), true);
    if (result.error()) return std::nullopt;
    return result.value_unsafe();
}

std::optional<cj::Json> parse_json_in(simdjson::dom::parser& parser, std::string& buffer, std::string_view text) {
    std::size_t offset = static_cast<std::size_t>(text.data() - buffer.data());
    if (buffer.capacity() < buffer.size() + simdjson::SIMDJSON_PADDING) {
        buffer.reserve(buffer.size() + simdjson::SIMDJSON_PADDING);
        text = std::string_view(buffer.data() + offset, text.size());
    }
    return parse_padded_json(parser, text);
}

std::optional<cj::Json> parse_padded_json(simdjson::dom::parser& parser, std::string_view text) {
    auto result = parser.parse(text.data(), text.size(), false);
    if (result.error()) return std::nullopt;
    return result.value_unsafe();
}

}  // namespace tallow
