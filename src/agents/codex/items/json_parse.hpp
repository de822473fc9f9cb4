// Parsing Codex JSON lines: one reusable simdjson parser per thread and purpose,
// so that a value parsed from a line stays valid while a nested text (a tool
// input that is itself JSON) is parsed on the side. Lines nested deeper than
// 1024 levels, or that are not valid JSON, give no value.
#pragma once

#include <optional>
#include <string_view>

#include "agents/codex/items/json_access.hpp"
#include "util/jsonl_reader.hpp"

namespace tallow {

enum class ParserSlot { Line, Nested, Meta, Scan, Prompt };

// The calling thread's parser for one purpose. A value parsed with a slot stays
// valid until that slot parses again on the same thread.
simdjson::dom::parser& scratch_parser(ParserSlot slot);

// The parser for one line of `size` bytes: the thread's own for `slot`, or one
// lent from parsers that all threads share (see LongLineParser).
class LineParser : public LongLineParser {
public:
    LineParser(ParserSlot slot, std::size_t size);
};

// The text parsed with `parser`; absent when it is not JSON (or too deep).
std::optional<cj::Json> parse_json_line(simdjson::dom::parser& parser, std::string_view text);
// The same for text that lies inside `buffer`: the buffer's capacity is grown
// to hold simdjson's padding after the text, so nothing is copied.
std::optional<cj::Json> parse_json_in(simdjson::dom::parser& parser, std::string& buffer, std::string_view text);
// The same for text followed by at least simdjson's padding of readable bytes.
std::optional<cj::Json> parse_padded_json(simdjson::dom::parser& parser, std::string_view text);

}  // namespace tallow
