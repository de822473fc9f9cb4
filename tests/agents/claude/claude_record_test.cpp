/*
 * Pins down how one parsed JSON record of a Claude Code transcript becomes a message, and what the
 * helpers beside that conversion answer. Most tests hand a literal line to convert, which parses
 * it and runs the conversion, then look at the message's role, meta kind and blocks. Two tests
 * hold a shorter way against a fuller one: the conversion with bare tools, and the answer that a
 * textless record's place alone gives. The others call the attachment, image token, prompt and
 * first-text helpers directly.
 */
#include <gtest/gtest.h>

#include "agents/claude/claude_record.hpp"
#include "support/test_support.hpp"

using namespace tallow;

namespace {

// The parsed element lives in the parser's buffers and lasts until that parser's next parse, so it
// is converted at once and only the finished message leaves the function. A line that gives no
// message comes back as nullopt.
std::optional<Msg> convert(const std::string& line, bool bare_tools = false) {
    static simdjson::dom::parser parser;
    auto doc = parser.parse(simdjson::padded_string(line));
    EXPECT_FALSE(doc.error()) << line;
    return claude_record_to_msg(doc.value_unsafe(), bare_tools);
}

// Joins the block kinds in order, as in "text,image", so that one comparison checks both the
// number and the order of blocks. A message without blocks gives an empty string.
std::string kinds(const Msg& m) {
    std::string out;
    for (const Block& b : m.blocks) out += (out.empty() ? "" : ",") + b.kind;
    return out;
}

}  // namespace

// Blank text, unknown item types and unknown record types leave nothing to show. The synthetic
// reply is recognised despite the spaces and line feed around its text, and image notes vanish
// here because isMeta is set; two tests below show the same texts kept once the model or that mark
// differs.
TEST(ClaudeRecord, RecordsThatGiveNoMessage) {
    const char* cases[] = {
        R"({"type":"user","message":{"role":"user","content":"   "}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n"},{"type":"mystery"}]}})",
        R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"  No response requested.\n"}]}})",
        R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"[Image: source: /tmp/a.png]"},{"type":"text","text":"[Image: original 800x600]"}]}})",
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":[{"type":"image","source":{"type":"file","path":"/x.png"}}]}})",
        R"({"type":"system","subtype":"informational","content":"hello"})",
        R"({"type":"system","subtype":"local_command","content":"  "})",
        R"({"type":"user"})",
        R"({"type":"progress","message":{"content":"hi"}})",
        R"({"message":{"content":"hi"}})",
        R"([1,2])",
    };
    for (const char* c : cases) EXPECT_FALSE(convert(c)) << c;
}

// Bare conversion may leave out what a tool block carries but not the block itself: positions in
// the message must stay the same, or whatever refers to a block by its index would point at
// another one.
TEST(ClaudeRecord, BareToolsGiveTheSameMessagesAndBlocksWithoutWhatToolsCarry) {
    const char* cases[] = {
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"c":"ls"}}]}})",
        R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."},{"type":"tool_use","id":"t"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out"},{"type":"text","text":"see @a.txt"}]},"toolUseResult":{"filePath":"/a","structuredPatch":[{"oldStart":1,"newStart":1,"lines":["+x"]}]}})",
        R"({"type":"user","isMeta":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t1"},{"type":"text","text":"[Image: source: /tmp/a.png]"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image"}]},{"type":"image","source":{"type":"url","url":"u"}},{"type":"text","text":"[Image #1]"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})",
    };
    for (const char* c : cases) {
        auto full = convert(c), bare = convert(c, true);
        // Both must agree on whether there is a message at all before either is dereferenced.
        ASSERT_EQ(full.has_value(), bare.has_value()) << c;
        if (!full) continue;
        EXPECT_EQ(kinds(*bare), kinds(*full)) << c;
        EXPECT_EQ(bare->metaKind, full->metaKind) << c;
        for (size_t i = 0; i < full->blocks.size(); ++i) {
            const Block &f = full->blocks[i], &b = bare->blocks[i];
            if (f.kind == "tool_use" || f.kind == "tool_result") {
                // The third case gives the full result block a path and a patch from
                // toolUseResult, so this also shows that the record's own fields stay off a bare
                // block.
                EXPECT_FALSE(b.text || b.toolInput || b.toolName || b.toolId || b.filePath() || b.diff()) << c;
            } else {
                EXPECT_EQ(b.text, f.text) << c;
                EXPECT_EQ(b.filePath(), f.filePath()) << c;
                EXPECT_EQ(b.imageSrc(), f.imageSrc()) << c;
                // An image's placeholder comes from the message's texts, so emptying the tool
                // result ahead of it must not shift the match.
                EXPECT_EQ(b.inlinePlaceholder(), f.inlinePlaceholder()) << c;
            }
        }
    }
}

