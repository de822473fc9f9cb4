#include "util/boxed.hpp"
#include "util/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tallow::Boxed;

// Copies own their value: records holding boxed fields are copied and then
// changed apart (a block copied into another message, a list re-sorted).
TEST(Boxed, CopiesAreIndependentAndCompareByValue) {
    Boxed<std::string> a = std::string("x");
    Boxed<std::string> b = a;
    *b += "y";
    EXPECT_EQ(*a, "x");
    EXPECT_EQ(*b, "xy");
    EXPECT_FALSE(a == b);
    b = a;
    EXPECT_TRUE(a == b);

    const Boxed<std::string> none;
    const Boxed<std::string> empty = std::string();
    EXPECT_FALSE(none == empty);  // absent is not the empty text
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_TRUE(empty == std::optional<std::string>(""));
    EXPECT_FALSE(none == std::optional<std::string>(""));
    EXPECT_EQ(none.value_or("d"), "d");
    EXPECT_EQ(Boxed<std::string>(std::optional<std::string>()).has_value(), false);
}

TEST(SharedText, ComparesAsItsText) {
    const tallow::SharedText a("/p.jsonl");
    const tallow::SharedText b = a;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == tallow::SharedText(std::string("/p.jsonl")));
    EXPECT_TRUE(a == std::string("/p.jsonl"));
    EXPECT_FALSE(a == "/q.jsonl");
    EXPECT_TRUE(tallow::SharedText() == "");
}

}  // namespace
