#include <gtest/gtest.h>

#include <string>

#include "util/json_tokens.hpp"

using namespace tallow;

// A line is passed over only when none of its strings can decode to a word.
TEST(JsonTokens, HoldsAWordOnlyAsAWholeStringOrBehindAnEscape) {
    static constexpr std::string_view kWords[] = {"\"turn_id\"", "\"response_item\""};
    const std::string padding(40, 'x');  // puts the words past the first 16 places too
    struct Case {
        const char* name;
        std::string line;
        bool holds;
    } cases[] = {
        {"key", R"({"payload":{"turn_id":"t"}})", true},
        {"value", R"({"type":"response_item"})", true},
        {"word far in", R"({"a":")" + padding + R"(","turn_id":1})", true},
        {"word at the very end", R"(["x",)" + padding + R"("turn_id")", true},
        {"word spelled with an escape", R"({"turn\u005fid":"t"})", true},
        {"any \\u escape", R"({"text":"\u00e9"})", true},
        {"escape first", R"(\u)", true},
        {"word first", R"("turn_id")", true},
        {"longer key", R"({"last_turn_id":"t","response_items":2})", false},
        {"inside a longer text", R"({"text":"the turn_id and response_item"})", false},
        {"quoted inside a text", R"({"text":"say \"turn_id\" "})", false},
        {"other escapes", R"({"text":"a\nb\t\"c\"\\"})", false},
        {"none", R"({"type":"event_msg","payload":{"type":"token_count"}})", false},
        {"empty", "", false},
    };
    // With more distinct word ends than the quick scan takes, every quote is
    // looked at; the answers stay the same.
    static constexpr std::string_view kMany[] = {"\"turn_id\"", "\"response_item\"", "\"qa\"", "\"qb\"", "\"qc\"",
                                                 "\"qd\"",      "\"qf\"",            "\"qg\"", "\"qh\"", "\"qj\""};
    for (const Case& c : cases) {
        EXPECT_EQ(may_hold_json_token(c.line, kWords), c.holds) << c.name;
        EXPECT_EQ(may_hold_json_token(c.line, kMany), c.holds) << c.name;
    }
}
