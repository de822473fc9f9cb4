// Parsing JSON literals in tests: each Doc keeps its own parser alive.
#pragma once

#include <memory>
#include <string>

#include <simdjson.h>

namespace codextest {

struct Doc {
    std::unique_ptr<simdjson::dom::parser> parser = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element root;
    explicit Doc(const std::string& text) { root = parser->parse(text).value(); }
    operator simdjson::dom::element() const { return root; }
};

}  // namespace codextest
