/*
 * Runs the passes that rework a finished list of Codex messages, on lists built by hand: repeated
 * reasoning is merged, answers are linked to the calls that asked, and child threads that cannot
 * be read are dropped. The passes change the list in place, so each test looks at the same vector
 * before and after. Linking goes by position in the list, since a question counts only if it
 * stands before its answer. The last test runs merging and then linking on a list of over 9000
 * messages and expects what a short list gives.
 */
#include <gtest/gtest.h>

#include "agents/codex/post_passes.hpp"

using namespace tallow;

namespace {
// The line number goes into both the timestamp and the locator, so a merged message shows which
// record each of the two came from.
Msg thinking(std::string uuid, std::optional<std::string> turn, std::optional<std::string> text, uint64_t line) {
    Msg m;
    m.role = "assistant";
    m.uuid = std::move(uuid);
    m.turnId = std::move(turn);
    m.timestamp = "ts" + std::to_string(line);
    Block b;
    b.kind = "thinking";
    b.text = std::move(text);
    // A missing text is marked as unavailable, and the merge has to clear that mark once it fills
    // the text in.
    if (!b.text) b.thinkingUnavailable = true;
    m.blocks.push_back(std::move(b));
    m.sourceLocator = JsonlLocator{"p", line};
    return m;
}

Msg ask(std::string call_id, std::string input) {
    Msg m;
    m.role = "assistant";
    Block b;
    b.kind = "tool_use";
    b.toolName = "request_user_input_async";
    b.toolId = std::move(call_id);
    b.toolInput = std::move(input);
    m.blocks.push_back(std::move(b));
    return m;
}

Msg reply(std::string body, bool with_image = false) {
    Msg m;
    m.role = "user";
    if (with_image) {
        Block img;
        img.kind = "image";
        img.rare().imageSrc = "i";
        m.blocks.push_back(img);
    }
    // The spaces before the tag and the newline after it are deliberate: the reply must be
    // recognised with blanks around it.
    m.blocks.push_back(new_block("text", "  <send_user_message_question_reply>" + body + "</send_user_message_question_reply>\n"));
    return m;
}

// The item id is JSON inside a JSON string, hence the escaped quotes: for call_1 and 0 it reads
// ["request_user_input_async","call_1",0]. Question and answer are inserted as they are, so they
// must not contain quotes or backslashes.
std::string answer(const std::string& call, int index, const std::string& q, const std::string& a = "yes") {
    return R"({"questionItemId":"[\"request_user_input_async\",\")" + call + R"(\",)" + std::to_string(index) +
           R"(]","question":")" + q + R"(","answer":")" + a + R"("})";
}
}  // namespace

TEST(PostPasses, MergeReasoning) {
    std::vector<Msg> ms = {thinking("a", std::nullopt, std::nullopt, 1), thinking("a", "t", "x", 2),
                           thinking("a", std::nullopt, "filled", 3), thinking("a", std::nullopt, "later", 4),
                           thinking("b", std::nullopt, "y", 5)};
    Msg two = thinking("b", std::nullopt, "y", 6);
    // A second block keeps this message from merging with the other b, although uuid and turn are
    // equal. Six messages therefore become four.
    two.blocks.push_back(new_block("text", "z"));
    ms.push_back(two);
    merge_reasoning_messages(ms);
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].blocks[0].text, "filled");
    EXPECT_FALSE(ms[0].blocks[0].thinkingUnavailable);
    EXPECT_EQ(ms[0].timestamp, "ts1");
    EXPECT_EQ(std::get<JsonlLocator>(*ms[0].sourceLocator).line, 3u);
    EXPECT_EQ(ms[1].turnId, "t");
    EXPECT_EQ(ms[2].uuid, "b");
    EXPECT_EQ(ms[3].blocks.size(), 2u);
}