// Replies and user records of tool results alone are told by their place only:
// whether they give a message, its role and time and whether it is a
// compaction summary, as the conversion gives them, and never a prompt text.
TEST(ClaudeRecord, TextlessRecordsTellTheirPlaceAsTheConversionDoes) {
    struct Case {
        const char* line;
        bool settled;  // told without the conversion
    };
    const Case cases[] = {
        {R"({"type":"assistant","timestamp":"t1","message":{"content":[{"type":"text","text":"hi"}]}})", true},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n"},{"type":"mystery"},{"type":"thinking","thinking":"x"}]}})", true},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":" "},{"type":"thinking"}]}})", true},
        {R"({"type":"assistant","message":{"content":[{"type":"image"}]},"timestamp":"a","timestamp":"b"})", true},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t"}]}})", true},
        {R"({"type":"assistant","message":{"content":"  "}})", true},
        {R"({"type":"assistant","message":{"content":"done"}})", true},
        {R"({"type":"assistant","message":{"content":7}})", true},
        {R"({"type":"assistant","message":"text"})", true},
        {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})", false},
        {R"({"type":"assistant"})", false},
        {R"({"type":"user","timestamp":"t2","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"tool_result","content":"x"}]}})", true},
        {R"({"type":"user","isCompactSummary":true,"message":{"content":[{"type":"tool_result"}]}})", true},
        {R"({"type":"user","isMeta":true,"message":{"content":[{"type":"tool_result"}]}})", true},
        {R"({"type":"user","message":{"content":[{"type":"tool_result"},{"type":"text","text":"and a prompt"}]}})", false},
        {R"({"type":"user","message":{"content":[{"type":"tool_result"},"loose"]}})", false},
        {R"({"type":"user","message":{"content":[]}})", false},
        {R"({"type":"user","message":{"content":"a prompt"}})", false},
        {R"({"type":"system","subtype":"local_command","content":"out"})", false},
        {R"({"type":"type","message":{"content":"x"}})", false},
    };
    for (const Case& c : cases) {
        static simdjson::dom::parser parser;
        auto doc = parser.parse(simdjson::padded_string(std::string(c.line)));
        ASSERT_FALSE(doc.error()) << c.line;
        // An empty answer means the place alone does not settle the record and the conversion has
        // to decide, as when a text item or a loose string stands beside the tool results. doc
        // stays valid through the convert call below, which parses with a parser of its own.
        auto textless = claude_textless_message(doc.value_unsafe());
        ASSERT_EQ(textless.has_value(), c.settled) << c.line;
        if (!textless) continue;
        auto msg = convert(c.line, true);
        // A settled record may still give no message; gives tells the two apart, and without a
        // message there is nothing further to compare.
        ASSERT_EQ(textless->gives, msg.has_value()) << c.line;
        if (!msg) continue;
        EXPECT_EQ(textless->role, msg->role) << c.line;
        // One case repeats the timestamp key with "a" and then "b", so both ways must also pick
        // the same one of the two.
        EXPECT_EQ(textless->timestamp, msg->timestamp) << c.line;
        EXPECT_EQ(textless->compact, msg->metaKind == "compact") << c.line;
        // Replies may well hold text. For user records a text block would be a prompt that the
        // short way had passed over.
        if (msg->role != "user") continue;
        for (const Block& b : msg->blocks) EXPECT_NE(b.kind, "text") << c.line;
    }
}

