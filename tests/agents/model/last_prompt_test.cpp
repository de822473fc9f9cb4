/*
 * Tests a search that goes through a session file from its end and returns the first prompt a line
 * parser accepts, and the Claude parser used with it. The search tests write files into a
 * temporary directory and pass either a recording parser, whose list of seen lines shows what was
 * offered and where the search stopped, or the Claude parser, which also has a table of its own.
 * The last test compares the search with a forward read of copied sessions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "agents/claude/claude_prompt_line.hpp"
#include "agents/model/last_prompt.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

std::string user_line(const std::string& prompt) {
    return R"({"type":"user","message":{"role":"user","content":")" + prompt + R"("}})";
}
const std::string kAssistant = R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})";
const std::string kToolResult =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}})";

// A parser that takes lines beginning with "P:" and records every line offered.
struct RecordingParser {
    // Grows over all searches made with the same parser, so one check at the end can cover several
    // files. It holds copies, as an offered view need not outlast the call.
    std::vector<std::string> seen;
    // The returned function keeps a pointer to this object, so the parser must stay alive and in
    // place until the search is done.
    PromptLineParser fn() {
        return [this](std::string_view line) -> std::optional<std::string> {
            seen.emplace_back(line);
            if (line.starts_with("P:")) return std::string(line.substr(2));
            return std::nullopt;
        };
    }
};

class LastPrompt : public ::testing::Test {
protected:
    tmtest::IsolatedEnv env_;
    tmtest::TempDir dir_;
};

}  // namespace

TEST_F(LastPrompt, OffersLinesNewestFirstTrimmed) {
    RecordingParser p;
    // Blank lines are not offered at all: of five lines only y, x and P:first arrive, without the
    // spaces and carriage returns around them.
    auto path = dir_.write("s.jsonl", "P:first\n  x \r\n\n \t\ny\r\n");
    EXPECT_EQ(find_last_line_backwards(path, p.fn()), "first");
    EXPECT_EQ(p.seen, (std::vector<std::string>{"y", "x", "P:first"}));
}

TEST_F(LastPrompt, NothingFromEmptyMissingBlankOrSpecialFiles) {
    RecordingParser p;
    EXPECT_EQ(find_last_line_backwards(dir_.write("empty.jsonl", ""), p.fn()), std::nullopt);
    EXPECT_EQ(find_last_line_backwards(dir_.path() / "missing.jsonl", p.fn()), std::nullopt);
    EXPECT_EQ(find_last_line_backwards(dir_.write("blank.jsonl", "\n  \r\n\t\n"), p.fn()), std::nullopt);
    EXPECT_EQ(find_last_line_backwards(dir_.path(), p.fn()), std::nullopt);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // search that opened it plainly would hang the test.
    const fs::path fifo = dir_.path() / "fifo.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(find_last_line_backwards(fifo, p.fn()), std::nullopt);  // must not block
    EXPECT_TRUE(p.seen.empty());
}

TEST_F(LastPrompt, FindsAPromptTwoMiBBeforeTheEndOfAThreeMiBFile) {
    // The prompt, then about 2 MiB of lines that give nothing, one of them 1.5 MiB
    // long so that it straddles window boundaries, then a half-written last line.
    std::string body = std::string(900 * 1024, 'h') + "\n" + "P:the one\n";
    const size_t prompt_end = body.size();
    while (body.size() < prompt_end + 200 * 1024) body += kAssistant + "\n";
    body += std::string(1536 * 1024, 'z') + "\n";
    while (body.size() < prompt_end + 2 * 1024 * 1024) body += kAssistant + "\n";
    // Holds P: but does not begin with it, so the recording parser turns it down; to the Claude
    // parser it is JSON cut short.
    body += R"({"type":"user","message":{"content":"P:half)";
    // The body is at least 900 KiB plus 2 MiB, or 2948 KiB, which clears this bound of 2872 KiB.
    ASSERT_GT(body.size(), 3u * 1024 * 1024 - 200 * 1024);

    RecordingParser p;
    auto path = dir_.write("big.jsonl", body);
    EXPECT_EQ(find_last_line_backwards(path, p.fn()), "the one");
    size_t long_lines = 0;
    const std::string long_line(1536 * 1024, 'z');  // made once: thousands of lines are compared with it
    for (const std::string& s : p.seen) long_lines += s == long_line;
    // One match means that the long line was offered whole and once, not in pieces from several
    // windows.
    EXPECT_EQ(long_lines, 1u);
    EXPECT_EQ(p.seen.front().substr(0, 10), R"({"type":"u)");

    // The same file with a Claude prompt where the marker was.
    const std::string claude =
        std::string(900 * 1024, 'h') + "\n" + user_line("fix the bug") + "\n" + body.substr(prompt_end);
    EXPECT_EQ(find_last_line_backwards(dir_.write("claude.jsonl", claude), claude_prompt_from_line), "fix the bug");
}

TEST_F(LastPrompt, OnlyTheLastWindowIsReadWhenThePromptIsNearTheEnd) {
    std::string body;
    while (body.size() < 3 * 1024 * 1024) body += "P:old\n";
    body += "P:new\n";
    RecordingParser p;
    EXPECT_EQ(find_last_line_backwards(dir_.write("s.jsonl", body), p.fn()), "new");
    // The older lines would be accepted too, so a count of one shows that the search stopped at
    // the newest.
    EXPECT_EQ(p.seen.size(), 1u);
}

TEST_F(LastPrompt, FirstLineWithoutLineFeedAndLongFirstLine) {
    RecordingParser p;
    EXPECT_EQ(find_last_line_backwards(dir_.write("one.jsonl", "P:only"), p.fn()), "only");
    // A first line longer than a window is still read whole.
    const std::string long_first = "P:" + std::string(2 * 1024 * 1024 + 7, 'q');
    EXPECT_EQ(find_last_line_backwards(dir_.write("long.jsonl", long_first + "\nx\n"), p.fn()),
              long_first.substr(2));
}

TEST_F(LastPrompt, GivesUpOnAPartialLineBeyond64MiB) {
    // Writing the file in pieces keeps the test's own memory small.
    const fs::path path = dir_.path() / "huge.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << "P:too far\n";
        const std::string chunk(1024 * 1024, 'w');
        // 65 MiB without a line feed make one line that is 1 MiB over the limit. The search must
        // end there: neither this line nor the prompt before it is offered.
        for (int i = 0; i < 65; ++i) out << chunk;
        out << "\nlast\n";
    }
    RecordingParser p;
    EXPECT_EQ(find_last_line_backwards(path, p.fn()), std::nullopt);
    EXPECT_EQ(p.seen, (std::vector<std::string>{"last"}));
}

TEST(ClaudePromptLine, ReadsUserRecordsOnly) {
    struct Case {
        std::string line;
        std::optional<std::string> want;
    };
    // A text block of spaces is dropped, and the remaining texts are joined by a space, as in the
    // case with an image label. A record marked isMeta gives nothing, while one marked isSidechain
    // still counts.
    const std::vector<Case> cases = {
        {user_line("hello there"), "hello there"},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"   "},{"type":"text","text":"rename the file"}]}})",
         "rename the file"},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"[Image #1]"},{"type":"image"},{"type":"text","text":"what?"}]}})",
         "[Image #1] what?"},
        {R"({"type":"user","isMeta":true,"message":{"content":"Caveat: generated\n<command-name>/clear</command-name>"}})",
         std::nullopt},
        {R"({"type":"user","isSidechain":true,"message":{"content":"side ask"}})", "side ask"},
        {kToolResult, std::nullopt},
        {kAssistant, std::nullopt},
        {R"({"type":"user","message":{"content":42}})", std::nullopt},
        {R"({"type":"user","message":"text"})", std::nullopt},
        {R"({"type":"user"})", std::nullopt},
        {R"(["type","user"])", std::nullopt},
        {R"({"type":"user","message":{"content":"cut)", std::nullopt},
        {std::string(1100, '[') + std::string(1100, ']'), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(claude_prompt_from_line(c.line), c.want) << c.line.substr(0, 80);
}

TEST_F(LastPrompt, ClaudeSessionSkipsToolResultsAndHalfLines) {
    const std::string file = user_line("first ask") + "\n" + kAssistant + "\n" + user_line("second ask") + "\r\n" +
                             kAssistant + "\n" + kToolResult + "\n" + kAssistant + "\n" +
                             R"({"type":"user","message":{"content":"never fin)";
    // From the end, the cut line, an assistant line, a tool result and another assistant line give
    // nothing, so the second ask is met before the first.
    EXPECT_EQ(find_last_line_backwards(dir_.write("c.jsonl", file), claude_prompt_from_line), "second ask");
    EXPECT_EQ(find_last_line_backwards(dir_.write("d.jsonl", "  " + user_line("solo") + "  \r\n"),
                                       claude_prompt_from_line),
              "solo");
    EXPECT_EQ(find_last_line_backwards(dir_.write("e.jsonl", kAssistant + "\n" + kToolResult + "\n\n"),
                                       claude_prompt_from_line),
              std::nullopt);
}

TEST_F(LastPrompt, RealClaudeSessionsAgreeWithAForwardRead) {
    const fs::path copy = dir_.path() / "home";
    if (!tmtest::copy_real_homes(copy)) GTEST_SKIP() << "real agent homes not present";
    size_t sessions = 0, with_prompt = 0;
    for (const auto& entry : fs::recursive_directory_iterator(copy / ".claude" / "projects")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        std::optional<std::string> forward;
        std::ifstream in(entry.path(), std::ios::binary);
        // Each later prompt replaces the earlier one, so forward ends as the last in the file,
        // which the backward search should meet first.
        for (std::string line; std::getline(in, line);)
            if (auto p = claude_prompt_from_line(line)) forward = p;
        EXPECT_EQ(find_last_line_backwards(entry.path(), claude_prompt_from_line), forward) << entry.path();
        ++sessions;
        with_prompt += forward.has_value();
    }
    // Without these floors the test would pass on an empty tree, or on sessions where both reads
    // find nothing.
    EXPECT_GT(sessions, 10u);
    EXPECT_GT(with_prompt, 5u);
}
