/*
 * Checks how the text and images of a user's message become a prompt, a title and a list of
 * blocks. The text tests feed plain strings to the functions that remove wrappers, file lists and
 * injected context. The image steps are tested one by one: user_message_blocks reads placeholders
 * from the surrounding text, merge_image_blocks orders images among files, label_image_blocks adds
 * placeholders, and attach_image_to_path_block turns a file mention into an image. The record
 * tests parse JSON through Doc, which has to outlive the elements read from it.
 */
#include <gtest/gtest.h>

#include "agents/codex/items/prompt_text.hpp"
#include "json_fixture.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using codextest::Doc;

namespace {
// The wrapper is recognised only as a whole, so this text has to match the expected one character
// for character, line breaks included.
const std::string kPrefix =
    "[Deferred follow-up from the user]\n"
    "Continue and fully complete the original task already in progress first.\n"
    "Do not interrupt it, change its direction, or begin the follow-up below yet.\n"
    "Only after the original task is complete, process this follow-up in the order received:\n"
    "<follow-up>\n";
const std::string kSuffix = "\n</follow-up>";

Block image(std::string src, std::optional<std::string> ph = std::nullopt) {
    Block b;
    b.kind = "image";
    b.rare().imageSrc = std::move(src);
    b.rare().inlinePlaceholder = std::move(ph);
    return b;
}
Block file(std::string p) {
    Block b;
    b.kind = "file";
    b.rare().filePath = std::move(p);
    return b;
}
// Reduces blocks to image source or file path, so that a test of their order can compare plain
// lists; a block with neither shows as a question mark.
std::vector<std::string> names(const std::vector<Block>& bs) {
    std::vector<std::string> out;
    for (auto& b : bs) out.push_back(b.imageSrc() ? *b.imageSrc() : b.filePath().value_or("?"));
    return out;
}
}  // namespace

TEST(PromptText, CleanUserPromptAndIdeContext) {
    // Both listed files count as images by their ending, in capitals or not, and the request names
    // neither, so two numbered tokens are put before it.
    std::string ide = "# Files mentioned by the user:\n## a.PNG: /x/a.PNG\n## b: b.jpeg\n## My request for Codex:\n look \n";
    EXPECT_EQ(clean_user_prompt(ide), "[Image #1] [Image #2] look");
    // The request already has its token, so none is added in front.
    std::string with_token = "# Files mentioned by the user:\n## a: a.png\n## My request for Codex:\nsee [Image #1]";
    EXPECT_EQ(clean_user_prompt(with_token), "see [Image #1]");
    EXPECT_EQ(clean_user_prompt("# Files mentioned by the user:\nno marker"), "# Files mentioned by the user:\nno marker");
    // With no file listed the two functions differ: the prompt is reduced to the request, while
    // split_ide_context returns the text untouched with its blanks.
    std::string no_lines = "# Files mentioned by the user:\n## My request for Codex:\n  req  ";
    EXPECT_EQ(clean_user_prompt(no_lines), "req");
    auto [blocks, rest] = split_ide_context(no_lines);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(rest, no_lines);
    // A marker ahead of the file list does not count for the prompt, which starts after the second
    // one. split_ide_context gives no blocks for this order.
    std::string marker_first = "## My request for Codex:\n# Files mentioned by the user:\n## f: f.txt\n## My request for Codex:\nq";
    EXPECT_EQ(clean_user_prompt(marker_first), "q");
    EXPECT_TRUE(split_ide_context(marker_first).first.empty());

    tmtest::TempDir dir;
    // The file has to exist, because only a mention of an image that is on disk becomes an image
    // block.
    auto png = dir.write("shot.png", "x").string();
    // The three lines give two blocks: the existing picture an image, the missing one a file, and
    // the line without a path nothing.
    std::string mentions = "# Files mentioned by the user:\n## shot: " + png + "\n## f: missing.png\n## a.png:\n## My request for Codex:\n do it ";
    auto [bs, req] = split_ide_context(mentions);
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[0].kind, "image");
    EXPECT_EQ(bs[0].imageSrc(), png);
    EXPECT_EQ(bs[1].kind, "file");
    EXPECT_EQ(bs[1].filePath(), "missing.png");
    EXPECT_EQ(req, "do it");
}

TEST(PromptText, FollowUpInjectedAndTitles) {
    EXPECT_EQ(unwrap_deferred_follow_up(kPrefix + "inner" + kSuffix), "inner");
    // Prefix and suffix with nothing between them are the shortest text that is unwrapped. One
    // character less, as below, and it comes back unchanged.
    EXPECT_EQ(unwrap_deferred_follow_up(kPrefix + kSuffix), "");
    std::string short_text = (kPrefix + kSuffix).substr(1);
    EXPECT_EQ(unwrap_deferred_follow_up(short_text), short_text);
    // Blanks before the tag are skipped, but the tag must open the text; in the middle of a
    // sentence it is the user's own words.
    EXPECT_TRUE(is_injected_context("  \n<environment_context>x"));
    EXPECT_FALSE(is_injected_context("hello <environment_context>"));
    // A lone > is kept, whereas a < that is never closed drops the rest of the text. Long titles
    // are cut, here from 150 characters to 100.
    struct Case { std::string in, out; } cases[] = {
        {"  Caveat: x", ""},
        {"<b>Fix</b>   the\n typo", "Fix the typo"},
        {"a > b", "a > b"},
        {"x <unclosed", "x"},
        {std::string(150, 'z'), std::string(100, 'z')},
    };
    for (auto& c : cases) EXPECT_EQ(title_from_prompt(c.in), c.out) << c.in;
    EXPECT_EQ(prompt_title("<environment_context>cwd</environment_context>"), "");
}

