/*
 * Pins the JSON form of transcript records byte for byte, both as written and as accepted by the
 * readers. JSON text goes through parse() to a simdjson element, a read_ function turns that into
 * a record or an error text, and to_json() writes the record back for comparison. Tables of cases
 * run through expect_reads(), while single records are built by hand and compared with literal
 * text. The last two tests cover the shorter lean form, which depends on the transcript's path and
 * on the message before. Tests share no state, but a change to field order, omission rules or
 * error wording has to be matched in the literals here.
 */
#include "agents/model/transcript_json.hpp"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace {

using namespace tallow;

// The element returned points into the parser's own document, so the parser must outlive it, and
// the element must be read before the same parser parses again. Malformed JSON makes value()
// throw, so the inputs in these tests must be well-formed JSON even where the reader is expected
// to reject them.
simdjson::dom::element parse(simdjson::dom::parser& p, const std::string& json) {
    return p.parse(json).value();
}

// One row of a reader table. Successes and failures share the result column, so a read that
// succeeds where an error is expected, or the other way round, shows up as a plain text mismatch.
struct Case {
    const char* in;
    const char* result;  // the record written back, or the error text
};

// Reads every case's input and compares the record written back (or the error).
template <typename Read, std::size_t N>
void expect_reads(Read read, const Case (&cases)[N]) {
    // One parser serves all the rows. This works because each element is read within the statement
    // that parses it, before the next row replaces the document.
    simdjson::dom::parser p;
    for (const auto& c : cases) {
        // The temporary string made from c.in lives until the end of this statement, which covers
        // both the parse and the read.
        auto r = read(parse(p, c.in));
        EXPECT_EQ(r ? to_json(*r) : r.error(), c.result) << c.in;
    }
}

// The smallest written block. It shows two treatments of absent values: fields such as text,
// filePath and diff are written as null, while others, such as exitCode, isDir and childThreadIds,
// are left out altogether. Rows that expect this text also show that null, an absent field and an
// unknown field read alike.
constexpr const char* kBareBlock =
    R"({"blockId":"","kind":"text","text":null,"toolName":null,"toolInput":null,"toolId":null,)"
    R"("isError":false,"filePath":null,"diff":null,"imageSrc":null})";

TEST(TranscriptJson, WorkedExamples) {
    EXPECT_EQ(to_json(new_block("text", "hi")),
              R"({"blockId":"","kind":"text","text":"hi","toolName":null,"toolInput":null,"toolId":null,)"
              R"("isError":false,"filePath":null,"diff":null,"imageSrc":null})");
    // Empty text is a present value, so it must come out as "" and not as null.
    EXPECT_NE(to_json(new_block("text", "")).find(R"("kind":"text","text":"","toolName")"), std::string::npos);
    Msg m;
    m.role = "user";
    EXPECT_EQ(to_json(m), R"({"msgId":"","uuid":null,"role":"user","timestamp":null,"model":null,"sidechain":false,"blocks":[]})");
}

