/*
 * Checks how a prompt and its images become one JSON user line, by comparing the result of
 * user_input_line with a string built here. The small builders nest: text and image make content
 * items, and line wraps them into the message. One test runs a table of placements, the other asks
 * two adapters for the same plain line.
 */
#include <gtest/gtest.h>

#include "agents/adapter.hpp"
#include "agents/model/input_line.hpp"

namespace {

using tallow::InputImage;

// The text goes in unescaped, so a caller writes it as it must stand inside JSON; the first case
// below passes its quotes with the backslashes already in place.
std::string text(const std::string& t) { return R"({"type":"text","text":")" + t + R"("})"; }
std::string image(const std::string& data) {
    return R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + data + R"("}})";
}
std::string line(const std::string& items) {
    return R"({"type":"user","message":{"role":"user","content":[)" + items + "]}}";
}
InputImage img(const std::string& data, std::optional<std::string> placeholder) {
    return InputImage{"image/png", data, std::move(placeholder)};
}

TEST(UserInputLine, PlacesImagesAtTheirPlaceholders) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<InputImage> images;
        std::string want;
    };
    // An image whose placeholder is found cuts the text there and stands just before its label,
    // which becomes an item of its own. An image that finds no place goes ahead of all text, in
    // list order: A, B, then x.
    const Case cases[] = {
        {"plain text", "hi \"you\"", {}, line(text("hi \\\"you\\\""))},
        {"empty text", "", {}, line("")},
        {"placeholder in the middle",
         "see [Image #1] here",
         {img("A", "[Image #1]")},
         line(text("see ") + "," + image("A") + "," + text("[Image #1]") + "," + text(" here"))},
        {"no placeholder goes first", "x", {img("A", std::nullopt), img("B", std::nullopt)},
         line(image("A") + "," + image("B") + "," + text("x"))},
        {"placeholder not in the text", "x", {img("A", "[Image #9]")}, line(image("A") + "," + text("x"))},
        {"same placeholder twice: the second goes first",
         "a [Image #1] b",
         {img("A", "[Image #1]"), img("B", "[Image #1]")},
         line(image("B") + "," + text("a ") + "," + image("A") + "," + text("[Image #1]") + "," + text(" b"))},
        {"empty placeholder at 0", "abc", {img("A", "")}, line(image("A") + "," + text("abc"))},
        {"placements follow the text, not the list",
         "[Image #2][Image #1]",
         {img("A", "[Image #1]"), img("B", "[Image #2]")},
         line(image("B") + "," + text("[Image #2]") + "," + image("A") + "," + text("[Image #1]"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tallow::user_input_line(c.text, c.images), c.want) << c.name;
    }
}

TEST(UserInputLine, IsEveryAgentsDefault) {
    for (const char* agent : {"claude", "codex"}) {
        auto adapter = tallow::agent_for(agent);
        ASSERT_TRUE(adapter);
        EXPECT_EQ((*adapter)->user_input_line("x", {}), line(text("x"))) << agent;
    }
}

}  // namespace
