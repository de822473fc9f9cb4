#include "util/inline_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using tallow::InlineText;

// Every length the type treats apart: absent, empty, short, the longest kept
// inline, the first kept on the heap, and a long one.
const std::optional<std::string> kValues[] = {
    std::nullopt,
    std::string(),
    std::string("2026-02-23T11:54:58.915Z"),
    std::string(InlineText::kInline, 'a'),
    std::string(InlineText::kInline + 1, 'b'),
    std::string(1000, 'c') + std::string("\0\xff", 2),
};

// Reads, copies, moves and compares as the std::optional<std::string> it
// stands for, whatever the length.
TEST(InlineText, BehavesAsTheOptionalTextItHolds) {
    EXPECT_LE(sizeof(InlineText), sizeof(std::optional<std::string>));
    for (const auto& v : kValues) {
        const std::string what = v ? std::to_string(v->size()) + " bytes" : "absent";
        const InlineText x = v;
        EXPECT_EQ(x.has_value(), v.has_value()) << what;
        EXPECT_EQ(bool(x), bool(v)) << what;
        EXPECT_EQ(x.optional(), v) << what;
        EXPECT_TRUE(x == v) << what;
        EXPECT_TRUE(x == (v ? std::optional<std::string_view>(*v) : std::nullopt)) << what;
        EXPECT_EQ(x == std::nullopt, !v) << what;
        EXPECT_EQ(x.value_or("fallback"), v.value_or("fallback")) << what;
        if (v) {
            EXPECT_EQ(*x, *v) << what;
            EXPECT_EQ(x->size(), v->size()) << what;
            EXPECT_TRUE(x == *v) << what;
            EXPECT_TRUE(x == std::string_view(*v)) << what;
            EXPECT_FALSE(x == *v + "x") << what;
        } else {
            EXPECT_THROW((void)x.value(), std::bad_optional_access);
            EXPECT_FALSE(x == "") << what;
        }

        InlineText copy = x;
        EXPECT_TRUE(copy == x) << what;
        InlineText moved = std::move(copy);
        EXPECT_TRUE(moved == x) << what;
        EXPECT_FALSE(copy.has_value()) << what;  // a moved-from text is absent
        copy = moved;
        EXPECT_TRUE(copy == x) << what;
        copy = copy;
        EXPECT_TRUE(copy == x) << what;

        // Every value over every other: no heap copy is shared or left behind.
        for (const auto& w : kValues) {
            InlineText y = x;
            y = w ? InlineText(*w) : InlineText();
            EXPECT_EQ(y.optional(), w) << what;
            EXPECT_EQ(y == x, w == v) << what;
            y = x;
            EXPECT_TRUE(y == x) << what;
        }
        // Set from a view of its own text: the text stays.
        InlineText self = x;
        if (v) self = *self;
        EXPECT_TRUE(self == v) << what;
        if (v && !v->empty()) {
            self = self->substr(1);
            EXPECT_TRUE(self == v->substr(1)) << what;
        }
        self = std::nullopt;
        EXPECT_FALSE(self.has_value()) << what;
    }
}

}  // namespace
