/*
 * Runs JSON record lines through json_line_kind and compares what it reports, the outer type and
 * the type and role inside the member named "payload", with tables of expected answers. In the
 * first test one lambda does the comparing, for the line as written and then for copies with a
 * filler member put in front, so an answer must hold wherever the bytes fall. The second test
 * passes a predicate that may end the scan early, and tells a scan ended that way from one that
 * read the whole line and from one that learned nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json_line_kind.hpp"

using namespace tallow;

namespace {

// A row with known false leaves the kinds empty, since they are not compared then. Rows that name
// no inner_role take its nullopt default, and that is still checked: a role reported for them
// fails the test.
struct KindCase {
    const char* name;
    std::string line;
    bool known;
    std::optional<std::string> type, inner_type, inner_role = std::nullopt;
};

// Copies a view into a string so that both sides of a comparison have the same type. An absent
// kind stays nullopt and so differs from an empty text.
std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// What the bytes say of a record's kind, always as a parser's last-key look-up
// would read it, or nothing known.
TEST(JsonLineKind, ReadsTheKindsAsMemberLookUpsWould) {
    // An escape in a key or kind at the two levels that count gives known false, while one deeper
    // down, as in info, changes nothing. Repeated members follow the last one: types a then d
    // outside and b then c inside give d and c. A later payload replaces the earlier one whole, so
    // after {"a":1} neither the type nor the role of the first payload may remain.
    const KindCase cases[] = {
        {"plain record", R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count","n":1}})", true,
         "event_msg", "token_count"},
        {"role of the inner object",
         R"({"type":"response_item","role":"x","payload":{"role":"user","info":{"role":"a"},"type":"message"}})", true,
         "response_item", "message", "user"},
        {"later role counts", R"({"type":"r","payload":{"role":"user","type":"message","role":"assistant"}})", true,
         "r", "message", "assistant"},
        {"escaped role", R"({"type":"r","payload":{"type":"message","role":"us\u0065r"}})", false, {}, {}},
        {"role not a string", R"({"type":"r","payload":{"type":"message","role":["user"]}})", false, {}, {}},
        {"inner type after nested values",
         R"({"payload":{"info":{"type":"x"},"list":[{"type":"y"}],"type":"message"},"type":"response_item"})", true,
         "response_item", "message"},
        {"braces, brackets and quotes inside texts",
         R"({"type":"response_item","payload":{"output":"} ] \" {\"type\":\"message\"} \\","type":"function_call_output"}})",
         true, "response_item", "function_call_output"},
        {"type only nested below the inner object", R"({"payload":{"item":{"type":"UserMessage"}}})", true,
         std::nullopt, std::nullopt},
        {"no payload", R"({"type":"event_msg"})", true, "event_msg", std::nullopt},
        {"payload not an object", R"({"type":"event_msg","payload":"user_message"})", true, "event_msg",
         std::nullopt},
        {"payload an array", R"({"type":"event_msg","payload":[{"type":"user_message"}]})", true, "event_msg",
         std::nullopt},
        {"later payload counts",
         R"({"type":"event_msg","payload":{"type":"user_message","role":"user"},"payload":{"a":1}})", true,
         "event_msg", std::nullopt},
        {"later payload a string", R"({"type":"event_msg","payload":{"type":"user_message"},"payload":"x"})", true,
         "event_msg", std::nullopt},
        {"later type counts", R"({"type":"a","payload":{"type":"b","type":"c"},"type":"d"})", true, "d", "c"},
        {"white space between tokens", " { \"type\" : \"a\" , \"payload\" : { \"type\" : \"b\" } } \r\n", true, "a",
         "b"},
        {"escaped key at the top", R"({"typ\u0065":"event_msg","payload":{"type":"x"}})", false, {}, {}},
        {"escaped key in the inner object", R"({"type":"event_msg","payload":{"\u0074ype":"x"}})", false, {}, {}},
        {"escaped kind", R"({"type":"event\u005fmsg","payload":{"type":"x"}})", false, {}, {}},
        {"escaped inner kind", R"({"type":"event_msg","payload":{"type":"user\u005fmessage"}})", false, {}, {}},
        {"escaped key elsewhere is fine", R"({"type":"a","payload":{"type":"b","info":{"\u0074ype":"c"}}})", true,
         "a", "b"},
        {"kind not a string", R"({"type":1,"payload":{"type":"b"}})", false, {}, {}},
        {"inner kind not a string", R"({"type":"a","payload":{"type":{"x":1}}})", false, {}, {}},
        {"not an object", R"(["type","a"])", false, {}, {}},
        {"cut short", R"({"type":"a","payload":{"type":"b")", false, {}, {}},
        {"text cut short", R"({"type":"a","payload":{"type":"b)", false, {}, {}},
        {"empty", "", false, {}, {}},
    };
    auto check = [](const KindCase& c, const std::string& line, const std::string& where) {
        const JsonLineKind k = json_line_kind(line, "payload");
        EXPECT_EQ(k.known, c.known) << c.name << where;
        // There are no kinds to compare when the row expects none, and a wrong known has already
        // been reported above.
        if (!c.known || !k.known) return;
        EXPECT_EQ(owned(k.type), c.type) << c.name << where;
        EXPECT_EQ(owned(k.inner_type), c.inner_type) << c.name << where;
        EXPECT_EQ(owned(k.inner_role), c.inner_role) << c.name << where;
    };
    for (const KindCase& c : cases) {
        check(c, c.line, "");
        // The line is looked at in pieces of 64 bytes: the same with a member
        // of any length before the rest, ending in escapes that straddle
        // their edges.
        const size_t open = c.line.find('{');
        // The filler goes in as the first member, so the line must start with its object, spaces
        // aside. The array row and the empty row have no brace and are left out; the row with a
        // leading space stays, as both positions are 1.
        if (open == std::string::npos || c.line.find_first_not_of(" ") != open) continue;
        // As JSON bytes the ends are nothing, an escaped backslash, an escaped quote, both in a
        // row, and brackets that are mere text. A scan that pairs the backslashes wrongly would
        // miss the quote that closes the filler, or close it too early.
        for (const char* end : {"", "\\\\", "\\\"", "\\\\\\\"", "}]"})
            for (size_t fill = 0; fill < 140; ++fill) {
                std::string line = c.line;
                // The filler brings its own comma, which is valid because each row that gets here
                // has a member after the brace. With the brace at byte 0 the text starts at byte
                // 8, so a fill of 55 puts the first byte of the end at 63 and the second at 64,
                // across an edge. The 140 fills cover more than two pieces, so the rest of the row
                // meets every offset within one.
                line.insert(open + 1, "\"pad\":\"" + std::string(fill, 'x') + end + "\",");
                check(c, line, " after " + std::to_string(fill) + " bytes and " + end);
            }
    }
    // Without an inner member asked for, only the top is read.
    const JsonLineKind top = json_line_kind(R"({"type":"user","payload":{"\u0074ype":1}})");
    // The escaped key inside payload would give known false if payload had been asked for, as in
    // the table above.
    EXPECT_TRUE(top.known);
    EXPECT_EQ(owned(top.type), "user");
    EXPECT_FALSE(top.inner_type);
}

// A caller that has its answer from the first kinds stops the scan there:
// what follows them is not looked at, not even whether it is JSON.
TEST(JsonLineKind, StopsWhereTheCallerHasEnough) {
    // An absent inner_type compares unequal to the text, so the predicate is false until an inner
    // type has been found.
    const KindsEnough inner_message = [](const JsonLineKind& k) { return k.inner_type == "message"; };
    struct Case {
        std::string line;
        bool known, cut_short;
        std::optional<std::string> type, inner_type;
    };
    // In the second row the type follows the payload, so it is still absent when the scan stops.
    // In the fourth the first payload does not satisfy the predicate and the second does. The last
    // row is cut off too, but nothing satisfied the predicate, so it counts as unreadable and not
    // as cut short.
    const Case cases[] = {
        {R"({"type":"r","payload":{"type":"message",)" + std::string(200, '['), false, true, "r", "message"},
        {R"({"payload":{"type":"message"},"type":"r",)", false, true, std::nullopt, "message"},
        {R"({"type":"r","payload":{"type":"other","text":"{\"type\":\"message\"}"}})", true, false, "r", "other"},
        {R"({"type":"r","payload":{"type":"other"},"payload":{"type":"message"})", false, true, "r", "message"},
        {R"({"type":"r","payload":{"type":"other")", false, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const JsonLineKind k = json_line_kind(c.line, "payload", inner_message);
        EXPECT_EQ(k.known, c.known) << c.line;
        EXPECT_EQ(k.cut_short, c.cut_short) << c.line;
        // The kinds are compared if the line was read whole or the scan was stopped on purpose;
        // with neither, they carry no answer.
        if (!c.known && !c.cut_short) continue;
        EXPECT_EQ(owned(k.type), c.type) << c.line;
        EXPECT_EQ(owned(k.inner_type), c.inner_type) << c.line;
    }
}