// The placeholder text alone does not drop a reply; the model has to be "<synthetic>" as well. The
// other record fields are checked here too, among them isSidechain, which becomes sidechain.
TEST(ClaudeRecord, SyntheticTextFromAnotherModelIsKept) {
    auto m = convert(R"({"type":"assistant","uuid":"a","timestamp":"t","isSidechain":true,"message":{"model":"claude-x","content":[{"type":"text","text":"No response requested."}]}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->role, "assistant");
    EXPECT_EQ(m->model, "claude-x");
    EXPECT_EQ(m->uuid, "a");
    EXPECT_EQ(m->timestamp, "t");
    EXPECT_TRUE(m->sidechain);
    EXPECT_FALSE(m->metaKind);
}

// A user may type such a text, so without isMeta it counts as an ordinary message.
TEST(ClaudeRecord, ImageNotesWithoutIsMetaStayAMessage) {
    auto m = convert(R"({"type":"user","message":{"content":[{"type":"text","text":"[Image: source: /tmp/a.png]"}]}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->metaKind);
}

TEST(ClaudeRecord, ContentItems) {
    auto m = convert(R"({"type":"assistant","message":{"content":[
        {"type":"thinking","thinking":" hmm "},
        {"type":"text","text":" hi "},
        {"type":"tool_use","id":"t1","input":{"b":1,"a":"x"}},
        {"type":"image","source":{"type":"base64","data":"AAA"}},
        {"type":"image","source":{"type":"url","url":"https://e/x.png"}},
        {"type":"image","source":{"type":"file"}}]}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(kinds(*m), "thinking,text,tool_use,image,image,text");
    // Texts are tested for blankness elsewhere but stored untrimmed, so the outer spaces survive.
    EXPECT_EQ(m->blocks[0].text, " hmm ");
    EXPECT_EQ(m->blocks[1].text, " hi ");
    // A tool_use without a name gets the stand-by name "tool".
    EXPECT_EQ(m->blocks[2].toolName, "tool");
    EXPECT_EQ(m->blocks[2].toolId, "t1");
    // Input is written with sorted keys and an indent of two spaces, so "b" before "a" in the
    // record comes out as "a" before "b".
    EXPECT_EQ(m->blocks[2].toolInput, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
    // The source names no media type, and image/png is then assumed; a given one is used, as the
    // queued command test shows with image/jpeg.
    EXPECT_EQ(m->blocks[3].imageSrc(), "data:image/png;base64,AAA");
    EXPECT_EQ(m->blocks[4].imageSrc(), "https://e/x.png");
    // An image whose source yields nothing to show becomes a text block, so its place in the
    // message is kept.
    EXPECT_EQ(m->blocks[5].text, "[image]");
    // The conversion leaves the block ids empty.
    for (const Block& b : m->blocks) EXPECT_EQ(b.blockId, "");
}

// An absent input or id stays absent instead of turning into an empty string or "null", so a
// caller can tell a call without input from one with an empty object.
TEST(ClaudeRecord, ToolUseWithoutInputHasNoInputText) {
    auto m = convert(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","name":"Read"}]}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->blocks[0].toolInput, "{\n  \"command\": \"ls\"\n}");
    EXPECT_FALSE(m->blocks[1].toolInput);
    EXPECT_FALSE(m->blocks[1].toolId);
}

// A list joins its parts with line feeds: "a", an image and an empty text give "a\n[image]\n", the
// empty text still adding its separator. Unknown items and texts that are not strings add no part,
// so the second list gives just "b". Other JSON values are written compactly with sorted keys.
TEST(ClaudeRecord, ToolResultTexts) {
    struct Case {
        const char* content;
        std::string text;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""}])", "a\n[image]\n"},
        {R"([{"type":"other"},{"type":"text","text":"b"},{"type":"text","text":5}])", "b"},
        {R"(null)", "null"},
        {R"({"z":1,"a":[true]})", R"({"a":[true],"z":1})"},
        {R"(12)", "12"},
    };
    for (const Case& c : cases) {
        auto m = convert(std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":)") +
                         c.content + "}]}}");
        ASSERT_TRUE(m) << c.content;
        ASSERT_EQ(m->blocks.size(), 1u);
        EXPECT_EQ(m->blocks[0].kind, "tool_result");
        EXPECT_EQ(m->blocks[0].text, c.text) << c.content;
        EXPECT_EQ(m->blocks[0].toolId, "t");
        EXPECT_FALSE(m->blocks[0].isError);
    }
    // Content that is missing gives an empty text, unlike the explicit null above, which gives
    // "null".
    auto missing = convert(R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true}]}})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->blocks[0].text, "");
    EXPECT_TRUE(missing->blocks[0].isError);
    EXPECT_FALSE(missing->blocks[0].toolId);
}

