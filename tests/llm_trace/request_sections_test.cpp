// Sections of exact request bodies and the summaries of model responses.
#include <gtest/gtest.h>

#include <string>

#include "llm_trace/json_docs.hpp"
#include "llm_trace/request_sections.hpp"

// Records are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using tallow::LlmCall;
using tallow::LlmTrace;

// Each test gets its own docs_, which keeps the parsed bodies alive while their sections are being
// built and compared.
class Sections : public testing::Test {
protected:
    simdjson::dom::element parse(const std::string& json) { return docs_.parse(json); }
    // "kind|label|text" of each section of the call, in its order.
    std::vector<std::string> sections_of(const std::string& body, bool full = false) {
        // A fresh trace for each body means that its evidence comes from this one call.
        LlmTrace trace;
        trace.full = full;
        // The line number is there to be found again: every section must carry the line of the
        // call that it came from, checked below as 4.
        LlmCall call{.id = "c", .line = 4};
        tallow::add_captured_request_sections(trace, call, parse(body));
        std::vector<std::string> out;
        // The call holds indices into trace.evidence, not the sections themselves. Reading them
        // through at() makes a bad index throw instead of reading past the end.
        for (uint64_t at : call.evidence) {
            const tallow::TraceEvidence& e = trace.evidence.at(at);
            EXPECT_EQ(e.line, 4u);
            EXPECT_EQ(e.scope, tallow::TraceScope::Request);
            out.push_back(std::string(tallow::trace_kind_name(e.kind)) + "|" + e.label + "|" + e.text);
        }
        return out;
    }
    tmtrace::JsonDocs docs_;
};

using Lines = std::vector<std::string>;

TEST_F(Sections, RequestBodies) {
    struct Case {
        std::string body;
        Lines want;
    } cases[] = {
        {R"({"tools":[]})", {"tools||[]"}},
        {R"({"tools":[{"function":{"name":"f"}},{"type":"web_search"},{"name":""}]})",
         {"tools|f|{\n  \"function\": {\n    \"name\": \"f\"\n  }\n}", "tools|web_search|{\n  \"type\": \"web_search\"\n}",
          "tools||{\n  \"name\": \"\"\n}"}},
        {R"({"system":[{"type":"text","text":"  <skills_instructions> list"},{"type":"text","text":"Be brief."}]})",
         {"instruction|system|Be brief."}},
        {R"({"instructions":"Follow the rules."})", {"instruction|developer|Follow the rules."}},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":"t1","content":"out"}]}]})",
         {"toolResult|t1|out"}},
        {R"({"input":[{"type":"function_call_output","call_id":"c9","output":{"b":1,"a":2}}]})",
         {"toolResult|c9|{\n  \"a\": 2,\n  \"b\": 1\n}"}},
        {R"({"input":[{"type":"additional_tools","tools":[{"type":"namespace","name":"n","tools":[{"name":"t"}]},{"type":"x"}]}]})",
         {"tools|n.t|{\n  \"name\": \"t\"\n}"}},
        {R"({"input":[{"type":"relevant_memories","name":"mem","content":[{"type":"environment_context","name":"env"}]}]})",
         {"memory|mem|{\n  \"content\": [\n    {\n      \"name\": \"env\",\n      \"type\": \"environment_context\"\n    }\n  ],\n"
          "  \"name\": \"mem\",\n  \"type\": \"relevant_memories\"\n}",
          "environment|env|{\n  \"name\": \"env\",\n  \"type\": \"environment_context\"\n}"}},
    };
    // Whole lists are compared, so order counts and an unexpected section fails as much as an
    // absent one. That is how the cases show what gives no section: the system block opening with
    // the skills tag after its leading spaces, the user's plain "hi", and the nameless entry of
    // type x beside the namespace. A tool's label falls back from its function name to its type,
    // and a tool in a namespace gets both names, as in n.t. The memory item gives its own section
    // first and then one for the environment item nested in it.
    for (const Case& c : cases) EXPECT_EQ(sections_of(c.body), c.want) << c.body;
}

