#include "util/word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using tallow::OptionalWord;
using tallow::Word;

// Known words and any other text alike read, measure, compare and join as
// the text they were made from, whichever kind of text made them.
TEST(Word, StandsForItsText) {
    const std::string texts[] = {"", "text", "tool_result", "user", "B1", "B64", "B65", "B0", "B01", "B1x",
                                 "b1", "Text", "tool", std::string(40, 'k')};
    for (const std::string& t : texts) {
        const Word words[] = {Word(t), Word(std::string(t)), Word(std::string_view(t)), Word(t.c_str())};
        for (const Word& w : words) {
            EXPECT_EQ(w.str(), t);
            EXPECT_EQ(static_cast<const std::string&>(w), t);
            EXPECT_EQ(static_cast<std::string_view>(w), t);
            EXPECT_EQ(w.size(), t.size());
            EXPECT_EQ(w.empty(), t.empty());
            EXPECT_TRUE(w == t);
            EXPECT_TRUE(w == Word(t));
            EXPECT_FALSE(w == Word(t + "x"));
            EXPECT_EQ("<" + w + ">", "<" + t + ">");
        }
    }
    EXPECT_TRUE(Word() == "");
    EXPECT_TRUE(Word() == Word(""));
    EXPECT_LT(Word("B2"), Word("B3"));
}

TEST(Word, BlockIdsAreNumbered) {
    for (std::size_t n : {1u, 9u, 10u, 64u, 65u, 1000u}) EXPECT_EQ(Word::block_id(n), "B" + std::to_string(n));
}

// Copies of a text that is no known word share one heap copy, which lives
// while any of them does; changing one word leaves the others as they were.
TEST(Word, CopiesAndMovesKeepTheirText) {
    for (const char* t : {"thinking", "some-model-name-longer-than-sso"}) {
        Word a(t);
        Word b = a;
        Word c = std::move(a);
        EXPECT_EQ(b, t);
        EXPECT_EQ(c, t);
        EXPECT_TRUE(a.empty());
        a = c;
        c = "other";
        EXPECT_EQ(a, t);
        EXPECT_EQ(b, t);
        EXPECT_EQ(c, "other");
        c.clear();
        EXPECT_TRUE(c.empty());
    }
}

// A reader makes the same model's name for every message: words of the same
// text made one after another on a thread share one copy.
TEST(Word, ATextMadeAgainSharesItsCopy) {
    const std::string model = "some-model-name-longer-than-sso";
    const Word a(model);
    const Word b{std::string_view(model)};
    const OptionalWord c{model};
    EXPECT_EQ(&a.str(), &b.str());
    EXPECT_EQ(&a.str(), &*c);
    EXPECT_EQ(&Word("tool_use").str(), &Word(std::string("tool_use")).str());
}

TEST(OptionalWord, AbsentIsNotTheEmptyText) {
    const OptionalWord none;
    const OptionalWord empty("");
    const OptionalWord named(std::string("claude-model-with-a-long-name"));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_FALSE(none == empty);
    EXPECT_FALSE(none == "");
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(empty == std::optional<std::string>(""));
    EXPECT_FALSE(none == std::optional<std::string>(""));
    EXPECT_TRUE(none == std::optional<std::string>());
    EXPECT_EQ(none.value_or("d"), "d");
    EXPECT_EQ(named.value_or("d"), "claude-model-with-a-long-name");
    EXPECT_EQ(named->size(), 29u);
    EXPECT_THROW((void)none.value(), std::bad_optional_access);

    OptionalWord copy = named;
    EXPECT_TRUE(copy == named);
    EXPECT_EQ(copy.optional(), std::optional<std::string>("claude-model-with-a-long-name"));
    copy.reset();
    EXPECT_FALSE(copy.has_value());
    EXPECT_EQ(*named, "claude-model-with-a-long-name");
    EXPECT_EQ(OptionalWord(std::optional<std::string>()).has_value(), false);
}

}  // namespace
