// Parsed JSON values for the tests of this folder, each kept alive as long as
// the holder.
#pragma once

#include <deque>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace tmtrace {

class JsonDocs {
public:
    simdjson::dom::element parse(const std::string& json) {
        docs_.emplace_back();
        auto r = parser_.parse_into_document(docs_.back(), json);
        EXPECT_FALSE(r.error()) << json;
        return r.value_unsafe();
    }

private:
    simdjson::dom::parser parser_;
    std::deque<simdjson::dom::document> docs_;
};

}  // namespace tmtrace