TEST(PostPasses, QuestionReplies) {
    std::vector<Msg> ms = {
        ask("call_1", R"({"questions":[{"title":"Go?"},{"title":"Where?"}]})"),
        reply("[" + answer("call_1", 0, "Go?") + "," + answer("call_1", 1, "where?") + "," + answer("call_2", 0, "Q") + "]", true),
        reply("[" + answer("call_1", 0, "Go?") + "," + answer("call_1", 0, "Go?") + "]"),
        reply("[" + answer("bad", 0, "Go?") + "]"),
        reply("[]"),
        ask("call_2", R"({"questions":[{"title":"Q"}]})"),
    };
    link_question_replies(ms);
    ASSERT_EQ(ms[1].blocks.size(), 4u);
    EXPECT_EQ(ms[1].blocks[0].kind, "image");
    const auto& q0 = *ms[1].blocks[1].questionReply();
    EXPECT_EQ(q0.callId, "call_1");
    EXPECT_EQ(q0.answer, "yes");
    EXPECT_TRUE(q0.linked);
    EXPECT_FALSE(ms[1].blocks[2].questionReply()->linked);  // case differs
    EXPECT_FALSE(ms[1].blocks[3].questionReply()->linked);  // asked only later
    EXPECT_EQ(ms[1].blocks[3].questionReply()->toolName, "request_user_input_async");
    // These replies are left as plain text: one answers the same question twice, one has a call id
    // that is not accepted, and one has an empty list.
    for (int i : {2, 3, 4}) EXPECT_EQ(ms[i].blocks.at(0).kind, "text") << i;

    // Two calls with the same id leave it open which one was answered. The reply still becomes a
    // block of its own, but without a link.
    std::vector<Msg> twice = {ask("call_1", R"({"questions":[{"title":"Go?"}]})"),
                              ask("call_1", R"({"questions":[{"title":"Go?"}]})"), reply("[" + answer("call_1", 0, "Go?") + "]")};
    link_question_replies(twice);
    EXPECT_FALSE(twice[2].blocks.at(0).questionReply()->linked);
}

TEST(PostPasses, ChildLinksDropUnreadableChildren) {
    // No Codex home to resolve against: every child id is dropped, and an
    // author with one child lends it to its messages before that.
    std::vector<Msg> ms(1);
    Block started;
    started.kind = "agent_event";
    started.rare().agentAuthor = "/a";
    started.rare().agentActivity = "started";
    started.rare().childThreadIds = {"c1"};
    Block said;
    said.kind = "agent_event";
    said.rare().agentAuthor = "/a";
    ms[0].blocks = {started, said};
    attach_child_threads("/nonexistent-codex-home", "parent", ms);
    EXPECT_TRUE(ms[0].blocks[0].childThreadIds().empty());
    // This block named no child itself, so it must be empty also after borrowing c1 from the block
    // of the same author.
    EXPECT_TRUE(ms[0].blocks[1].childThreadIds().empty());
}

TEST(PostPasses, ALongListGivesWhatAShortOneGives) {
    // Past a few thousand messages the passes look at ranges side by side,
    // and the reasoning kept moves forward over the messages merged away.
    auto filler = [] {
        // Neither pass has anything to do with a tool result, so each filler must come out
        // unchanged and only its position may move.
        Msg m;
        m.role = "user";
        Block b = new_block("tool_result", "out");
        b.toolId = "call_x";
        m.blocks.push_back(std::move(b));
        return m;
    };
    std::vector<Msg> asks = {ask("call_1", R"({"questions":[{"title":"Go?"}]})"),
                             reply("[" + answer("call_1", 0, "Go?") + "]")};
    std::vector<Msg> ms = {thinking("a", std::nullopt, std::nullopt, 1), thinking("a", std::nullopt, "filled", 2),
                           thinking("b", "t", "x", 3)};
    const std::size_t fillers = 9000;
    for (std::size_t i = 0; i < fillers; ++i) ms.push_back(filler());
    // Its partner is at the start, 9000 messages earlier, so the merge has to work across the
    // ranges.
    ms.push_back(thinking("b", "t", "again", 4));
    ms.insert(ms.end(), asks.begin(), asks.end());
    merge_reasoning_messages(ms);
    link_question_replies(ms);
    // The long list took its copies before any linking, so asks is linked on its own here and
    // serves as the short list to compare with.
    link_question_replies(asks);
    // Of the four reasoning messages two remain, followed by the fillers, the question and its
    // reply.
    ASSERT_EQ(ms.size(), 2 + fillers + 2);
    EXPECT_EQ(ms[0].blocks[0].text, "filled");
    EXPECT_EQ(ms[1].uuid, "b");
    EXPECT_EQ(ms[1].blocks[0].text, "x");
    EXPECT_EQ(ms[2], filler());
    EXPECT_EQ(ms[ms.size() - 2], asks[0]);
    EXPECT_EQ(ms.back(), asks[1]);
    EXPECT_TRUE(ms.back().blocks.at(0).questionReply()->linked);
}