TEST(ClaudeRecord, StructuredPatchBecomesHunks) {
    auto m = convert(R"({"type":"user","toolUseResult":{"filePath":"/p/a.txt","structuredPatch":[
        {"oldStart":3,"newStart":10,"lines":[" keep","-old","+x","x","",7]},
        {"oldStart":-1,"newStart":4294967297},
        "junk"]},
        "message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"},{"type":"tool_result","tool_use_id":"u","content":"ok"}]}})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->blocks.size(), 2u);
    EXPECT_EQ(m->blocks[1].filePath(), "/p/a.txt");  // the record's field, on every result
    const Block& b = m->blocks[0];
    EXPECT_EQ(b.filePath(), "/p/a.txt");
    ASSERT_TRUE(b.diff());
    ASSERT_EQ(b.diff()->size(), 3u);
    const DiffHunk& h = (*b.diff())[0];
    EXPECT_EQ(h.oldStart, 3u);
    EXPECT_EQ(h.newStart, 10u);
    std::vector<DiffLine> want = {
        {"ctx", 3, 10, "keep"}, {"del", 4, std::nullopt, "old"}, {"add", std::nullopt, 11, "x"},
        {"ctx", 5, 12, "x"},    {"ctx", 6, 13, ""},              {"ctx", 7, 14, ""},
    };
    EXPECT_EQ(h.lines, want);
    // A negative start becomes 0.
    EXPECT_EQ((*b.diff())[1].oldStart, 0u);
    EXPECT_EQ((*b.diff())[1].newStart, 1u);  // low 32 bits
    EXPECT_TRUE((*b.diff())[1].lines.empty());
    // An entry that is no object still gives a default hunk, so the number of hunks matches the
    // record's list.
    EXPECT_EQ((*b.diff())[2], DiffHunk{});

    auto empty = convert(R"({"type":"user","toolUseResult":{"structuredPatch":[]},"message":{"content":[{"type":"tool_result","content":"ok"}]}})");
    ASSERT_TRUE(empty);
    // An empty patch means no diff at all, not a diff with no hunks.
    EXPECT_FALSE(empty->blocks[0].diff());
    EXPECT_FALSE(empty->blocks[0].filePath());
}

// The record's patch is empty for a created file, so the hunk is built from its content. The final
// line feed ends the last line and starts no new one: "a\n\nb\n" gives "a", "" and "b". A carriage
// return before a line feed is dropped, and an empty file still gets its hunk, with no lines in
// it.
TEST(ClaudeRecord, CreatedFileBecomesOneHunkOfAddedLines) {
    struct Case {
        const char* content;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {R"("a\n\nb\n")", {"a", "", "b"}},
        {R"("one\r\ntwo")", {"one", "two"}},
        {R"("")", {}},
    };
    for (const Case& c : cases) {
        auto m = convert(std::string(R"({"type":"user","toolUseResult":{"type":"create","filePath":"/p/n.txt","content":)") +
                         c.content + R"(,"structuredPatch":[]},"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})");
        ASSERT_TRUE(m) << c.content;
        const Block& b = m->blocks[0];
        EXPECT_EQ(b.filePath(), "/p/n.txt");
        ASSERT_TRUE(b.diff()) << c.content;
        ASSERT_EQ(b.diff()->size(), 1u);
        const DiffHunk& h = (*b.diff())[0];
        // Nothing existed before, so the old side starts at 0 while the new side counts from 1.
        EXPECT_EQ(h.oldStart, 0u);
        EXPECT_EQ(h.newStart, 1u);
        std::vector<DiffLine> want;
        for (size_t i = 0; i < c.lines.size(); ++i) want.push_back({"add", std::nullopt, uint32_t(i + 1), c.lines[i]});
        EXPECT_EQ(h.lines, want) << c.content;
    }
    // An update keeps its structured patch; a create without content has no diff.
    auto update = convert(R"({"type":"user","toolUseResult":{"type":"update","content":"x","structuredPatch":[]},"message":{"content":[{"type":"tool_result","content":"ok"}]}})");
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->blocks[0].diff());
}

