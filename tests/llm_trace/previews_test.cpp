// Section texts and previews: cuts on character boundaries, the marker, sorted
// pretty JSON, and the joins of message texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_trace/json_docs.hpp"
#include "llm_trace/previews.hpp"

namespace {

using tallow::kPreviewMarker;

// Elements handed out by parse and str refer to memory held by docs_, so they stay usable until
// the test's fixture is destroyed.
class Previews : public testing::Test {
protected:
    simdjson::dom::element parse(const std::string& json) { return docs_.parse(json); }
    simdjson::dom::element str(const std::string& text) {
        std::string json = "\"" + text + "\"";  // callers pass text needing no escapes
        return parse(json);
    }
    tmtrace::JsonDocs docs_;
};

TEST_F(Previews, TruncatePreviewCutsAt8192Bytes) {
    const std::string three = "\xE5\x8A\xA0";  // one three-byte character
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {std::string(8192, 'a'), std::string(8192, 'a')},
        {std::string(8193, 'a'), std::string(8192, 'a') + std::string(kPreviewMarker)},
        // bytes 8191..8193 (from 1) are one character: 8190 bytes, U+FFFD, marker
        {std::string(8190, 'a') + three + "b", std::string(8190, 'a') + "\xEF\xBF\xBD" + std::string(kPreviewMarker)},
    };
    // The size is printed on failure instead of the text, which runs to thousands of bytes.
    for (const Case& c : cases) EXPECT_EQ(tallow::truncate_preview(str(c.text)), c.want) << c.text.size();

    // A value whose pretty JSON is 9000 bytes: its first 8192 bytes and the marker.
    std::string big = "[\"" + std::string(8994, 'z') + "\"]";  // pretty: [\n  "…"\n]
    // The opening bracket, newline, two spaces and quote take 5 bytes and the closing quote,
    // newline and bracket 3, so the total is 5 + 8994 + 3 = 9002. The cut at 8192 therefore falls
    // among the z's and drops the closing quote and bracket.
    const std::string pretty = "[\n  \"" + std::string(8994, 'z') + "\"\n]";
    ASSERT_EQ(pretty.size(), 9002u);
    EXPECT_EQ(tallow::truncate_preview(parse(big)), pretty.substr(0, 8192) + std::string(kPreviewMarker));
    // Keys come out sorted whatever their input order, and an empty array stays on one line.
    EXPECT_EQ(tallow::truncate_preview(parse(R"({"b":1,"a":[]})")), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST_F(Previews, SectionPreviewCutsAt65536Bytes) {
    EXPECT_EQ(tallow::preview_json_text(str(std::string(70000, 'q'))), std::string(65536, 'q') + "…");
    EXPECT_EQ(tallow::preview_json_text(parse(R"({"b":2,"a":1})")), "{\n  \"a\": 1,\n  \"b\": 2\n}");
    // Cut before a character that would cross the limit.
    const std::string text = std::string(65535, 'q') + "\xE5\x8A\xA0";
    // The three-byte character would take bytes 65536 to 65538, so it is dropped whole. The
    // preview then has 65535 bytes before the ellipsis, with no U+FFFD in its place as
    // truncate_preview would put.
    EXPECT_EQ(tallow::preview_json_text(str(text)), std::string(65535, 'q') + "…");
    const std::string nested = "{\"k\":\"" + std::string(70000, 'q') + "\"}";
    const std::string got = tallow::preview_json_text(parse(nested));
    // The pretty text before the first q is 10 bytes long, which leaves 65526 of them within the
    // limit.
    EXPECT_EQ(got, "{\n  \"k\": \"" + std::string(65536 - 10, 'q') + "…");

    tallow::LlmTrace preview, full;
    full.full = true;
    // Short values read the same in both modes: a string without its quotes, another value as its
    // JSON.
    for (const tallow::LlmTrace* t : {&preview, &full}) {
        EXPECT_EQ(tallow::evidence_text(*t, str("s")), "s");
        EXPECT_EQ(tallow::evidence_text(*t, parse("5")), "5");
    }
    EXPECT_EQ(tallow::evidence_text(full, str(std::string(70000, 'q'))).size(), 70000u);
    // Pretty printing adds 5 bytes to the compact form: two newlines, two spaces of indent and one
    // space after the colon.
    EXPECT_EQ(tallow::evidence_text(full, parse(nested)).size(), nested.size() + 5);
}

TEST_F(Previews, CapJoinedText) {
    using V = std::vector<std::string_view>;
    // One text sits exactly at the limit. Two halves cross it, and the joining newline counts:
    // 5000 + 1 + 3191 = 8192.
    const std::string full(8192, 'f'), half(5000, 'h');
    struct Case {
        V texts;
        std::string want;
    } cases[] = {
        {V{"a", "", "b"}, "a\n\nb"},
        {V{full, ""}, full},                                          // only empty texts follow: no marker
        {V{full, "x"}, full + std::string(kPreviewMarker)},           // a further text: the marker
        {V{half, half, "never"}, half + "\n" + std::string(3191, 'h') + std::string(kPreviewMarker)},
    };
    for (const Case& c : cases) EXPECT_EQ(tallow::cap_joined_text(c.texts), c.want);
    // Here too the crossing character vanishes without U+FFFD, unlike in truncate_preview.
    EXPECT_EQ(tallow::cap_text(std::string(8191, 'a') + "\xE5\x8A\xA0"), std::string(8191, 'a') + std::string(kPreviewMarker));
}

TEST_F(Previews, ContentTextAndRole) {
    // Bare strings and text members are joined by a newline, while the blank text member and the
    // number add nothing, not even a separator.
    EXPECT_EQ(tallow::content_text_preview(parse(R"(["one",{"text":"  "},{"text":"two"},3])")), "one\ntwo");
    // Empty bare strings do count as texts, so two of them leave just the newline between them.
    EXPECT_EQ(tallow::content_text_preview(parse(R"(["",""])")), "\n");
    EXPECT_EQ(tallow::content_text_preview(parse(R"("")")), "");
    // No text at all is nullopt, distinct from the empty text that an empty string gives. A lone
    // object is not read as content even when it has a text member.
    for (const char* none : {"[]", "[1,2]", "7", "{\"text\":\"t\"}"})
        EXPECT_EQ(tallow::content_text_preview(parse(none)), std::nullopt) << none;

    // A role is returned untrimmed, but one made of spaces counts as absent.
    EXPECT_EQ(tallow::message_role(parse(R"({"role":" user"})")), " user");
    EXPECT_EQ(tallow::message_role(parse(R"({"role":"  "})")), std::nullopt);
    EXPECT_EQ(tallow::message_role(parse(R"({"role":1})")), std::nullopt);
}

}  // namespace
