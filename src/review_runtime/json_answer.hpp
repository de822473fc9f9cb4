// A runtime reply passed on to the interface as an answer: checked to be one
// JSON value (white space after it only, at most 128 levels) and rewritten in
// the answers' form (compact, every object's keys in byte order, a repeated
// key once with its last value, numbers from their value) in one pass over the
// bytes, with no tree built: a report can be 160 MiB. An object whose keys
// already come in order, as a well-behaved runtime sends them, costs no more
// than its copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

struct AnswerJson {
    std::string text;
    enum class Kind { Object, Array, Other } kind = Kind::Other;
    // An object's "promptVersion" when it is a text.
    std::optional<std::string> promptVersion;
    // An array's elements: their place in `text` and their "promptVersion".
    struct Element {
        size_t begin = 0, end = 0;
        std::optional<std::string> promptVersion;
    };
    std::vector<Element> elements;
};

// None when the bytes are not one JSON value as above.
std::optional<AnswerJson> answer_json(std::string_view bytes, size_t max_depth = 128);

}  // namespace tallow