// Sets every optional part of a message and a block, so that the one long literal fixes the place
// of each field. A new field needs both a value here and its place in the literal; otherwise its
// order and its reading back go unchecked.
TEST(TranscriptJson, EveryFieldInOrder) {
    Block b;
    b.blockId = "B1";
    b.kind = "tool_result";
    b.text = "out\n\t\"\x01 é€/";
    b.toolName = "Edit";
    b.toolInput = "{}";
    b.toolId = "t1";
    b.rare().codeModeParentId = "p";
    b.rare().exitCode = -1;
    b.rare().mcpService = "svc";
    b.rare().mcpApp = "app";
    // The initialisers follow the written order: toolName, callId, index, question, answer,
    // linked.
    b.rare().questionReply = QuestionReply{"ask", "c1", 2, "q?", "a", true};
    b.thinkingUnavailable = true;
    b.rare().agentAuthor = "au";
    b.rare().agentActivity = "started";
    b.rare().childThreadIds = {"th1"};
    b.isError = true;
    b.rare().filePath = "/f";
    b.rare().fileChangeType = "update";
    // A false that was set must still be written, unlike an isDir that was never set, which is
    // left out as in kBareBlock.
    b.isDir = false;
    b.rare().diff = std::vector<DiffHunk>{{3, 4, {{"ctx", 3, 4, "a"}, {"del", 4, std::nullopt, "b"}, {"add", std::nullopt, 5, "c"}}}};
    b.rare().imageSrc = "data:x";
    b.imageUnavailable = true;
    b.rare().inlinePlaceholder = "[Image #1]";
    b.rare().piTodoSummary = PiTodoSummary{1, 2, {{"s", "done"}}};
    Msg m;
    m.msgId = "id";
    m.uuid = "u";
    m.role = "assistant";
    m.timestamp = "2025-01-01T00:00:00Z";
    m.model = "mod";
    // An empty turnId counts as present and is written as "", while the turnId missing from the
    // locator below leaves no key behind.
    m.turnId = "";
    m.parentUuid = "pu";
    m.phase = "final";
    // The ordinal is signed, and -1 has to survive the round trip.
    m.sourceLocator = CodexProjectionLocator{"/p", "th", std::nullopt, "it", -1};
    m.sidechain = true;
    m.blocks = {b};
    m.metaKind = "meta";
    const std::string want =
        R"({"msgId":"id","uuid":"u","role":"assistant","timestamp":"2025-01-01T00:00:00Z","model":"mod",)"
        R"("turnId":"","parentUuid":"pu","phase":"final",)"
        R"("sourceLocator":{"kind":"codexProjection","path":"/p","threadId":"th","itemId":"it","ordinal":-1},)"
        R"("sidechain":true,"blocks":[{"blockId":"B1","kind":"tool_result","text":"out\n\t\"\u0001 é€/",)"
        R"("toolName":"Edit","toolInput":"{}","toolId":"t1","codeModeParentId":"p","exitCode":-1,)"
        R"("mcpService":"svc","mcpApp":"app",)"
        R"("questionReply":{"toolName":"ask","callId":"c1","index":2,"question":"q?","answer":"a","linked":true},)"
        R"("thinkingUnavailable":true,"agentAuthor":"au","agentActivity":"started","childThreadIds":["th1"],)"
        R"("isError":true,"filePath":"/f","fileChangeType":"update","isDir":false,)"
        R"("diff":[{"oldStart":3,"newStart":4,"lines":[{"kind":"ctx","oldNo":3,"newNo":4,"text":"a"},)"
        R"({"kind":"del","oldNo":4,"newNo":null,"text":"b"},{"kind":"add","oldNo":null,"newNo":5,"text":"c"}]}],)"
        R"("imageSrc":"data:x","imageUnavailable":true,"inlinePlaceholder":"[Image #1]",)"
        R"("piTodoSummary":{"completed":1,"total":2,"tasks":[{"subject":"s","status":"done"}]}}],"metaKind":"meta"})";
    EXPECT_EQ(to_json(m), want);

    // Reading the written form gives the same record back.
    simdjson::dom::parser p;
    auto back = read_msg(parse(p, want));
    // The check must come before the dereference below. The error text after it is evaluated only
    // when the read failed, so error() is not called on a good result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

// Two values that are easy to mistake for absent ones: an empty diff is written as [] and not
// null, and exit code 0 is written at all. The search text also spans the neighbouring keys, which
// fixes exitCode between toolId and isError.
TEST(TranscriptJson, EmptyDiffIsEmptyArrayAndExitCodeAfterToolId) {
    Block b = new_block("tool_result", "x");
    b.rare().diff = std::vector<DiffHunk>{};
    b.rare().exitCode = 0;
    const std::string s = to_json(b);
    EXPECT_NE(s.find(R"("toolId":null,"exitCode":0,"isError":false)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("diff":[])"), std::string::npos) << s;
}

TEST(TranscriptJson, Locators) {
    EXPECT_EQ(to_json(TranscriptLocator{JsonlLocator{"/a.jsonl", 1}}), R"({"kind":"jsonl","path":"/a.jsonl","line":1})");
    // 18446744073709551615 is 2^64 - 1, the largest line number, so it would be mangled by any
    // step through a signed integer or a double.
    EXPECT_EQ(to_json(TranscriptLocator{ZstdJsonlLocator{"/a.zst", 18446744073709551615ull}}),
              R"({"kind":"zstdJsonl","path":"/a.zst","line":18446744073709551615})");
    EXPECT_EQ(to_json(TranscriptLocator{CodexProjectionLocator{"p", "t", "u", "i", 7}}),
              R"({"kind":"codexProjection","path":"p","threadId":"t","turnId":"u","itemId":"i","ordinal":7})");

    // The kind may stand anywhere in the object, and unknown keys are skipped. Variant names match
    // exactly, including case. A number of the wrong sort, such as 1.5, is an invalid type, while
    // an integer outside the range is an invalid value: line is unsigned and rejects -1, and
    // ordinal takes -9223372036854775808 but not 9223372036854775808, one past the signed maximum.
    const Case cases[] = {
        {R"({"path":"p","kind":"jsonl","line":3,"extra":[1]})", R"({"kind":"jsonl","path":"p","line":3})"},
        {R"({"kind":"codexProjection","path":"p","threadId":"t","turnId":null,"itemId":"i","ordinal":-1})",
         R"({"kind":"codexProjection","path":"p","threadId":"t","itemId":"i","ordinal":-1})"},
        {R"({"kind":"codexProjection","path":"p","threadId":"t","itemId":"i","ordinal":-9223372036854775808})",
         R"({"kind":"codexProjection","path":"p","threadId":"t","itemId":"i","ordinal":-9223372036854775808})"},
        {R"({"kind":"json","path":"p","line":1})",
         "unknown variant `json`, expected one of `jsonl`, `zstdJsonl`, `codexProjection`"},
        {R"({"kind":"zstdJson","path":"p","line":1})",
         "unknown variant `zstdJson`, expected one of `jsonl`, `zstdJsonl`, `codexProjection`"},
        {R"({"kind":"JSONL","path":"p","line":1})",
         "unknown variant `JSONL`, expected one of `jsonl`, `zstdJsonl`, `codexProjection`"},
        {R"({"path":"p","line":1})", "missing field `kind`"},
        {R"({"kind":"jsonl","path":"p"})", "missing field `line`"},
        {R"({"kind":"jsonl","kind":"jsonl","path":"p","line":1})", "duplicate field `kind`"},
        {R"({"kind":"jsonl","path":"p","path":"q","line":1})", "duplicate field `path`"},
        {R"({"kind":"jsonl","path":"p","line":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"jsonl","path":"p","line":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"jsonl","path":"p","line":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"kind":"codexProjection","path":"p","threadId":"t","itemId":"i","ordinal":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"jsonl","path":5,"line":1})", "invalid type: integer `5`, expected a string"},
        {R"("jsonl")", "invalid type: string \"jsonl\", expected internally tagged enum TranscriptLocator"},
    };
    expect_reads([](auto v) { return read_transcript_locator(v); }, cases);
}

TEST(TranscriptJson, ReaderRules) {
    // Null is accepted for fields that may be absent, but not for blockId, isError or
    // childThreadIds, which may be left out yet not be null. A record may also be an array of its
    // 24 fields in written order. The length in the error is then the index of the first missing
    // element without a default: 14 elements end before childThreadIds (14) and isError (15),
    // which have defaults, so filePath (16) gives "invalid length 16". With 17 elements
    // fileChangeType is missing, hence 17, and 25 are too many.
    const Case cases[] = {
        {R"({"kind":"text"})", kBareBlock},
        {R"({"kind":"text","extra":{"kind":1}})", kBareBlock},
        {R"({"text":"x"})", "missing field `kind`"},
        {R"({"kind":"text","kind":"text"})", "duplicate field `kind`"},
        {R"({"kind":"text","isError":null})", "invalid type: null, expected a boolean"},
        {R"({"kind":"text","childThreadIds":null})", "invalid type: null, expected a sequence"},
        {R"({"kind":"text","blockId":null})", "invalid type: null, expected a string"},
        {R"({"kind":"text","text":7})", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"text","isDir":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"kind":"text","text":null,"toolName":null})", kBareBlock},
        {R"({"kind":"text","diff":[{"oldStart":1,"newStart":1,"lines":[{"kind":"add","oldNo":-1,"text":""}]}]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"text","diff":[{"oldStart":4294967296,"newStart":1,"lines":[]}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"text","diff":[{"oldStart":1,"lines":[]}]})", "missing field `newStart`"},
        {R"({"kind":"text","questionReply":{"toolName":"t","callId":"c","index":1.5,"question":"q","answer":"a","linked":true}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"text","questionReply":{"toolName":"t"}})", "missing field `callId`"},
        {R"({"kind":"text","questionReply":true})", "invalid type: boolean `true`, expected struct QuestionReply"},
        {R"({"kind":"text","piTodoSummary":{"completed":0,"total":0,"tasks":[{"subject":"s"}]}})",
         "missing field `status`"},
        {R"({"kind":"text","diff":{}})", "invalid type: map, expected a sequence"},
        {R"({"kind":"text","exitCode":[]})", "invalid type: sequence, expected i64"},
        {R"(["","text"])", "invalid length 2, expected struct Block with 24 elements"},
        {R"(["","text",null,null,null,null,null,null,null,null,null,null,null,null,[],false,null,null,null,null,null,null,null,null,null])",
         "invalid length 25, expected fewer elements in array"},
        {R"(["","text",null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 16, expected struct Block with 24 elements"},
        {R"(["","text",null,null,null,null,null,null,null,null,null,null,null,null,[],false,null])",
         "invalid length 17, expected struct Block with 24 elements"},
        {R"(["",7])", "invalid type: integer `7`, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct Block"},
        {R"(null)", "invalid type: null, expected struct Block"},
    };
    expect_reads([](auto v) { return read_block(v); }, cases);
}

