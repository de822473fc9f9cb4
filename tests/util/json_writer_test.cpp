/*
 * Checks the JSON text writer: escapes in texts and keys, nesting in compact and indented form,
 * the spelling of doubles, and output handed to a sink in pieces. Most expected texts are spelled
 * out; the sink test instead sends the same calls to a second writer that keeps its text and
 * compares the two. The last test covers SHA-256 hex digests and how one hasher behaves across
 * peek, update and finish.
 */
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tallow::JsonWriter;

TEST(JsonWriter, EscapesMinimally) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\nb\tc\"d\x01", "\"a\\nb\\tc\\\"d\\u0001\""},
        {"\b\f\r\\", "\"\\b\\f\\r\\\\\""},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"é€/", "\"é€/\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        tallow::append_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // A key the same way.
        JsonWriter w;
        w.begin_object().key(c.in).null().end_object();
        EXPECT_EQ(w.str(), "{" + c.out + ":null}") << c.in;
    }
}

// Long texts are scanned sixteen bytes or a word at a time: every byte that
// needs an escape must be found at every place in and around them, and the
// bytes next to it (0x20, 0x7f, non-ASCII) must not be taken for one.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
    // The first six need an escape, the others must pass unchanged. Space is one above 0x1f, ! and
    // # enclose the quote, and [ and ] enclose the backslash, so a range or mask that is off by
    // one shows. The bytes from 0x80 up are negative where char is signed and must not count as
    // below 0x20.
    const std::pair<char, std::string> specials[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
        {'\0', "\\u0000"}, {' ', " "}, {'\x7f', "\x7f"}, {'\xc3', "\xc3"}, {'!', "!"}, {'#', "#"},
        {'[', "["}, {']', "]"}, {'\xff', "\xff"}, {'\x80', "\x80"},
    };
    for (const auto& [c, escaped] : specials) {
        // The lengths lie on and around multiples of 8 and 16, so the bytes left over after the
        // wide steps are tried as well: 23 is 16 + 7, and 41 is 32 + 8 + 1.
        for (size_t len : {1u, 7u, 8u, 9u, 16u, 23u, 32u, 41u}) {
            for (size_t at = 0; at < len; ++at) {
                std::string in(len, 'a');
                in[at] = c;
                std::string out;
                tallow::append_json_escaped(out, in);
                EXPECT_EQ(out, std::string(at, 'a') + escaped + std::string(len - at - 1, 'a'))
                    << int(static_cast<unsigned char>(c)) << " at " << at << " of " << len;
            }
        }
    }
}

TEST(JsonWriter, CompactStructureAndNumbers) {
    JsonWriter w;
    // The calls name no commas or colons; the writer has to place them from the nesting, also
    // after an empty object or array. The value of a is the largest uint64 and would not fit a
    // signed integer.
    w.begin_object()
        .key("a").uint(18446744073709551615ull)
        .key("b").int64(-1)
        .key("c").begin_array().boolean(true).boolean(false).null().end_array()
        .key("d").begin_object().end_object()
        .key("e").begin_array().end_array()
        .key("f").begin_array().begin_object().key("x").string("y").end_object().end_array()
        .end_object();
    EXPECT_EQ(w.str(),
              R"({"a":18446744073709551615,"b":-1,"c":[true,false,null],"d":{},"e":[],"f":[{"x":"y"}]})");
}

TEST(JsonWriter, PrettyFormLikeSerde) {
    // The argument is the indent per level, so e, two levels down, gets four spaces. Empty
    // containers stay on one line.
    JsonWriter w(2);
    w.begin_object()
        .key("a").begin_array().uint(1).uint(2).end_array()
        .key("b").begin_object().end_object()
        .key("c").begin_array().end_array()
        .key("d").begin_object().key("e").null().end_object()
        .end_object();
    EXPECT_EQ(w.str(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
}

TEST(JsonWriter, DoublesLikeSerde) {
    struct Case {
        double v;
        const char* out;
    };
    // The rows fix where the exponent form begins: 0.00001 is still written out and 0.000001
    // becomes 1e-6, 1e15 is written out and 1e16 is not. Whole numbers written out keep a .0,
    // negative zero keeps its sign, and NaN, which JSON cannot express, becomes null.
    const Case cases[] = {
        {1.0, "1.0"},       {-0.0, "-0.0"},      {0.0, "0.0"},
        {1.5, "1.5"},       {100.0, "100.0"},    {0.1, "0.1"},
        {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},   {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},     {1e15, "1000000000000000.0"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1e300, "1e300"},   {-2.5e-300, "-2.5e-300"}, {12.34, "12.34"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        tallow::append_json_double(out, c.v);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, SinkGetsSameBytesInPieces) {
    std::string streamed;
    int pieces = 0;
    JsonWriter s([&](std::string_view b) { streamed.append(b); ++pieces; }, 16);
    JsonWriter b;
    for (JsonWriter* w : {&s, &b}) {
        w->begin_array();
        for (int i = 0; i < 50; ++i) w->string("some text " + std::to_string(i));
        w->end_array();
        w->raw_bytes("\n");
    }
    // Bytes the writer still holds reach the sink only now, so the comparison has to come after
    // this call.
    s.flush();
    EXPECT_EQ(streamed, b.str());
    // The text is 742 bytes long, and more than ten pieces show that it was passed on along the
    // way, not gathered and handed over at the end.
    EXPECT_GT(pieces, 10);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(tallow::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tallow::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    tallow::Sha256 h;
    h.update("a");
    // peek gives the digest so far without ending the hash: the update after it carries on from
    // "a" to "abc".
    EXPECT_EQ(tallow::to_hex(h.peek()), tallow::sha256_hex("a"));
    h.update("bc");
    EXPECT_EQ(tallow::to_hex(h.finish()), tallow::sha256_hex("abc"));
    // finish also resets the hasher, so a second call gives the digest of no input.
    EXPECT_EQ(tallow::to_hex(h.finish()), tallow::sha256_hex(""));
}

}  // namespace