// Marks on the record are tried along with openings of the text. The first case carries two marks
// and shows that a compaction summary wins over isMeta. Leading spaces do not hide a task
// notification, and the teammate tag is found even in the middle of a text.
TEST(ClaudeRecord, MetaKinds) {
    struct Case {
        const char* extra;
        const char* text;
        // Empty for an ordinary prompt; the last case shows that isMeta set to false and a
        // promptSource of "user" are no marks.
        std::optional<std::string> kind;
    } cases[] = {
        {R"("isCompactSummary":true,"isMeta":true,)", "x", "compact"},
        {R"("isMeta":true,)", "x", "meta"},
        {R"("sourceToolUseID":"t",)", "x", "meta"},
        {R"("origin":{"kind":"task-notification"},)", "x", "task-notification"},
        {R"("promptSource":"system",)", "x", "system"},
        {R"("attachment":{"commandMode":"task-notification"},)", "x", "task-notification"},
        {"", "<local-command-stdout>ok", "command-output"},
        {"", "<bash-stderr>oops", "command-output"},
        {"", "<bash-stdout>", "command-output"},
        {"", "  <task-notification>", "task-notification"},
        {"", "This session is being continued from a previous conversation that ran out", "compact"},
        {"", "Base directory for this skill: /x", "meta"},
        {"", "Another Claude session sent a message: hi", "teammate-message"},
        {"", "see <teammate-message from=x>", "teammate-message"},
        {R"("isMeta":false,"promptSource":"user",)", "hello", std::nullopt},
    };
    for (const Case& c : cases) {
        // The pieces are pasted in unescaped, so a text must need no JSON escaping and a non-empty
        // extra must end with its comma.
        std::string line = std::string(R"({"type":"user",)") + c.extra + R"("message":{"content":")" + c.text + R"("}})";
        auto m = convert(line);
        ASSERT_TRUE(m) << line;
        EXPECT_EQ(m->metaKind, c.kind) << line;
    }
}

// Both the mark and the text would give a user record a meta kind; on a reply neither counts.
TEST(ClaudeRecord, AssistantGetsNoMetaKind) {
    auto m = convert(R"({"type":"assistant","isMeta":true,"message":{"content":"<bash-stdout>x"}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->metaKind);
}

// These records have no message object, yet they come out as user messages: a local command's
// output from its content field, a queued command from its attachment's prompt.
TEST(ClaudeRecord, LocalCommandOutputAndQueuedCommands) {
    auto out = convert(R"({"type":"system","subtype":"local_command","uuid":"s","content":"<local-command-stdout>done</local-command-stdout>"})");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->role, "user");
    EXPECT_EQ(out->uuid, "s");
    EXPECT_FALSE(out->model);
    EXPECT_EQ(out->metaKind, "command-output");
    EXPECT_EQ(kinds(*out), "text");

    auto q = convert(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":[{"type":"text","text":" "},{"type":"text","text":"go on"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Z"}},{"type":"image","source":{"type":"file"}}]}})");
    ASSERT_TRUE(q);
    // The blank text and the image without usable source are left out here, whereas in ordinary
    // content such an image becomes the text "[image]".
    EXPECT_EQ(kinds(*q), "text,image");
    EXPECT_EQ(q->blocks[1].imageSrc(), "data:image/jpeg;base64,Z");
    EXPECT_FALSE(q->metaKind);

    // The prompt may also be a plain string instead of a list of items.
    auto qs = convert(R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification>x"}})");
    ASSERT_TRUE(qs);
    EXPECT_EQ(qs->metaKind, "task-notification");
}