TEST(TranscriptJson, RareFieldsLeftEmptyMatchNoneHeld) {
    // Making room for the rare fields, or emptying them again, leaves a block
    // equal to one that never had them; a record read back with them null
    // holds none.
    const Block plain = new_block("text", "x");
    Block roomy = plain;
    // Called only for its side effect of making room for the rare fields; nothing is set in them.
    roomy.rare();
    EXPECT_EQ(roomy, plain);
    roomy.rare().filePath = "p";
    roomy.rare().childThreadIds.push_back("c");
    EXPECT_NE(roomy, plain);
    // The fields are emptied but the room stays, so equality has to go by the values held and not
    // by whether the room exists.
    roomy.rare().filePath.reset();
    roomy.rare().childThreadIds.clear();
    EXPECT_EQ(roomy, plain);
    EXPECT_EQ(to_json(roomy), to_json(plain));

    simdjson::dom::parser p;
    auto read = read_block(parse(p, R"({"kind":"text","text":"x","filePath":null,"childThreadIds":[],"diff":null})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, plain);
    // Comparing addresses, not values, shows that the accessor of a block without rare fields
    // returns one shared empty value. An address shared by two separate blocks cannot lie inside
    // either. The temporary Block lives until the end of the statement, so its reference is still
    // valid here.
    EXPECT_EQ(&read->filePath(), &Block().filePath());  // no rare part of its own
}

TEST(TranscriptJson, MessageAndDiffLineReading) {
    // Only role and blocks are required in an object, and errors from nested blocks and locators
    // come up unchanged. The array form is stricter: msgId (0) and sidechain (9) have defaults,
    // but uuid (1) does not, so [] reports length 1, and nine elements report 10, the index of
    // blocks. The last array row leaves its optional fields null and reads as if they were absent.
    const Case cases[] = {
        {R"({"role":"user","blocks":[]})",
         R"({"msgId":"","uuid":null,"role":"user","timestamp":null,"model":null,"sidechain":false,"blocks":[]})"},
        {R"({"blocks":[]})", "missing field `role`"},
        {R"({"role":"user"})", "missing field `blocks`"},
        {R"({"role":"user","blocks":[],"msgId":null})", "invalid type: null, expected a string"},
        {R"({"role":"user","blocks":[],"sidechain":null})", "invalid type: null, expected a boolean"},
        {R"({"role":"user","blocks":[{"text":"x"}]})", "missing field `kind`"},
        {R"({"role":"user","blocks":[],"sourceLocator":null,"turnId":""})",
         R"({"msgId":"","uuid":null,"role":"user","timestamp":null,"model":null,"turnId":"","sidechain":false,"blocks":[]})"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"jsonl","path":"p"}})", "missing field `line`"},
        {R"([])", "invalid length 1, expected struct Msg with 12 elements"},
        {R"(["m",null,"user",null,null,null,null,null,null])", "invalid length 10, expected struct Msg with 12 elements"},
        {R"(["m",null,"user",null,null,null,null,null,null,true,[],null])",
         R"({"msgId":"m","uuid":null,"role":"user","timestamp":null,"model":null,"sidechain":true,"blocks":[]})"},
        {R"(5)", "invalid type: integer `5`, expected struct Msg"},
    };
    expect_reads([](auto v) { return read_msg(v); }, cases);

    simdjson::dom::parser p;

    // Both line numbers may be left out of an object, yet they are written back as null. The array
    // form does not allow that: with only the kind given, the missing oldNo at index 1 is an error
    // of length 1.
    auto line = read_diff_line(parse(p, R"({"kind":"ctx","text":"t"})"));
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->oldNo);
    EXPECT_FALSE(line->newNo);
    EXPECT_EQ(to_json(*line), R"({"kind":"ctx","oldNo":null,"newNo":null,"text":"t"})");
    EXPECT_EQ(read_diff_line(parse(p, R"(["ctx"])")).error(), "invalid length 1, expected struct DiffLine with 4 elements");

    auto list = read_msg_list(parse(p, R"([{"role":"user","blocks":[]},{"role":"assistant","blocks":[]}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // An empty object is not taken for an empty list.
    EXPECT_EQ(read_msg_list(parse(p, R"({})")).error(), "invalid type: map, expected a sequence");
}

TEST(TranscriptJson, MessageIdsKeepTheirTextWhetherHeldAsDigestOrText) {
    // A lower-case hex text of 64 characters is held as its digest; every
    // other text as it is. Each reads, writes, measures and compares as its text.
    const std::string hex = "007ef6c8650e25f5234742d7aea138e2f3c74a3403b3cfeaefbb46b5ead564c3";
    // These are near misses of the digest form. The upper-case text names the same bytes and the
    // wrong one has the right length with one letter that is not a hex digit; together with the 63
    // and 65 character texts below, they must be kept as plain text.
    std::string upper = hex, wrong = hex;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    wrong.back() = 'g';
    const std::string texts[] = {"", "m1", hex, upper, wrong, hex.substr(1), hex + "0"};
    simdjson::dom::parser p;
    for (const std::string& text : texts) {
        // The text is pasted in without escaping, which works only while the texts in the list
        // contain no quotes, backslashes or control characters.
        const std::string json = R"({"msgId":")" + text + R"(","role":"user","blocks":[]})";
        auto m = read_msg(parse(p, json));
        ASSERT_TRUE(m) << text;
        EXPECT_TRUE(to_json(*m).starts_with(R"({"msgId":")" + text + R"(",)")) << text;
        EXPECT_EQ(m->msgId, text);
        EXPECT_EQ(m->msgId.str(), text);
        EXPECT_EQ(m->msgId.size(), text.size());
        EXPECT_EQ(m->msgId.empty(), text.empty());
        EXPECT_EQ(m->msgId, MessageId(text));
        // Adding a character to the hex text gives 65 characters, so this row also compares an id
        // held as a digest with one held as text.
        EXPECT_NE(m->msgId, MessageId(text + "x"));
    }
    EXPECT_EQ(MessageId(*from_hex(hex)), MessageId(hex));
    // The same 32 bytes spelled in upper case are a different id. Folding case when an id is made
    // would change the text written back.
    EXPECT_NE(MessageId(*from_hex(hex)), MessageId(upper));
}

// Kinds, roles and block ids are read and written back as the texts they
// are, known words or not.
TEST(TranscriptJson, KindsRolesAndBlockIdsKeepAnyText) {
    const std::string texts[] = {"", "text", "user", "B7", "B65", "Tool_Use", "kind-of-my-own-longer-than-that"};
    simdjson::dom::parser p;
    for (const std::string& t : texts) {
        // The input spells out the keys in written order, with nulls where the writer puts them,
        // so the output can be compared with the input itself. The same text serves as role, kind
        // and blockId, which shows that none of them is limited to the words known for it.
        const std::string block = R"({"blockId":")" + t + R"(","kind":")" + t + R"(","text":null)";
        const std::string json = R"({"msgId":"","uuid":null,"role":")" + t + R"(","timestamp":null,"model":null,)" +
                                 R"("sidechain":false,"blocks":[)" + block + R"(,"toolName":null,"toolInput":null,)" +
                                 R"("toolId":null,"isError":false,"filePath":null,"diff":null,"imageSrc":null}]})";
        auto m = read_msg(parse(p, json));
        ASSERT_TRUE(m) << t;
        EXPECT_EQ(to_json(*m), json);
        EXPECT_EQ(m->role, t);
        EXPECT_EQ(m->blocks[0].kind, t);
        EXPECT_EQ(m->blocks[0].blockId, t);
        EXPECT_EQ(*read_msg(parse(p, to_json(*m))), *m);
    }
}

// A message's uuid and time and a block's tool id are written and read back
// as they were, at every length: inline, at the inline limit, just past it
// (held on the heap), long and escaped, empty, and null.
TEST(TranscriptJson, InlineTextFieldsKeepTheirTextAtEveryLength) {
    // The two lengths around the limit are taken from kInline, so they still straddle it if the
    // limit is changed. The last text adds a quote, a backslash, a newline and a control
    // character, so its escaped form is longer than the text held.
    const std::string texts[] = {"",
                                 "2026-02-23T11:54:58.915Z",
                                 std::string(InlineText::kInline, 'u'),
                                 std::string(InlineText::kInline + 1, 'v'),
                                 "toolu_" + std::string(200, 'w') + "\"\\\n\u0001 é"};
    simdjson::dom::parser p;
    for (const std::string& text : texts) {
        Msg m;
        m.uuid = text;
        m.role = "assistant";
        m.timestamp = text;
        m.blocks = {new_block("tool_use", "")};
        m.blocks[0].toolId = text;
        const std::string json = to_json(m);
        auto back = read_msg(parse(p, json));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m) << text;
        EXPECT_EQ(*back->blocks[0].toolId, text);
        EXPECT_EQ(to_json(*back), json);
    }
    auto none = read_msg(parse(p, R"({"uuid":null,"role":"user","timestamp":null,"blocks":[{"kind":"x","toolId":null}]})"));
    ASSERT_TRUE(none);
    // Null must give no value at all, which is different from the empty text in the list above.
    EXPECT_FALSE(none->uuid || none->timestamp || none->blocks[0].toolId);
    EXPECT_EQ(read_msg(parse(p, R"({"role":"user","timestamp":7,"blocks":[]})")).error(),
              "invalid type: integer `7`, expected a string");
}

