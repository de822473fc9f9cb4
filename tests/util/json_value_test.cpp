/*
 * Checks that JSON values are written with their object members sorted by key bytes, compact or
 * indented by two spaces, and that simdjson and nlohmann values give the same text. Objects with
 * repeated keys are compared with a std::map filled alongside, and the length-limited writer with
 * the full indented text at every limit.
 */
#include "util/json_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <nlohmann/json.hpp>

namespace {

struct Case {
    const char* in;
    const char* compact;
};

// Byte order puts B (0x42) before a (0x61), and é last because its UTF-8 form starts with 0xC3. A
// number written with a fraction or exponent stays a double, so 1e2 becomes 100.0, while the
// largest uint64 and smallest int64 keep all their digits.
const Case kCases[] = {
    {R"({"b":1,"a":{"d":[1,2.0,-3],"c":null},"B":true})", R"({"B":true,"a":{"c":null,"d":[1,2.0,-3]},"b":1})"},
    {R"({"é":1,"z":2,"a\nb":"x\u0001/"})", "{\"a\\nb\":\"x\\u0001/\",\"z\":2,\"é\":1}"},
    {R"([1e2,0.5,1.5e-7,18446744073709551615,-9223372036854775808])",
     "[100.0,0.5,1.5e-7,18446744073709551615,-9223372036854775808]"},
    {R"({})", "{}"},
    {R"("s")", "\"s\""},
};

TEST(JsonValue, CompactSortedFromBothParsers) {
    // Each parse invalidates the elements of the one before, so a row's element is written out in
    // the same expression that parsed it.
    simdjson::dom::parser p;
    for (const auto& c : kCases) {
        EXPECT_EQ(tallow::json_compact_sorted(p.parse(std::string(c.in)).value()), c.compact) << c.in;
        EXPECT_EQ(tallow::json_compact_sorted(nlohmann::json::parse(c.in)), c.compact) << c.in;
    }
}

TEST(JsonValue, RepeatedKeyKeepsLastValue) {
    simdjson::dom::parser p;
    // The simdjson DOM keeps both k members, so choosing the last is left to the writer.
    EXPECT_EQ(tallow::json_compact_sorted(p.parse(std::string(R"({"k":1,"a":0,"k":2})")).value()),
              R"({"a":0,"k":2})");
}

// Objects small and large, keys out of order and repeated: the members come
// sorted by key bytes, each key with its last value.
TEST(JsonValue, ObjectsOfAnySizeListEachKeyOnceInOrder) {
    simdjson::dom::parser p;
    for (int size : {2, 31, 32, 33, 80}) {
        std::string in = "{";
        std::map<std::string, int> last;
        for (int i = 0; i < size; ++i) {
            // The factor 7 mixes the order and the modulus brings repeats: at size 32 it is 17, so
            // i = 0, 1, 2, 3 give k0, k7, k14, k4, and i = 17 gives k0 again.
            const std::string key = "k" + std::to_string((i * 7) % (size / 2 + 1));
            in += (i ? "," : "") + ("\"" + key + "\":") + std::to_string(i);
            last[key] = i;
        }
        in += "}";
        std::string want = "{";
        // std::map walks its keys in byte order too, with k10 before k2.
        for (const auto& [key, value] : last) want += (want.size() > 1 ? "," : "") + ("\"" + key + "\":") + std::to_string(value);
        want += "}";
        EXPECT_EQ(tallow::json_compact_sorted(p.parse(in).value()), want) << size;
    }
}

TEST(JsonValue, PrettyTwoSpaces) {
    simdjson::dom::parser p;
    const std::string in = R"({"file_path":"/a/b","edits":[{"old":"x","new":"y"}],"opts":{},"list":[]})";
    const char* want =
        "{\n  \"edits\": [\n    {\n      \"new\": \"y\",\n      \"old\": \"x\"\n    }\n  ],\n"
        "  \"file_path\": \"/a/b\",\n  \"list\": [],\n  \"opts\": {}\n}";
    EXPECT_EQ(tallow::json_pretty_sorted(p.parse(in).value()), want);
    EXPECT_EQ(tallow::json_pretty_sorted(nlohmann::json::parse(in)), want);
}

}  // namespace

TEST(JsonValue, PrefixIsTheWholeTextCutAtAnyLimit) {
    simdjson::dom::parser p;
    const std::string in = R"({"zeta":[1,{"b":"a\"long\nstring","a":null}],"alpha":"é\u0001x","mid":{}})";
    simdjson::dom::element v = p.parse(in).value();
    const std::string whole = tallow::json_pretty_sorted(v);
    for (std::size_t limit = 1; limit <= whole.size() + 2; ++limit) {
        tallow::JsonWriter w(2);
        const bool complete = tallow::write_json_value_prefix(w, v, limit);
        const std::string& got = w.str();
        if (complete) {
            EXPECT_EQ(got, whole) << limit;
            continue;
        }
        // The writer may go past the limit before it stops, so only the first limit bytes are
        // compared.
        ASSERT_GE(got.size(), limit);
        EXPECT_EQ(got.substr(0, limit), whole.substr(0, limit)) << limit;
        // Stopping early is right only when text remains: a limit equal to the whole size must
        // report complete.
        EXPECT_GT(whole.size(), limit) << limit;
    }
}