TEST_F(Sections, ToolOutputsArePreviewsInBothModes) {
    const std::string output(70000, 'o');
    // The raw string ends just after the quote that opens the output value, and the last literal
    // closes that quote and the brackets.
    const std::string body = R"({"input":[{"type":"custom_tool_call_output","call_id":"c","output":")" + output + "\"}]}";
    for (bool full : {false, true}) {
        Lines got = sections_of(body, full);
        // This has to stop the test on a wrong count, since got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        // Full mode makes no difference here: the 70000 bytes are cut to 65536 plus the ellipsis
        // both times.
        EXPECT_EQ(got[0], "toolResult|c|" + std::string(65536, 'o') + "…");
    }
    // Other texts are whole in full mode only.
    const std::string long_instructions = R"({"instructions":")" + output + "\"}";
    // The prefix is 22 bytes, so the whole line is 70022 bytes when nothing is cut.
    EXPECT_EQ(sections_of(long_instructions, true)[0].size(), std::string("instruction|developer|").size() + 70000);
    EXPECT_EQ(sections_of(long_instructions, false)[0], "instruction|developer|" + std::string(65536, 'o') + "…");
}

// Flattens the tools to "id:name:arguments;" in their order, so that one string comparison covers
// order, count and content. Arguments are JSON text, which is why a string argument shows up with
// its quotes.
std::string tools_of(const tallow::LlmResponse& r) {
    std::string out;
    for (const auto& t : r.tools) out += t.id + ":" + t.name + ":" + t.arguments + ";";
    return out;
}

// The text is the first non-blank line of the first text part, cut to 160 characters. A blank
// first part gives an empty text, and the later part is not used in its place. Among tools, a
// second use of id "a" is ignored, an empty call_id gives way to id, and the entry without a name
// is left out. A message item counts when its role is assistant, while the same content under user
// gives nothing.
TEST_F(Sections, ResponseSummaries) {
    struct Case {
        std::string content;
        std::optional<std::string> text;
        std::string tools;
    } cases[] = {
        {R"([{"type":"text","text":"\n  first line\r\nsecond"}])", "first line", ""},
        {"[{\"type\":\"text\",\"text\":\"" + std::string(200, 'w') + "\"}]", std::string(160, 'w'), ""},
        {R"([{"type":"text","text":"   "},{"type":"output_text","text":"later"}])", "", ""},
        {R"([{"type":"tool_use","id":"a","name":"run","input":{"b":1,"a":2}},{"type":"tool_use","id":"a","name":"again"},)"
         R"({"type":"function_call","call_id":"","id":"b","name":"f","arguments":"{}"},{"type":"tool_use","id":"c"}])",
         std::nullopt, "a:run:{\"a\":2,\"b\":1};b:f:\"{}\";"},
        {R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"said"},)"
         R"({"type":"function_call","call_id":"k","name":"g","arguments":"x"}]}])",
         "said", "k:g:\"x\";"},
        {R"([{"type":"message","role":"user","content":[{"type":"output_text","text":"said"}]}])", std::nullopt, ""},
        {R"("just text")", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        tallow::LlmResponse r = tallow::response_from_content(parse(c.content));
        // Both sides are optionals, so an empty text and no text are told apart.
        EXPECT_EQ(r.text, c.text) << c.content;
        EXPECT_EQ(tools_of(r), c.tools) << c.content;
    }
    // 160 characters, not bytes.
    const std::string wide = "\xE5\x8A\xA0";
    std::string many;
    for (int i = 0; i < 170; ++i) many += wide;
    // The input is 170 characters of three bytes, 510 bytes in all. Keeping 160 characters leaves
    // 480 bytes, where a limit in bytes would leave at most 160.
    EXPECT_EQ(tallow::response_from_content(parse("[{\"type\":\"text\",\"text\":\"" + many + "\"}]")).text->size(), 480u);

    // The target has no text and already holds a tool with id "a". The merge fills in the text,
    // keeps the target's own name and arguments for "a" against the incoming "y" and "2", and
    // appends the new id "b" after it.
    tallow::LlmResponse target{.text = std::nullopt, .tools = {{"a", "x", "1", std::nullopt}}};
    tallow::merge_response_parts(target, tallow::LlmResponse{.text = "t", .tools = {{"a", "y", "2", {}}, {"b", "z", "3", {}}}});
    EXPECT_EQ(target.text, "t");
    EXPECT_EQ(tools_of(target), "a:x:1;b:z:3;");
}

}  // namespace