TEST(ClaudeRecord, FileAttachmentBlock) {
    // A folder that exists is needed, because isDir is found by looking at the disk.
    tmtest::TempDir dir;
    std::string folder = dir.path().string();
    simdjson::dom::parser parser;
    auto block = [&](const std::string& line) {
        return file_attachment_block(parser.parse(simdjson::padded_string(line)).value_unsafe());
    };
    // The name is trimmed, and a path that does not exist still gives a block, merely not marked
    // as a directory.
    auto a = block(R"({"type":"attachment","attachment":{"type":"file","filename":"  /nope/a.txt "}})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "file");
    EXPECT_EQ(a->filePath(), "/nope/a.txt");
    EXPECT_FALSE(a->isDir);
    auto d = block(R"({"attachment":{"type":"file","content":{"filePath":")" + folder + R"("}}})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->isDir, true);
    // The path may stand in three places: filename, content.filePath or, as here,
    // content.file.filePath.
    auto nested = block(R"({"attachment":{"type":"file","content":{"file":{"filePath":"/x"}}}})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->filePath(), "/x");
    // A blank name gives no block, nor does an attachment of another type even with a usable path.
    EXPECT_FALSE(block(R"({"attachment":{"type":"file","filename":"  "}})"));
    EXPECT_FALSE(block(R"({"attachment":{"type":"dir","filename":"/x"}})"));
}

// Where the images stand relative to the text decides the order of matching. Ahead of it they take
// its tokens in reverse, so A gets "[Image #2]" and B "[Image #1]", and "[Image #3]" is left
// without an image. After the text they take the tokens in order.
TEST(ClaudeRecord, ImagePlaceholdersByPosition) {
    auto ab = convert(R"({"type":"user","message":{"content":[
        {"type":"image","source":{"type":"url","url":"A"}},
        {"type":"image","source":{"type":"url","url":"B"}},
        {"type":"text","text":"[Image #1] and [Image #2] and [Image #3]"}]}})");
    ASSERT_TRUE(ab);
    ASSERT_EQ(kinds(*ab), "image,image,text");
    EXPECT_EQ(ab->blocks[0].inlinePlaceholder(), "[Image #2]");
    EXPECT_EQ(ab->blocks[1].inlinePlaceholder(), "[Image #1]");

    auto textFirst = convert(R"({"type":"user","message":{"content":[
        {"type":"text","text":"[Image #1] [Image #2]"},
        {"type":"image","source":{"type":"url","url":"A"}},
        {"type":"image","source":{"type":"url","url":"B"}}]}})");
    ASSERT_TRUE(textFirst);
    EXPECT_EQ(textFirst->blocks[1].inlinePlaceholder(), "[Image #1]");
    EXPECT_EQ(textFirst->blocks[2].inlinePlaceholder(), "[Image #2]");

    auto meta = convert(R"({"type":"user","isMeta":true,"message":{"content":[
        {"type":"image","source":{"type":"url","url":"A"}},{"type":"text","text":"[Image #1]"}]}})");
    ASSERT_TRUE(meta);
    // In a meta message the token is not matched to the image.
    EXPECT_FALSE(meta->blocks[0].inlinePlaceholder());
}

TEST(ClaudeRecord, ImageTokenTexts) {
    // A token needs digits and a closing bracket. The first opening breaks off at the next "[",
    // where the scan must pick up again to find "[Image #12]"; "[Image #]" has no digits and the
    // last one is never closed.
    EXPECT_EQ(image_token_texts("[Image #[Image #12]x[Image #]y[Image #3"), std::vector<std::string>{"[Image #12]"});
    EXPECT_EQ(image_token_texts("[Image #1][Image #2]"), (std::vector<std::string>{"[Image #1]", "[Image #2]"}));
    EXPECT_TRUE(image_token_texts("[image #1]").empty());
}