TEST(PromptText, SplitThinkingAndReminder) {
    auto kinds = [](const std::vector<Block>& bs) {
        std::string s;
        for (auto& b : bs) s += b.kind + ":" + b.text.value_or("") + ";";
        return s;
    };
    EXPECT_EQ(kinds(split_thinking("a<thinking>b</thinking>c")), "text:a;thinking:b;text:c;");
    // An opening tag without its end takes the rest of the text as thinking, while a closing tag
    // alone stays ordinary text. Empty thinking gives no block.
    EXPECT_EQ(kinds(split_thinking("<thinking>only")), "thinking:only;");
    EXPECT_EQ(kinds(split_thinking("<thinking></thinking>")), "");
    EXPECT_EQ(kinds(split_thinking("x</thinking>")), "text:x</thinking>;");
    Msg m = rename_reminder_message("t", "Name");
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.blocks.at(0).text,
              "<system-reminder>\nThe user named this session \"Name\". This may indicate the session's focus or "
              "intent.\n</system-reminder>");
}

TEST(PromptText, ImageTokensAndUserBlocks) {
    // Two spellings are accepted, [Image #n] and [#image n]. Numbers start at 1, a plus sign is
    // allowed, and a number too large for 64 bits gives nothing instead of wrapping around.
    struct Case { const char* in; std::optional<uint64_t> n; } cases[] = {
        {"[Image #3]", 3}, {"[#image 12]", 12}, {"[Image #+7]", 7}, {"[Image #0]", std::nullopt},
        {"[Image #]", std::nullopt}, {"[Image #-1]", std::nullopt}, {"[Image #3 ]", std::nullopt},
        {"[image #3]", std::nullopt}, {"[Image #99999999999999999999]", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(image_token_number(c.in), c.n) << c.in;

    // The label of an opened image tag holds until the tag is closed: a gets [Image #2], b comes
    // after the end and gets none. The blank address makes no block. The second tag is never
    // closed, so c and d both get its label, with 007 written as 7.
    Doc content(R"([{"type":"input_text","text":"<image name=[Image #2]>"},{"type":"input_image","image_url":"a"},
        {"type":"input_text","text":"</image>"},{"type":"input_image","image_url":{"url":"b"}},
        {"type":"input_image","image_url":"  "},{"type":"input_text","text":"<image>[#image 007]"},
        {"type":"input_image","image_url":"c"},{"type":"input_image","image_url":"d"}])");
    auto bs = user_message_blocks(content.root);
    ASSERT_EQ(bs.size(), 4u);
    EXPECT_EQ(bs[0].inlinePlaceholder(), "[Image #2]");
    EXPECT_FALSE(bs[1].inlinePlaceholder());
    EXPECT_EQ(bs[1].imageSrc(), "b");
    EXPECT_EQ(bs[2].inlinePlaceholder(), "[#image 7]");
    EXPECT_EQ(bs[3].inlinePlaceholder(), "[#image 7]");
    // Opening and closing in the same text leaves no tag open, so the image after it has no
    // placeholder.
    Doc both(R"([{"type":"input_text","text":"<image>[Image #2]</image>"},{"type":"input_image","image_url":"a"}])");
    EXPECT_FALSE(user_message_blocks(both.root).at(0).inlinePlaceholder());
}

TEST(PromptText, MergeImageBlocks) {
    using V = std::vector<std::string>;
    // The placeholder's number is the image's place: 2 puts it second, and the file fills the
    // first place.
    EXPECT_EQ(names(merge_image_blocks({image("i", "[Image #2]")}, {file("f")})), (V{"f", "i"}));
    EXPECT_EQ(names(merge_image_blocks({image("i", "[Image #5]")}, {file("f1"), file("f2")})), (V{"f1", "f2", "i"}));
    // Two images asking for the same place are both kept, in their given order.
    EXPECT_EQ(names(merge_image_blocks({image("a", "[Image #1]"), image("b", "[Image #1]")}, {})), (V{"a", "b"}));
    // An image whose placeholder has no readable number goes after the files, unlike the next one,
    // which has no placeholder and goes before them.
    EXPECT_EQ(names(merge_image_blocks({image("i", "x")}, {file("f")})), (V{"f", "i"}));
    EXPECT_EQ(names(merge_image_blocks({image("i")}, {file("f")})), (V{"i", "f"}));
    EXPECT_EQ(names(merge_image_blocks({}, {file("f")})), (V{"f"}));
    // Slot numbers written in the file may be huge: blocks are placed by order.
    EXPECT_EQ(names(merge_image_blocks({image("big", "[Image #18446744073709551615]"), image("one", "[Image #1]")},
                                       {file("f")})),
              (V{"one", "f", "big"}));
}

TEST(PromptText, LabelAndAttachImages) {
    std::vector<Block> bs = {image("/h/quillbarrow-images/a.png"), image("/other/b.png"), image("C:\\quillbarrow-images\\c.png"),
                             file("f")};
    // Only images from the folder in the first and third path are labelled. The one from elsewhere
    // uses up no number, so the third image gets 2 and not 3.
    label_image_blocks("[Image #1] [Image #2] [Image #3]", bs);
    EXPECT_EQ(bs[0].inlinePlaceholder(), "[Image #1]");
    EXPECT_FALSE(bs[1].inlinePlaceholder());
    EXPECT_EQ(bs[2].inlinePlaceholder(), "[Image #2]");

    std::vector<Msg> msgs(2);
    msgs[0].blocks = {file("p.png")};
    msgs[1].blocks = {new_block("text", "see [Image #2] and [#image 1]"), file("q"), file("p.png")};
    // Both messages mention the path, and only the later mention is turned into the image; the
    // earlier one stays a file.
    attach_image_to_path_block(msgs, "p.png", "data:img");
    EXPECT_EQ(msgs[0].blocks[0].kind, "file");
    EXPECT_EQ(msgs[1].blocks[2].kind, "image");
    EXPECT_EQ(msgs[1].blocks[2].imageSrc(), "data:img");
    // The path has to go when the image comes, otherwise the block would describe a file and an
    // image at once.
    EXPECT_FALSE(msgs[1].blocks[2].filePath());
    EXPECT_EQ(msgs[1].blocks[2].inlinePlaceholder(), "[Image #2]");
}

TEST(PromptText, RecordReaders) {
    Doc user(R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})");
    EXPECT_EQ(user_text_of_record(user.root), "hi");
    // Texts of an item are joined by a newline, and the blank part is left out instead of adding
    // an empty line.
    Doc item(R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage",
        "content":[{"type":"text","text":"a"},{"type":"input_text","text":"  "},{"type":"output_text","text":"b"}]}}})");
    EXPECT_EQ(user_text_of_record(item.root), "a\nb");
    Doc resp(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"r"}]}})");
    EXPECT_EQ(user_text_of_record(resp.root), "r");
    Doc asst(R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"r"}]}})");
    EXPECT_FALSE(user_text_of_record(asst.root));
    // The empty turn id in the payload is passed over, and the record's attribution then goes
    // before both the item's id and the record's own.
    Doc rec(R"({"turn_id":"rt","turn_attribution":{"turn_id":"ra"},"payload":{"turn_id":"","item":{"turn_id":"it"}}})");
    EXPECT_EQ(turn_id_of(rec.root, *cj::member(rec.root, "payload")), "ra");
    EXPECT_EQ(normalize_phase("final_answer"), "final");
    EXPECT_EQ(normalize_phase("commentary"), "commentary");
    EXPECT_FALSE(normalize_phase("other"));
}

