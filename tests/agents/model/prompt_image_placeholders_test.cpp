/*
 * Tests how enrich_user_messages rewrites the blocks of user messages in place: clipboard paths
 * and tags become image labels, mentions become file blocks, and labels in the text are tied to
 * attachments. The tests build messages with the small block helpers, run the call and compare the
 * flat strings that shape makes. Block ids are part of these strings, so the order and numbering
 * of blocks are checked too. The last tests cover other roles, and a long list against single
 * calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/model/image_placeholders.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "support/test_support.hpp"

using namespace tallow;

namespace {

const std::string kTag(kClipboardTag);

Block placeholder_text(std::string t) { return new_block("text", std::move(t)); }
Block file(std::string p) {
    Block b;
    b.kind = "file";
    b.rare().filePath = std::move(p);
    return b;
}
Block placeholder_image(std::string src, std::optional<std::string> placeholder = std::nullopt) {
    Block b;
    b.kind = "image";
    b.rare().imageSrc = std::move(src);
    b.rare().inlinePlaceholder = std::move(placeholder);
    return b;
}
// Gives a placeholder to a block whose helper sets none, such as a file.
Block placed(Block b, std::string placeholder) {
    b.rare().inlinePlaceholder = std::move(placeholder);
    return b;
}
Msg msg(std::string role, std::vector<Block> blocks) {
    Msg m;
    m.role = std::move(role);
    m.blocks = std::move(blocks);
    return m;
}

// Kind plus the one field that tells Blocks apart here, and the placeholder.
std::vector<std::string> shape(const Msg& m) {
    std::vector<std::string> out;
    for (const Block& b : m.blocks) {
        // An image tied to a label reads "B2 image /a.png @[Image #1]". A text block must carry
        // text here, while a missing path shows as a question mark.
        std::string s = b.blockId + " " + b.kind + " ";
        if (b.kind == "text") s += *b.text;
        else if (b.kind == "file") s += b.filePath().value_or("?");
        else if (b.kind == "image") s += b.imageSrc().value_or("?");
        if (b.inlinePlaceholder()) s += " @" + *b.inlinePlaceholder();
        out.push_back(s);
    }
    return out;
}

using Shape = std::vector<std::string>;

class ImagePlaceholders : public ::testing::Test {
protected:
    tmtest::IsolatedEnv env_;
};

}  // namespace

TEST_F(ImagePlaceholders, ClipboardPathBecomesImageAndLabel) {
    std::vector<Msg> list = {msg("user", {placeholder_text("/tmp/clipboard-77.png what is this?")})};
    enrich_user_messages(list, true, true);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 image /tmp/clipboard-77.png @[Image #1]", "B2 text [Image #1] what is this?"}));
    EXPECT_EQ(list[0].blocks[0].imageUnavailable, true);

    // A label's number is the place among all attachments, files included: behind notes.md the
    // image is the second, so it gets #2.
    list = {msg("user", {file("notes.md"), placeholder_text("/tmp/clipboard-77.png what is this?")})};
    enrich_user_messages(list, true, true);
    EXPECT_EQ(shape(list[0]),
              (Shape{"B1 file notes.md", "B2 image /tmp/clipboard-77.png @[Image #2]",
                     "B3 text [Image #2] what is this?"}));
}

TEST_F(ImagePlaceholders, TagsTakeLabelsInOrderOrVanish) {
    // One clipboard image gives one label. The first tag takes it, and the second, left without an
    // image, is cut out, which leaves the space before c.
    std::vector<Msg> list = {msg("user", {placeholder_image("/t/clipboard-1.png"), placeholder_text("a " + kTag + " b"), placeholder_text(kTag + " c")})};
    enrich_user_messages(list, false, false);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 image /t/clipboard-1.png @[Image #1]", "B2 text a [Image #1] b", "B3 text  c"}));

    // The image shot.png lends no label, so both tags go and only x is left.
    list = {msg("user", {placeholder_image("/t/shot.png"), placeholder_text(kTag + "x" + kTag)})};
    enrich_user_messages(list, false, false);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 image /t/shot.png", "B2 text x"}));
}

TEST_F(ImagePlaceholders, MentionsAreNotRepeated) {
    // src/a.rs already has a file block, so its mention adds none; src/b.rs gets one block for two
    // mentions. Mentions at the ends of the text are removed, but the one inside the sentence
    // stays.
    std::vector<Msg> list = {msg("user", {file("src/a.rs"), placeholder_text("@[src/a.rs] and @[src/b.rs] x @[src/b.rs]")})};
    enrich_user_messages(list, true, true);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 file src/a.rs", "B2 file src/b.rs", "B3 text and @[src/b.rs] x"}));

    // Text made up of mentions alone leaves no text block, and the new file blocks stand where it
    // stood, ahead of the image.
    list = {msg("user", {placeholder_text("@[a.rs] @[b.rs]"), placeholder_image("/t/p.png")})};
    enrich_user_messages(list, true, false);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 file a.rs", "B2 file b.rs", "B3 image /t/p.png"}));
}

TEST_F(ImagePlaceholders, TokensTieToAttachmentPositions) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        Shape want;
    };
    // In the first case file f is attachment 1 and /a.png is 2, so [image #2] goes to /a.png in
    // its own spelling and [Image #1] ties to nothing. In the last, the number is 2^64 + 1, which
    // would wrap to 1 and wrongly match /a.png if it were cut to 64 bits.
    const std::vector<Case> cases = {
        {"positions count files",
         {placeholder_text("[image #2] and [Image #1]"), file("f"), placeholder_image("/a.png"), placeholder_image("/b.png")},
         {"B1 text [image #2] and [Image #1]", "B2 file f", "B3 image /a.png @[image #2]", "B4 image /b.png"}},
        {"zero never matches, leading zero does",
         {placeholder_text("[Image #0] [Image #01]"), placeholder_image("/a.png")},
         {"B1 text [Image #0] [Image #01]", "B2 image /a.png @[Image #01]"}},
        {"second spelling",
         {placeholder_text("[#IMAGE 2]"), placeholder_image("/a.png"), placeholder_image("/b.png")},
         {"B1 text [#IMAGE 2]", "B2 image /a.png", "B3 image /b.png @[#IMAGE 2]"}},
        {"one label used once",
         {placeholder_text("[Image #1] [Image #1]"), placeholder_image("/a.png"), placeholder_text("[Image #2]"), placeholder_image("/b.png")},
         {"B1 text [Image #1] [Image #1]", "B2 image /a.png @[Image #1]", "B3 text [Image #2]",
          "B4 image /b.png @[Image #2]"}},
        {"label already held by a file",
         {placeholder_text("[Image #2]"), placed(file("f"), "[Image #2]"), placeholder_image("/a.png")},
         {"B1 text [Image #2]", "B2 file f @[Image #2]", "B3 image /a.png"}},
        {"an existing placeholder stops all",
         {placeholder_text("[Image #2]"), placeholder_image("/a.png", "[Image #1]"), placeholder_image("/b.png")},
         {"B1 text [Image #2]", "B2 image /a.png @[Image #1]", "B3 image /b.png"}},
        {"number beyond 64 bits",
         {placeholder_text("[Image #18446744073709551617]"), placeholder_image("/a.png")},
         {"B1 text [Image #18446744073709551617]", "B2 image /a.png"}},
    };
    for (const Case& c : cases) {
        std::vector<Msg> list = {msg("user", c.blocks)};
        enrich_user_messages(list, false, false);
        EXPECT_EQ(shape(list[0]), c.want) << c.name;
    }
}

TEST_F(ImagePlaceholders, OnlyExactUserRoleIsEnrichedButAllGetIds) {
    std::vector<Msg> list = {
        msg("assistant", {placeholder_text("@[a.rs] hi"), placeholder_text("x")}),
        msg("User", {placeholder_text("@[a.rs] hi")}),
        msg("user", {}),
    };
    // An id set beforehand is replaced: numbering starts at B1 in each message, whatever its role.
    list[0].blocks[0].blockId = "old";
    enrich_user_messages(list, true, true);
    EXPECT_EQ(shape(list[0]), (Shape{"B1 text @[a.rs] hi", "B2 text x"}));
    EXPECT_EQ(shape(list[1]), (Shape{"B1 text @[a.rs] hi"}));
    EXPECT_TRUE(list[2].blocks.empty());

    std::vector<Msg> empty;
    enrich_user_messages(empty, true, true);
    EXPECT_TRUE(empty.empty());
}

TEST_F(ImagePlaceholders, PerMessageCallsEqualOneCall) {
    const std::vector<Msg> source = {
        msg("user", {placeholder_text("/tmp/clipboard-1.png look"), placeholder_image("/x.png")}),
        msg("user", {placeholder_text("[Image #1] again"), placeholder_image("/y.png")}),
    };
    // Long enough that its ranges are enriched side by side.
    std::vector<Msg> whole;
    // 3000 copies of the pair make 6000 messages, so the index modulo 2 finds the source of each
    // below.
    for (int k = 0; k < 3000; ++k) whole.insert(whole.end(), source.begin(), source.end());
    enrich_user_messages(whole, true, false);
    for (size_t i = 0; i < whole.size(); ++i) {
        std::vector<Msg> one = {source[i % source.size()]};
        enrich_user_messages(one, true, false);
        ASSERT_EQ(one[0], whole[i]) << i;
    }
    // Label numbers start again in each message: this image is #1 although the message before it
    // ends up with two.
    EXPECT_EQ(shape(whole[1]), (Shape{"B1 text [Image #1] again", "B2 image /y.png @[Image #1]"}));
}