// The two optional fields are absent from the first output and present in the second. A count of 0
// is written once it is set, and messages is written even when empty.
TEST(TranscriptJson, SessionTranscriptReply) {
    SessionTranscript t;
    t.agent = "claude";
    t.path = "/s.jsonl";
    EXPECT_EQ(to_json(t), R"({"schemaVersion":1,"agent":"claude","path":"/s.jsonl","messages":[]})");
    // The braces zero all the elements first. Setting the first and last then makes the array's
    // order and full length visible: 255, thirty zeros and 7, written as decimal numbers and not
    // as hex.
    WatchDigest d{};
    d[0] = 255;
    d[31] = 7;
    t.watchDigest = d;
    t.matchedMessageCount = 0;
    EXPECT_EQ(to_json(t),
              R"({"schemaVersion":1,"agent":"claude","path":"/s.jsonl","messages":[],"watchDigest":[255,)"
              R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],"matchedMessageCount":0})");
}

// The lean form of a read_session reply leaves out what the interface fills in
// again: empty values of the fields most messages repeat, and a line
// locator's path when it is the transcript's own.
TEST(TranscriptJson, LeanReplyFormLeavesOutOnlyWhatTheInterfaceFillsIn) {
    // Both forms written at once give the same bytes as each written alone.
    auto lean = [](const Msg& m, std::string_view path) {
        // The lambda returns a string, so only EXPECT macros fit in it: ASSERT macros leave with a
        // bare return, which does not compile here.
        JsonWriter w;
        write_lean_json(w, m, path, nullptr);
        JsonWriter whole;
        whole.raw("[");  // text before the message, as in a batch of them
        // Text already in the output must stay untouched, which shows that the lean form is
        // appended and that positions are not counted from the start of the string.
        std::string both = "x";
        BothForms room;
        // A leftover entry stands in for what an earlier message would leave behind. The output
        // must not depend on it, so the room can be reused from call to call.
        room.cuts = {{0, 1}};
        write_json_and_lean(whole, both, m, path, nullptr, room);
        EXPECT_EQ(whole.str(), "[" + to_json(m));
        EXPECT_EQ(both, "x" + w.str());
        // Again with what the first message left, as the next of a transcript.
        const size_t before = whole.str().size(), leanBefore = both.size();
        // The previous message is still null, so the second pass must repeat the first one's text
        // exactly. Any difference comes from the reused room or from the longer output before it.
        write_json_and_lean(whole, both, m, path, nullptr, room);
        EXPECT_EQ(whole.str().substr(before), to_json(m));
        EXPECT_EQ(both.substr(leanBefore), w.str());
        return w.take();
    };
    Msg bare;
    bare.msgId = "id";
    bare.role = "user";
    bare.sourceLocator = JsonlLocator{"/s.jsonl", 4};
    Block call;
    // The blockId stays empty and is still written in the lean form, because what may be left out
    // is the id expected from the block's position, B1 for the first block, and not an empty one.
    call.kind = "tool_use";
    bare.blocks = {call};
    EXPECT_EQ(lean(bare, "/s.jsonl"),
              R"({"msgId":"id","role":"user","sourceLocator":{"kind":"jsonl","line":4},)"
              R"("blocks":[{"blockId":"","kind":"tool_use"}]})");

    // A value that is present stays, even when empty or false-looking; a path
    // other than the transcript's, and every other locator, stay whole.
    Msg full = bare;
    // Each field that the lean form would drop when empty gets a value here, so the locator is the
    // only place where the lean and the whole form can differ.
    full.uuid = "";
    full.timestamp = "t";
    full.model = "m";
    full.sidechain = true;
    full.blocks[0].text = "";
    full.blocks[0].toolName = "Bash";
    full.blocks[0].toolInput = "{}";
    full.blocks[0].toolId = "c1";
    full.blocks[0].isError = true;
    full.blocks[0].rare().filePath = "/f";
    full.blocks[0].rare().diff = std::vector<DiffHunk>{};
    full.blocks[0].rare().imageSrc = "data:x";
    const struct {
        TranscriptLocator locator;
        const char* written;
    } locators[] = {
        {JsonlLocator{"/other.jsonl", 2}, R"({"kind":"jsonl","path":"/other.jsonl","line":2})"},
        {ZstdJsonlLocator{"/s.jsonl", 3}, R"({"kind":"zstdJsonl","line":3})"},
        {ZstdJsonlLocator{"/s.jsonl.zst", 3}, R"({"kind":"zstdJsonl","path":"/s.jsonl.zst","line":3})"},
        {CodexProjectionLocator{"/s.jsonl", "th", std::nullopt, "it", 1},
         R"({"kind":"codexProjection","path":"/s.jsonl","threadId":"th","itemId":"it","ordinal":1})"},
    };
    // The expected text is the whole form with only the locator's value replaced. Cutting at
    // "sidechain" works because that key directly follows sourceLocator, and it is present in the
    // lean form because sidechain is true.
    for (const auto& c : locators) {
        full.sourceLocator = c.locator;
        const std::string whole = to_json(full);
        const std::string want = whole.substr(0, whole.find(R"("sourceLocator":)")) + R"("sourceLocator":)" +
                                 c.written + whole.substr(whole.find(R"(,"sidechain")"));
        EXPECT_EQ(lean(full, "/s.jsonl"), want) << c.written;
    }
}