TEST(PromptText, TurnIdPlacesInTheirOrder) {
    struct Case {
        const char* record;
        std::optional<std::string> turn;
    };
    // Each of the first rows offers two or three places and shows which goes first. The payload's
    // own id comes before its attribution, the record's attribution before the passthrough
    // metadata, that before the item, and the item before the record's own id. Empty ids do not
    // stop the search, so the sixth row gets as far as r.
    const Case cases[] = {
        {R"({"turn_id":"r","payload":{"turn_id":"p","turn_attribution":{"turn_id":"a"}}})", "p"},
        {R"({"payload":{"item":{"turn_id":"i"},"turn_attribution":{"turn_id":"a"}}})", "a"},
        {R"({"turn_attribution":{"turn_id":"ra"},"payload":{"internal_chat_message_metadata_passthrough":{"turn_id":"m"}}})", "ra"},
        {R"({"payload":{"item":{"turn_id":"i"},"internal_chat_message_metadata_passthrough":{"turn_id":"m"}}})", "m"},
        {R"({"turn_id":"r","payload":{"item":{"turn_id":"i"}}})", "i"},
        {R"({"turn_id":"r","payload":{"turn_id":"","item":{"turn_id":""}}})", "r"},
        // The last of a repeated key counts; non-strings, arrays and empty texts give nothing.
        {R"({"payload":{"turn_id":"first","turn_id":"last"}})", "last"},
        {R"({"payload":{"turn_id":"x","turn_id":7}})", std::nullopt},
        {R"({"payload":{"turn_attribution":["turn_id"],"item":[{"turn_id":"i"}]}})", std::nullopt},
        {R"({"turn_id":"","payload":[{"turn_id":"p"}]})", std::nullopt},
        {R"({"payload":"turn_id"})", std::nullopt},
    };
    for (const Case& c : cases) {
        Doc rec(c.record);
        // The payload is read without a check, so every record in the table needs one, even if it
        // is only a string.
        EXPECT_EQ(turn_id_of(rec.root, *cj::member(rec.root, "payload")), c.turn) << c.record;
    }
}