// A prompt is real when something from the user is left once interruption notes, reminders and
// caveats are set aside. One such text alone fails, but the same text followed by "hello" or
// "more" passes.
TEST(ClaudeRecord, RealPrompts) {
    auto msg = [](std::vector<Block> blocks, bool side = false, std::optional<std::string> meta = std::nullopt) {
        Msg m;
        m.role = "user";
        m.blocks = std::move(blocks);
        m.sidechain = side;
        m.metaKind = std::move(meta);
        return m;
    };
    auto text = [](std::string t) { return new_block("text", std::move(t)); };
    auto image = [](std::string src) {
        Block b;
        b.kind = "image";
        // The optional fields are written through rare() and read back through methods such as
        // imageSrc().
        b.rare().imageSrc = std::move(src);
        return b;
    };
    std::string caveat = "<local-command-caveat>Caveat</local-command-caveat>";
    EXPECT_TRUE(is_real_prompt(msg({text("hello")}), false));
    EXPECT_FALSE(is_real_prompt(msg({text("[Request interrupted by user]")}), false));
    EXPECT_TRUE(is_real_prompt(msg({text("[Request interrupted by user]"), text("more")}), false));
    EXPECT_FALSE(is_real_prompt(msg({text(" [Request interrupted by user for tool use] ")}), false));
    EXPECT_FALSE(is_real_prompt(msg({text("<system-reminder>The user named this session x</system-reminder>")}), false));
    EXPECT_TRUE(is_real_prompt(msg({text(caveat), text("hello")}), false));
    EXPECT_FALSE(is_real_prompt(msg({text(caveat), text(caveat)}), false));
    // An image given by a web address does not make a prompt by itself, while one that carries its
    // data does.
    EXPECT_FALSE(is_real_prompt(msg({image("https://x/y.png")}), false));
    EXPECT_TRUE(is_real_prompt(msg({image("data:image/png;base64,AA")}), false));
    EXPECT_FALSE(is_real_prompt(msg({text("hi")}, true), false));
    // The second argument lets sidechain messages count, which are otherwise refused.
    EXPECT_TRUE(is_real_prompt(msg({text("hi")}, true), true));
    EXPECT_FALSE(is_real_prompt(msg({text("hi")}, false, "meta"), false));
    EXPECT_FALSE(is_real_prompt(msg({}), false));
    Msg assistant = msg({text("hi")});
    assistant.role = "assistant";
    EXPECT_FALSE(is_real_prompt(assistant, false));
    Block file;
    file.kind = "file";
    file.rare().filePath = "a.txt";
    // An attached file is enough for a prompt, even without any text.
    EXPECT_TRUE(is_real_prompt(msg({file}), false));
}

// The first item of type text that holds a string wins, untrimmed; the image and the numeric text
// before "b" are passed over. Without such an item, or without content, there is no answer.
TEST(ClaudeRecord, FirstMessageText) {
    simdjson::dom::parser parser;
    auto first = [&](const std::string& line) {
        return first_message_text(parser.parse(simdjson::padded_string(line)).value_unsafe());
    };
    EXPECT_EQ(first(R"({"message":{"content":" a "}})"), " a ");
    EXPECT_EQ(first(R"({"message":{"content":[{"type":"image"},{"type":"text","text":5},{"type":"text","text":"b"}]}})"), "b");
    EXPECT_FALSE(first(R"({"message":{"content":[{"type":"image"}]}})"));
    EXPECT_FALSE(first(R"({"message":{}})"));
}

// A plain simdjson lookup by key answers with the first match, which would be "system" here, so
// the conversion has to see the later "user" instead.
TEST(ClaudeRecord, RepeatedKeyCountsByItsLastValue) {
    auto m = convert(R"({"type":"system","type":"user","message":{"content":"hi"}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->role, "user");
}
