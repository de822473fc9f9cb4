// Parsing Codex JSON lines: one reusable simdjson parser per thread and purpose,
// so that a value parsed from a line stays valid while a nested text (a tool
// input that is itself JSON) is parsed on the side. Lines nested deeper than
// 1024 levels, or that are not valid JSON, give no value.
#pragma once

#include <optional>
#include <string_view>

#include "agents/codex/items/json_access.hpp"
#include "util/shared_pool.hpp"

namespace tallow {

enum class ParserSlot { Line, Nested, Meta, Scan, Prompt };

// The calling thread's parser for one purpose. A value parsed with a slot stays
// valid until that slot parses again on the same thread.
simdjson::dom::parser& scratch_parser(ParserSlot slot);

// The parser for one line of `size` bytes: the thread's own for `slot`, or, for
// a line longer than most, one lent for as long as this lives from parsers
// that all threads share. A parser holds about fourteen bytes per byte of the
// longest line it parsed; a long line now and then on every thread would
// otherwise leave each thread's parser that large. A value parsed with it
// stays valid while this lives and the parser parses nothing else.
class LineParser {
public:
    LineParser(ParserSlot slot, std::size_t size);
    simdjson::dom::parser& get() { return lease_ ? **lease_ : *own_; }

private:
    simdjson::dom::parser* own_ = nullptr;
    std::optional<SharedPool<simdjson::dom::parser>::Lease> lease_;
};

// The text parsed with `parser`; absent when it is not JSON (or too deep).
std::optional<cj::Json> parse_json_line(simdjson::dom::parser& parser, std::string_view text);
// The same for text that lies inside `buffer`: the buffer's capacity is grown
// to hold simdjson's padding after the text, so nothing is copied.
std::optional<cj::Json> parse_json_in(simdjson::dom::parser& parser, std::string& buffer, std::string_view text);
// The same for text followed by at least simdjson's padding of readable bytes.
std::optional<cj::Json> parse_padded_json(simdjson::dom::parser& parser, std::string_view text);

}  // namespace tallow