// The lean form also leaves out what a message repeats of the one before it,
// and writes null where that one has a turnId or line locator and this one
// none; both ways of writing it give the same bytes.
TEST(TranscriptJson, LeanFormLeavesOutWhatTheMessageBeforeTells) {
    // Takes the message before as a pointer, null for the first of a transcript, and checks that
    // the two ways of writing agree before it returns the lean text.
    auto lean = [](const Msg& m, const Msg* before) {
        JsonWriter w;
        write_lean_json(w, m, "/s.jsonl", before);
        JsonWriter whole;
        std::string both;
        BothForms room;
        write_json_and_lean(whole, both, m, "/s.jsonl", before, room);
        EXPECT_EQ(whole.str(), to_json(m));
        EXPECT_EQ(both, w.str());
        return w.take();
    };
    Msg first;
    first.msgId = "a";
    first.role = "assistant";
    first.model = "gpt";
    first.turnId = SharedText("t1");
    first.sourceLocator = JsonlLocator{"/s.jsonl", 4};
    Block text;
    text.blockId = "B1";
    text.kind = "text";
    text.text = "hi";
    first.blocks = {text};
    EXPECT_EQ(lean(first, nullptr),
              R"({"msgId":"a","role":"assistant","model":"gpt","turnId":"t1","sourceLocator":{"kind":"jsonl","line":4},)"
              R"("blocks":[{"kind":"text","text":"hi"}]})");

    // Each change is applied to a message that continues the first one perfectly, so the written
    // text shows the cost of that one difference. A model carries over only while the role stays
    // the same: with the same role a missing model needs an explicit null, whereas with another
    // role a missing model is simply left out and an equal one is written again.
    const struct {
        const char* name;
        std::function<void(Msg&)> change;
        const char* written;
    } cases[] = {
        {"the same turn, role and model, the next line", [](Msg&) {}, R"({"msgId":"b","blocks":[{"kind":"text","text":"hi"}]})"},
        {"another role: its model is none unless written", [](Msg& m) { m.role = "user"; m.model = std::nullopt; },
         R"({"msgId":"b","role":"user","blocks":[{"kind":"text","text":"hi"}]})"},
        {"another role with the same model", [](Msg& m) { m.role = "user"; },
         R"({"msgId":"b","role":"user","model":"gpt","blocks":[{"kind":"text","text":"hi"}]})"},
        {"no model where the one before has one", [](Msg& m) { m.model = std::nullopt; },
         R"({"msgId":"b","model":null,"blocks":[{"kind":"text","text":"hi"}]})"},
        {"a change of turn", [](Msg& m) { m.turnId = SharedText("t2"); },
         R"({"msgId":"b","turnId":"t2","blocks":[{"kind":"text","text":"hi"}]})"},
        {"no turn", [](Msg& m) { m.turnId.reset(); },
         R"({"msgId":"b","turnId":null,"blocks":[{"kind":"text","text":"hi"}]})"},
        {"a line further on", [](Msg& m) { m.sourceLocator = JsonlLocator{"/s.jsonl", 6}; },
         R"({"msgId":"b","sourceLocator":{"kind":"jsonl","line":6},"blocks":[{"kind":"text","text":"hi"}]})"},
        {"the same line", [](Msg& m) { m.sourceLocator = JsonlLocator{"/s.jsonl", 4}; },
         R"({"msgId":"b","sourceLocator":{"kind":"jsonl","line":4},"blocks":[{"kind":"text","text":"hi"}]})"},
        {"the next line of another file", [](Msg& m) { m.sourceLocator = JsonlLocator{"/o.jsonl", 5}; },
         R"({"msgId":"b","sourceLocator":{"kind":"jsonl","path":"/o.jsonl","line":5},"blocks":[{"kind":"text","text":"hi"}]})"},
        {"the next line, compressed", [](Msg& m) { m.sourceLocator = ZstdJsonlLocator{"/s.jsonl", 5}; },
         R"({"msgId":"b","sourceLocator":{"kind":"zstdJsonl","line":5},"blocks":[{"kind":"text","text":"hi"}]})"},
        {"no locator", [](Msg& m) { m.sourceLocator.reset(); },
         R"({"msgId":"b","sourceLocator":null,"blocks":[{"kind":"text","text":"hi"}]})"},
        {"a sidechain", [](Msg& m) { m.sidechain = true; },
         R"({"msgId":"b","sidechain":true,"blocks":[{"kind":"text","text":"hi"}]})"},
        {"blocks numbered otherwise", [](Msg& m) {
             // The copy is made before the ids change, so both blocks end up as B2. By position
             // the first should be B1, so its id is written; the second is expected to be B2, so
             // its id is left out.
             m.blocks.push_back(m.blocks[0]);
             m.blocks[0].blockId = "B2";
             m.blocks[1].blockId = "B2";
         },
         R"({"msgId":"b","blocks":[{"blockId":"B2","kind":"text","text":"hi"},{"kind":"text","text":"hi"}]})"},
    };
    for (const auto& c : cases) {
        Msg next = first;
        next.msgId = "b";
        next.sourceLocator = JsonlLocator{"/s.jsonl", 5};
        c.change(next);
        EXPECT_EQ(lean(next, &first), c.written) << c.name;
    }

    // What the message before does not have, or has otherwise, is written.
    Msg bare;
    bare.msgId = "a";
    bare.role = "user";
    // A locator of this kind has no line to count on from, so a line locator after it is written
    // in full, even though the path is the transcript's own.
    bare.sourceLocator = CodexProjectionLocator{"/s.jsonl", "th", std::nullopt, "it", 1};
    Msg after = first;
    after.msgId = "b";
    after.role = "user";
    EXPECT_EQ(lean(after, &bare),
              R"({"msgId":"b","model":"gpt","turnId":"t1","sourceLocator":{"kind":"jsonl","line":4},)"
              R"("blocks":[{"kind":"text","text":"hi"}]})");
    // With neither a turnId nor a line locator in the message before, nothing would carry over, so
    // their absence needs no null and both keys are left out.
    after.sourceLocator.reset();
    after.turnId.reset();
    EXPECT_EQ(lean(after, &bare), R"({"msgId":"b","model":"gpt","blocks":[{"kind":"text","text":"hi"}]})");
}

}  // namespace
