// A parser that reads line after line grows its buffers, and its document's,
// at least twofold, so that a run of ever longer lines does not allocate them
// again for each.
#include <gtest/gtest.h>

#include <string>

#include "util/jsonl_reader.hpp"

using namespace tallow;

namespace {

std::string line_of(size_t size) {
    std::string line = "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
    line.append(simdjson::SIMDJSON_PADDING, ' ');  // the reader's padding
    return line;
}

TEST(MakeLineRoom, GrowsParserAndDocumentAtLeastTwofold) {
    simdjson::dom::parser parser;
    make_line_room(parser, 1000);
    EXPECT_GE(parser.capacity(), 1000u);
    EXPECT_GE(parser.doc.capacity(), 1000u);

    const size_t before = parser.capacity();
    make_line_room(parser, before + 1);
    EXPECT_GE(parser.capacity(), 2 * before);
    EXPECT_GE(parser.doc.capacity(), 2 * before);

    // A line within the room parses without growing anything.
    const size_t room = parser.capacity(), doc_room = parser.doc.capacity();
    const std::string line = line_of(room);
    make_line_room(parser, room);
    auto parsed = parse_record_line(parser, std::string_view(line.data(), room));
    ASSERT_FALSE(parsed.error());
    EXPECT_TRUE(parsed.value_unsafe().is_object());
    EXPECT_EQ(parser.capacity(), room);
    EXPECT_EQ(parser.doc.capacity(), doc_room);

    // Far past the room, the room is the line's size.
    make_line_room(parser, 10 * room);
    EXPECT_GE(parser.capacity(), 10 * room);
    EXPECT_GE(parser.doc.capacity(), 10 * room);
}

}  // namespace
