/*
 * Tests hold the reading of rollout files, which are JSON lines, to two results: the time of the
 * last conversational record, and a summary made of title, recorded name and message count. Small
 * helpers put the lines together as raw text, a temporary folder holds the files, and the
 * functions under test take a path with a modified time and a size. That pair is the stamp under
 * which answers are cached for a path, so a test moves the stamp when it wants a fresh read and
 * repeats it when the cached answer is the point. Later tests drive RolloutFactsReading by hand:
 * run over pieces, join in file order, store under a stamp, then ask the ordinary functions what
 * was learnt. The expected values there come from a read of the whole file or from a plain
 * reference reader kept in this code.
 */
#include "agents/codex/rollout_facts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <set>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/values.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using codextest::join_lines;

namespace {

// The payload is spliced in as it stands, with no quoting or checking, so the caller hands over
// JSON text. Broken payloads go through the same way, which is how cases build lines that look
// like events and do not parse.
std::string facts_ev(const std::string& payload, const std::string& ts = "2025-01-01T00:00:05Z") {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":)" + payload + "}";
}
// The record time and the start time inside the payload differ by 250 ms, so a result ending in
// 250 shows that the start time was used and not the time of the line.
const std::string kFactsMeta =
    R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"t1","cwd":"/w","timestamp":"2025-01-01T00:00:00.250Z"}})";

}  // namespace

// Midnight UTC on 2025-01-01 is 1735689600 in Unix seconds, so the default time of facts_ev, five
// seconds later, comes out as 1735689605000 ms. A line that is not a conversational record, or has
// no usable time, must give no value at all instead of zero.
TEST(CodexLineActivity, DecidesConversationalRecordsStrictly) {
    // Strictness depends on whose field it is: a second "type" in the record rejects the line,
    // while a repeated unknown "x" is passed over. Text that is only blanks is no message, yet a
    // user message with blank text still counts when it has an image. In the array form the
    // payload needs its full length: seven elements with the time in sixth place give 7, and the
    // same array cut to six gives nothing.
    struct Case {
        std::string line;
        std::optional<uint64_t> want;
    } cases[] = {
        {facts_ev(R"({"type":"agent_message","message":"done","phase":"commentary"})"), 1735689605000},
        {facts_ev(R"({"type":"agent_message","message":"  "})"), std::nullopt},
        {facts_ev(R"({"type":"user_message","message":" ","images":["x"]})"), 1735689605000},
        {facts_ev(R"({"type":"user_message","message":" ","images":[]})"), std::nullopt},
        {facts_ev(R"({"type":"user_message","message":"say \"hi\"\nthere"})"), 1735689605000},
        {facts_ev(R"({"type":"item_completed","item":{"type":"UserMessage"}})"), 1735689605000},
        {facts_ev(R"({"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"reasoning","text":"x"},{"type":"text","text":" "}]}})"),
         std::nullopt},
        {facts_ev(R"({"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"output_text","text":"x"}]}})"),
         1735689605000},
        // Times: completed_at_ms without (or with a pre-1970) timestamp; neither gives none.
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"x","completed_at_ms":42}})", 42},
        {facts_ev(R"({"type":"agent_message","message":"x","completed_at_ms":42})", "1960-01-01T00:00:00Z"), 42},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}})", std::nullopt},
        // Strict decoding: repeated own field, wrong types, floats; other members skipped.
        {R"({"type":"event_msg","type":"event_msg","payload":{"type":"agent_message","message":"x","completed_at_ms":1}})",
         std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"x","completed_at_ms":1.0}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"x","completed_at_ms":-1}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":5,"completed_at_ms":1}})", std::nullopt},
        {R"({"type":"event_msg","x":1,"x":[2],"payload":{"type":"agent_message","message":"x","completed_at_ms":1}})", 1},
        {R"({"type":"response_item","payload":{"type":"agent_message","message":"x","completed_at_ms":1}})", std::nullopt},
        // The array forms.
        {R"(["event_msg",null,["agent_message","x",null,null,null,7,null]])", 7},
        {R"(["event_msg",null,["agent_message","x",null,null,null,7]])", std::nullopt},
        {R"(["event_msg",null,{"type":"item_completed","completed_at_ms":9,"item":["AgentMessage",[["text","hi"]]]}])", 9},
        // Escaped type names are decoded; the names elsewhere make no record.
        {facts_ev(R"({"type":"agent\u005fmessage","message":"x"})"), 1735689605000},
        {facts_ev(R"({"type":"\u0075ser_message","message":"x"})"), 1735689605000},
        {facts_ev(R"({"type":"item_complet\u0065d","item":{"type":"UserMessage"}})"), 1735689605000},
        {facts_ev(R"({"type":"token_count","info":{"message":"agent_message","item":"item_completed"}})"), std::nullopt},
        {facts_ev(R"({"type":"agent_message","message":"x"})") + " x", std::nullopt},
        {facts_ev(R"({"type":"agent_message","message":"x"})") + "\r", 1735689605000},
        // Lines longer than most, parsed apart from the short ones.
        {facts_ev(R"({"type":"agent_message","message":")" + std::string(40000, 'x') + R"("})"), 1735689605000},
        {facts_ev(R"({"type":"agent_message","message":")" + std::string(40000, 'x') + R"(})"), std::nullopt},
    };
    // The line itself is printed on failure, since the cases have no names; for the two
    // 40000-character cases that makes very long output.
    for (const auto& c : cases) EXPECT_EQ(line_activity_ms(c.line), c.want) << c.line;
}

// Each file here gets an invented stamp instead of its real one, which works because the stamp is
// only a cache key and, as a last resort, the answer. Expected times are midnight plus the seconds
// written in the line: 00:00:02 gives 1735689602000.
TEST(CodexLastActivity, ReadsBackwardsAcrossBlocksAndFallsBack) {
    tmtest::TempDir dir;
    // The conversation ends with an agent message followed by other records.
    fs::path a = dir.write("a.jsonl", join_lines({kFactsMeta, facts_ev(R"({"type":"user_message","message":"q"})", "2025-01-01T00:00:01Z"),
                                                  facts_ev(R"({"type":"agent_message","message":"a"})", "2025-01-01T00:00:02Z"),
                                                  facts_ev(R"({"type":"token_count","info":null})", "2025-01-01T00:00:09Z")}));
    // This is what the caller already knows of the session. Its start time is the fallback when no
    // conversational line is found, so the results below show whether the file or the fallback
    // answered.
    CodexSessionMeta meta;
    meta.timestamp = "2025-01-01T00:00:00.250Z";
    // The token_count record at 00:00:09 is the later line but no conversation, so the search has
    // to step over it and stop at the agent message at 00:00:02.
    EXPECT_EQ(rollout_last_message_ms(a, 1, 1, meta), 1735689602000);

    // A last line of 200 KiB, put together from four blocks.
    std::string big = facts_ev(R"({"type":"agent_message","message":")" + std::string(200 * 1024, 'x') + "\"}",
                         "2025-01-01T00:00:07Z");
    // The message alone is 204800 bytes and three blocks of 65536 hold 196608, so the line reaches
    // into a fourth block. A search that gave up on a line not complete within its block would
    // fall back to the start time.
    fs::path b = dir.write("b.jsonl", join_lines({kFactsMeta, big}));
    EXPECT_EQ(rollout_last_message_ms(b, 1, 1, meta), 1735689607000);

    // Exactly one block: the first line is tried too.
    std::string first = facts_ev(R"({"type":"agent_message","message":"y"})", "2025-01-01T00:00:03Z");
    // One newline, the blanks and one more newline fill up what the first line leaves of 65536
    // bytes, hence the 2 taken off. The file then starts exactly where the block starts, with no
    // newline before the first line to mark its beginning.
    std::string pad = "\n" + std::string(65536 - first.size() - 2, ' ') + "\n";
    fs::path c = dir.write("c.jsonl", first + pad);
    // The next check means nothing unless the size is exact, so a wrong size ends the test here
    // instead of letting it pass for another reason.
    ASSERT_EQ(fs::file_size(c), 65536u);
    EXPECT_EQ(rollout_last_message_ms(c, 1, 1, meta), 1735689603000);

    // Without a conversational line: the meta time, else the file time.
    fs::path d = dir.write("d.jsonl", join_lines({kFactsMeta}));
    EXPECT_EQ(rollout_last_message_ms(d, 77, 1, meta), 1735689600250);
    // The empty meta has no start time, so the modified time 77 is what remains. The size changes
    // from 1 to 2 to ask under another stamp than the line above, since path and modified time are
    // the same.
    EXPECT_EQ(rollout_last_message_ms(d, 77, 2, CodexSessionMeta{}), 77);

    // A compressed rollout named by its plain path is read forwards.
    fs::path z = dir.path() / "z.jsonl";
    // Only the name with .zst exists on disk, while the query below asks for z.jsonl. The look-up
    // has to find the compressed neighbour by itself.
    codextest::write_bytes(dir.path() / "z.jsonl.zst",
                           codextest::zstd_compress(join_lines({kFactsMeta, facts_ev(R"({"type":"agent_message","message":"a"})", "2025-01-01T00:00:04Z")})));
    EXPECT_EQ(rollout_last_message_ms(z, 1, 1, meta), 1735689604000);

    // Unchanged stamp: answered from the cache without reading the file again.
    fs::remove(a);
    EXPECT_EQ(rollout_last_message_ms(a, 1, 1, meta), 1735689602000);
    // Size 9 is a stamp that was not cached, and the file is gone by now, so the answer drops to
    // the start time in the meta. Together with the line above it shows that the size is part of
    // the key.
    EXPECT_EQ(rollout_last_message_ms(a, 1, 9, meta), 1735689600250);
}

// A walked file that carries the activity the data folder kept answers from
// it, as the look-up by path would, without the file; one without falls back.
TEST(CodexLastActivity, AWalkedFileAnswersFromTheActivityItCarries) {
    tmtest::TempDir dir;
    const std::string read = dir.write("read.jsonl", join_lines({kFactsMeta, facts_ev(R"({"type":"agent_message","message":"a"})", "2025-01-01T00:00:02Z")})).string();
    const std::string gone = (dir.path() / "gone.jsonl").string();
    CodexSessionMeta started;
    started.timestamp = "2025-01-01T00:00:00.250Z";
    // The path is held by reference, so the strings it names have to outlive the table; both are
    // locals declared above it. The other members are copies.
    struct Case {
        const std::string& path;
        std::optional<KeptActivity> kept;
        CodexSessionMeta meta;
        int64_t want;
    };
    // The flag in the kept activity decides whether its number is used: with true, 42 is the
    // answer; with false, the 42 is passed over and the start time answers. With false and no
    // start time, the file time 31 is left. Only the entry without kept activity needs a file, so
    // it alone names one that exists.
    const Case cases[] = {
        {gone, KeptActivity{true, 42}, started, 42},
        {gone, KeptActivity{false, 42}, started, 1735689600250},
        {gone, KeptActivity{false, 0}, CodexSessionMeta{}, 31},
        {read, std::nullopt, started, 1735689602000},
    };
    const CodexRolloutFacts facts;
    for (const Case& c : cases) {
        // The 31 is the modified time and doubles as the last fallback. It differs from 42 and
        // from the times in the records, so each result points to one source.
        RolloutEntry entry{c.path, c.meta, 31, 5, c.kept};
        EXPECT_EQ(facts.entry_last_message_ms(entry), c.want) << c.path;
    }
}

// The message count has three possible sources, and just one is used for a file: user and agent
// items if there is a user item, else user and agent events if there is a user event, else user
// response items. The cases cover each source and what each leaves out.
TEST(CodexRolloutSummary, CountsTitlesAndNames) {
    tmtest::TempDir dir;
    // The extra text follows directly on the closing quote of the type, so it has to be empty or
    // begin with a comma.
    auto item = [](const std::string& type, const std::string& extra) {
        return facts_ev(R"({"type":"item_completed","item":{"type":")" + type + "\"" + extra + "}}");
    };
    auto resp_user = [](const std::string& text) {
        return R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
               text + R"("}]}})";
    };
    // In the first case u1 appears twice and counts once, the user item without an id adds one,
    // and the agent item without a phase adds one: 3, with both events and the commentary item
    // left out. In the second, two user events and one agent event give 3, and the injected
    // context counts although it gives no title. In the long event case the "cut" line lacks its
    // closing quote and does not parse, so the count is 2.
    struct Case {
        std::vector<std::string> lines;
        std::string title;
        std::optional<std::string> name;
        uint64_t count;
    } cases[] = {
        // Items win over events; a repeated item id counts once; commentary does not count.
        {{kFactsMeta, facts_ev(R"({"type":"user_message","message":"first prompt"})"),
          item("UserMessage", R"(,"id":"u1","content":[{"type":"text","text":"first prompt"}])"),
          item("UserMessage", R"(,"id":"u1")"), item("UserMessage", ""), item("AgentMessage", ""),
          item("AgentMessage", R"(,"phase":"commentary")"),
          facts_ev(R"({"type":"agent_message","message":"x"})")},
         "first prompt", std::nullopt, 3},
        // Injected context gives no title; renames: blank ignored, last kept, trimmed.
        {{kFactsMeta, facts_ev(R"({"type":"user_message","message":"<environment_context>x</environment_context>"})"),
          facts_ev(R"({"type":"user_message","message":"real one"})"),
          facts_ev(R"({"type":"thread_name_updated","thread_name":" A "})"),
          facts_ev(R"({"type":"thread_name_updated","thread_name":"  "})"),
          facts_ev(R"({"type":"agent_message","message":"x","phase":"final"})")},
         "real one", "A", 3},
        // Only response items: counted, title from the first with a title.
        {{kFactsMeta, resp_user("<environment_context>x</environment_context>"), resp_user("hello"), resp_user("again")},
         "hello", std::nullopt, 3},
        // Lines longer than most, parsed apart from the short ones.
        {{kFactsMeta, facts_ev(R"({"type":"user_message","message":"<environment_context>)" + std::string(40000, 'x') +
                    R"(</environment_context>"})"),
          facts_ev(R"({"type":"user_message","message":"long )" + std::string(20000, 'y') + R"("})"),
          facts_ev(R"({"type":"user_message","message":"cut )" + std::string(30000, 'z') + R"(})")},
         prompt_title("long " + std::string(20000, 'y')), std::nullopt, 2},
        {{kFactsMeta, resp_user("<environment_context>" + std::string(50000, 'x') + "</environment_context>"),
          resp_user("hello " + std::string(17000, 'h')), resp_user("again")},
         prompt_title("hello " + std::string(17000, 'h')), std::nullopt, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The number goes up while the name is built, so a failure message shows one more than the
        // number in the file name: trouble with s0.jsonl is reported as 1.
        fs::path p = dir.write("s" + std::to_string(n++) + ".jsonl", join_lines(c.lines));
        RolloutSummary s = summarize_rollout(p, 1, 1);
        EXPECT_EQ(s.prompt_title, c.title) << n;
        EXPECT_EQ(s.recorded_name, c.name) << n;
        EXPECT_EQ(s.message_count, c.count) << n;
    }
    // An unreadable rollout summarises empty, and the empty summary is cached.
    fs::path gone = dir.path() / "gone.jsonl";
    EXPECT_EQ(summarize_rollout(gone, 5, 5), RolloutSummary{});
    fs::path p = dir.write("gone.jsonl", join_lines(cases[0].lines));
    // The file exists now under the path just asked for, but the stamp is still 5 and 5, so the
    // empty summary from before answers. A caller that keeps the stamp while content changes gets
    // the old result; the next line moves the modified time to 6 and reads the three messages.
    EXPECT_EQ(summarize_rollout(p, 5, 5), RolloutSummary{});
    EXPECT_EQ(summarize_rollout(p, 6, 5).message_count, 3u);
}

namespace {

// Lines that a byte test could misjudge: escaped type names, other key orders
// and spacing, repeated keys, broken JSON, and the near misses around them.
const std::vector<std::string> kTrickyLines = {
    facts_ev(R"({"type":"user\u005fmessage","message":"escaped type"})"),
    facts_ev(R"({"type":"\u0061gent_message","message":"escaped type"})"),
    facts_ev(R"({"type":"item_complet\u0065d","item":{"type":"UserMessage","id":"z"}})"),
    facts_ev(R"({"type":"thread_name_upd\u0061ted","thread_name":"escaped"})"),
    R"({"type":"response_it\u0065m","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"esc"}]}})",
    R"({"type":"response_item","payload":{"type":"message","role":"\u0075ser","content":[{"type":"input_text","text":"esc"}]}})",
    R"({"payload":{"role":"user","content":[{"type":"input_text","text":"order"}],"type":"message"},"type":"response_item"})",
    R"(  {  "payload" : { "message" : "spaced" , "type" : "user_message" } }  )",
    R"({"payload":{"type":"token_count"},"payload":{"type":"user_message","message":"second payload"}})",
    R"({"payload":{"type":"token_count","type":"agent_message","message":"second type"}})",
    R"({"payload":{"type":"user_message","message":"cut)",
    R"({"type":"event_msg","payload":{"type":"token_count","info":{"message":"user_message"}}})",
    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"user"}]}})",
    R"({"type":"response_item","payload":{"type":"function_call_output","output":"{\"type\":\"user_message\",\"message\":\"x\"}"}})",
    R"({"type":"response_item","payload":{"type":"function_call_output","output":"C:\\users\\me"}})",
    R"({"type":"event_msg","payload":{"type":"agent_reasoning","text":"thinking"}})",
    R"(["event_msg",{"type":"user_message","message":"array record"}])",
    R"({"type":"event_msg","payload":"user_message"})",
    "not json at all",
};

}  // namespace

// The summary parses only lines that can count: leaving out the lines it does
// not parse changes no summary, whatever came before them (nothing yet, a
// prompt event, a user item), for tricky lines one by one and for all lines of
// real installs together (their effects could only add up, never cancel).
TEST(CodexRolloutSummary, LinesItDoesNotParseChangeNothing) {
    tmtest::IsolatedEnv env;
    std::vector<std::vector<std::string>> groups;
    for (const std::string& line : kTrickyLines) groups.push_back({line});
    // Real homes are an extra: without them the tricky lines alone carry the test. All lines found
    // under .codex go into one group, so they are probed together instead of costing several file
    // reads for each line.
    if (tmtest::copy_real_homes(env.home()) && fs::is_directory(env.home() / ".codex")) {
        std::vector<std::string> real;
        for (auto& e : fs::recursive_directory_iterator(env.home() / ".codex")) {
            if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
            std::istringstream in(tmtest::read_file(e.path()));
            for (std::string line; std::getline(in, line);) real.push_back(line);
        }
        groups.push_back(std::move(real));
    }
    // The contexts put the summary into its different states, since a line can matter in one and
    // not in another: a user response item, for example, counts only while there has been no
    // prompt event or user item.
    const std::vector<std::vector<std::string>> contexts = {
        {},
        {facts_ev(R"({"type":"user_message","message":"before"})")},
        {facts_ev(R"({"type":"item_completed","item":{"type":"UserMessage","id":"a"}})")},
    };
    // The same probe file is rewritten for each question, so each question needs a stamp of its
    // own. With a fixed one the cache would hand back the first summary and the comparison would
    // always hold.
    int64_t stamp = 0;
    auto summary = [&](const std::vector<std::string>& file) {
        fs::path p = env.root() / "probe.jsonl";
        tmtest::write_bytes(p, join_lines(file));
        return summarize_rollout(p, ++stamp, 1);
    };
    std::size_t skipped = 0;
    for (const auto& group : groups) {
        std::vector<std::string> unparsed;
        // The test goes one way only. A line the filter lets through may still turn out not to
        // count, which costs a parse; a line it refuses must have no effect, because nothing looks
        // at it afterwards.
        for (const std::string& line : group)
            if (!summary_may_use_line(line)) unparsed.push_back(line);
        if (unparsed.empty()) continue;
        skipped += unparsed.size();
        for (const auto& context : contexts) {
            std::vector<std::string> with = context;
            with.insert(with.end(), unparsed.begin(), unparsed.end());
            ASSERT_EQ(summary(with), summary(context)) << unparsed.front();
        }
    }
    EXPECT_GT(skipped, 0u);  // the tricky lines alone leave some out; real homes, when present, many more
    // The escaped and reordered forms that do count are all parsed, wherever
    // in the line their marks stand.
    for (std::size_t i = 0; i < 10; ++i) {
        // The loop relies on the order of kTrickyLines: the first ten entries are the forms that
        // have to reach the parser, and the near misses stand after them. A new entry placed among
        // the first ten has to be of that kind too.
        const std::string& line = kTrickyLines[i];
        EXPECT_TRUE(summary_may_use_line(line)) << line;
        // The entry that begins with blanks is checked as it stands but not padded, because this
        // test looks at the very first character.
        if (line.front() != '{') continue;
        for (std::size_t pad = 0; pad < 80; ++pad) {
            // The line becomes the value of "tail" in a larger object, so growing "pad" from 0 to
            // 79 characters moves its marks through 80 successive offsets, and the blanks before
            // the final brace vary the distance to the end. Nested like this the record no longer
            // counts, but the filter must still say yes: it judges marks, not structure.
            std::string padded = R"({"pad":")" + std::string(pad, 'x') + "\",\"tail\":" + line;
            padded += std::string(pad % 7, ' ') + "}";
            EXPECT_TRUE(summary_may_use_line(padded)) << padded;
        }
    }
}

// A whole read of a rollout, in runs and in parts read apart and joined in
// file order, learns the summary that reading it line by line gives, and the
// same last activity: marks at every place of a line, lines that do not count,
// blank and CRLF lines, a line that is not UTF-8 (reading stops there) and a
// last line without its end.
TEST(CodexRolloutSummary, ReadingInPartsAgreesWithLineByLine) {
    tmtest::TempDir dir;
    std::vector<std::string> lines = {kFactsMeta, "", "  \r"};
    for (std::size_t pad = 0; pad < 40; pad += 3) {
        const std::string p(pad, 'p');
        lines.push_back(facts_ev(R"({"pad":")" + p + R"(","type":"user_message","message":"prompt )" + p + "\"}"));
        // The padding runs over multiples of three, so the remainder by nine is 0, 3 or 6:
        // fourteen item lines share the ids u0, u3 and u6. Cut into parts, the same id turns up on
        // both sides of a cut, and adding up the counts of the parts instead of merging the ids
        // would give too many.
        lines.push_back(facts_ev(R"({"type":"item_completed","pad":")" + p + R"(","item":{"type":"UserMessage","id":"u)" +
                           std::to_string(pad % 9) + R"(","content":[{"type":"text","text":"item"}]}})"));
        lines.push_back(facts_ev(R"({"type":"agent_message","message":"answer )" + p + "\"}") + "\r");
        lines.push_back(R"({"pad":")" + p + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"resp )" +
                        p + R"("}]}})");
        lines.push_back(facts_ev(R"({"type":"thread_name_updated","thread_name":"name )" + p + "\"}"));
        lines.push_back(facts_ev(R"({"type":"token_count","pad":")" + p + R"(","info":{"message":"x"}})"));
    }
    lines.insert(lines.end(), kTrickyLines.begin(), kTrickyLines.end());
    const std::string text = join_lines(lines);
    const std::string tail = facts_ev(R"({"type":"agent_message","message":"last"})", "2025-01-01T00:00:30Z");
    // Only user records of the model's input: they give the count and title.
    std::string inputs = kFactsMeta + "\n";
    // There are 24 records here, with pads 0 to 69 in steps of three. The first four hold injected
    // context, so they count but give no title, and the title comes from "input 12". The agent
    // event appended later does not change the source, as there is no user event.
    for (std::size_t pad = 0; pad < 70; pad += 3)
        inputs += R"({"pad":")" + std::string(pad, 'p') +
                  R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                  (pad < 10 ? std::string("<environment_context>x</environment_context>") : "input " + std::to_string(pad)) +
                  "\"}]}}\n";
    // The contents differ mostly in how they end: with or without a final newline, with a blank
    // line before the last record, and with blank lines of 80000 and 70000 characters around it.
    // Those are longer than a 65536-byte block, so the search from the end meets whole blocks
    // without a record.
    const std::vector<std::string> contents = {
        inputs + tail,
        text + tail,
        text + "\n" + tail + "\n",
        text + facts_ev(R"({"type":"user_message","message":"bad \xff byte"})") + "\n" + text + tail,
        text + std::string(80000, ' ') + "\n" + tail + "\n" + std::string(70000, ' ') + "\n",
    };
    auto line_starts = [](const std::string& content) {
        std::vector<std::size_t> starts{0};
        // Stopping one short of the end keeps a final newline from adding a start at the end of
        // the content, which would make an empty last part.
        for (std::size_t i = 0; i + 1 < content.size(); ++i)
            if (content[i] == '\n') starts.push_back(i + 1);
        return starts;
    };
    // Feeds [begin, end) as runs of about `run_bytes`, each a copy with padding.
    auto feed = [](RolloutFactsReading& reading, std::string_view part, std::size_t run_bytes, bool ends_file) {
        std::size_t at = 0;
        do {
            std::size_t end = std::min(part.size(), at + run_bytes);
            if (end < part.size()) {
                // The cut moves on to just past the next newline, so a run consists of whole lines
                // whatever size was asked for. With a run size of 1 that gives runs of about one
                // line; with 1 MiB the whole part goes in at once.
                std::size_t nl = part.find('\n', end);
                end = nl == std::string_view::npos ? part.size() : nl + 1;
            }
            std::string buffer(part.substr(at, end - at));
            // Reserving changes the capacity and not the length, so the run is still exactly the
            // lines while memory behind them is there to be read. The buffer dies at the end of
            // each turn, so whatever a reading remembers from one run to the next has to be its
            // own copy.
            buffer.reserve(buffer.size() + 64);
            // The flag is true only for the run that reaches the end of the file, not for the end
            // of an earlier part. There the last line may lack its newline and still be complete.
            reading.run(buffer, buffer, ends_file && end == part.size());
            at = end;
        } while (at < part.size());
    };
    int64_t stamp = 100;
    int n = 0;
    for (const std::string& content : contents) {
        fs::path file = dir.write("c" + std::to_string(n++) + ".jsonl", content);
        const RolloutSummary want = summarize_rollout(file, ++stamp, 1);
        EXPECT_GT(want.message_count, 2u) << n;
        EXPECT_FALSE(want.prompt_title.empty()) << n;
        // The empty meta leaves the stamp as the only fallback, a small number such as 101, which
        // cannot be mistaken for the time of the last record, 00:00:30.
        const int64_t last = rollout_last_message_ms(file, stamp, 1, CodexSessionMeta{});
        EXPECT_EQ(last, 1735689630000) << n;
        const std::vector<std::size_t> starts = line_starts(content);
        // One part; two parts cut at each of several line starts; many parts.
        std::vector<std::vector<std::size_t>> splits = {{0, content.size()}};
        // Every seventh line start is tried as a single cut, and every fifth goes into the split
        // with many parts, which keeps the number of combinations down while cuts still fall
        // beside different kinds of line.
        for (std::size_t i = 1; i < starts.size(); i += 7) splits.push_back({0, starts[i], content.size()});
        std::vector<std::size_t> many;
        for (std::size_t i = 0; i < starts.size(); i += 5) many.push_back(starts[i]);
        many.push_back(content.size());
        splits.push_back(many);
        for (const auto& cuts : splits) {
            for (std::size_t run_bytes : {std::size_t(1), std::size_t(300), std::size_t(1) << 20}) {
                RolloutFactsReading whole;
                std::vector<std::unique_ptr<RolloutFactsReading>> later;
                for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
                    RolloutFactsReading& r = k == 0 ? whole : *later.emplace_back(std::make_unique<RolloutFactsReading>());
                    feed(r, std::string_view(content).substr(cuts[k], cuts[k + 1] - cuts[k]), run_bytes,
                         k + 2 == cuts.size());
                }
                // Joining goes in file order, because order decides results: the first usable
                // title and the last recorded name win. Each later part was read without knowing
                // what came before it, so the join has to settle what its lines meant.
                for (auto& r : later) whole.join(*r);
                // Stored under a name that is not a file, so nothing is read again.
                const fs::path gone = dir.path() / ("gone" + std::to_string(stamp) + ".jsonl");
                whole.store(gone, ++stamp, 1);
                // If the reading had stored nothing, the missing file would summarise empty, and
                // that differs from the wanted summary, which was checked to have more than two
                // messages and a title.
                ASSERT_EQ(summarize_rollout(gone, stamp, 1), want) << n << " parts " << cuts.size() - 1 << " runs " << run_bytes;
                const int64_t got = rollout_last_message_ms(gone, stamp, 1, CodexSessionMeta{});
                EXPECT_TRUE(got == last || got == stamp) << n;  // learnt, or left to a read of its own
                // With one part fed in one run the reading has seen the whole file at once, so
                // here the last activity has to be learnt; falling back to the stamp is accepted
                // only for the divided reads.
                if (cuts.size() == 2 && run_bytes > content.size()) EXPECT_EQ(got, last) << n;
            }
        }
    }
}

// A reading that left the middle of a file unread stores the last activity at
// once and, kept, gives the summary of the whole read once asked: only the
// bytes it left are read then (a non-UTF-8 line among them stops the summary
// there, as in a whole read). A kept reading whose file changed gives none.
TEST(CodexRolloutSummary, ReadingWithGapsIsFinishedWhenAsked) {
    tmtest::TempDir dir;
    std::vector<std::string> lines = {kFactsMeta};
    for (int i = 0; i < 30; ++i) {
        lines.push_back(facts_ev(R"({"type":"user_message","message":"prompt )" + std::to_string(i) + "\"}"));
        // Thirty item lines share seven ids, u0 to u6, so ids seen before the gap come back inside
        // it and after it. Finishing the summary has to merge them and not just add a count for
        // the bytes read later.
        lines.push_back(facts_ev(R"({"type":"item_completed","item":{"type":"UserMessage","id":"u)" + std::to_string(i % 7) +
                           R"(","content":[{"type":"text","text":"item"}]}})"));
        lines.push_back(facts_ev(R"({"type":"agent_message","message":"answer"})"));
        lines.push_back(facts_ev(R"({"type":"thread_name_updated","thread_name":"name )" + std::to_string(i) + "\"}"));
    }
    lines.insert(lines.end(), kTrickyLines.begin(), kTrickyLines.end());
    const std::string text = join_lines(lines);
    const std::string tail = facts_ev(R"({"type":"agent_message","message":"last"})", "2025-01-01T00:00:30Z") + "\n";
    const std::vector<std::string> contents = {
        text + tail,
        text + facts_ev(R"({"type":"user_message","message":"bad \xff byte"})") + "\n" + text + tail,
        text + tail + facts_ev(R"({"type":"token_count","info":null})") + "\n",
    };
    int n = 0;
    for (const std::string& content : contents) {
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i + 1 < content.size(); ++i)
            if (content[i] == '\n') starts.push_back(i + 1);
        for (std::size_t a = 1; a < starts.size(); a += 11) {
            for (std::size_t b = a + 1; b < starts.size(); b += 13) {
                const fs::path file = dir.write("g" + std::to_string(n++) + ".jsonl", content);
                // The real stamp is needed here, unlike in the tests with invented ones, because a
                // kept reading is compared with the file on disk before it is finished.
                const FileStamp stamp = *file_stamp(file);
                RolloutFactsReading reading;
                std::string head = content.substr(0, starts[a]), rest = content.substr(starts[b]);
                head.reserve(head.size() + 64);
                rest.reserve(rest.size() + 64);
                reading.run(head, head, false);
                // The gap is given as byte offsets into the file, begin included and end excluded,
                // between the run before it and the run after it. Both ends are line starts, so no
                // line is split between a run and the gap.
                reading.skipped(starts[a], starts[b]);
                reading.run(rest, rest, true);
                EXPECT_FALSE(reading.read_whole());
                // Storing comes before the move below, which hands the reading over to the partial
                // facts. Only the last activity can be known at this point; the title, the name
                // and the count still depend on the gap.
                reading.store(file, stamp.modified_ms, stamp.size);
                const int64_t last = rollout_last_message_ms(file, stamp.modified_ms, stamp.size, CodexSessionMeta{});
                PartialRolloutFacts partial;
                partial.keep(file, stamp.modified_ms, stamp.size + 1, RolloutFactsReading());
                // A size one byte off stands for a file that has changed. The kept reading must
                // then give nothing, because its offsets and counts belong to other content.
                EXPECT_FALSE(partial.summary(file, stamp.modified_ms, stamp.size + 1));
                partial.keep(file, stamp.modified_ms, stamp.size, std::move(reading));
                std::optional<RolloutSummary> got = partial.summary(file, stamp.modified_ms, stamp.size);
                ASSERT_TRUE(got) << n;
                // The file at another stamp is read whole.
                EXPECT_EQ(*got, summarize_rollout(file, stamp.modified_ms + 1, stamp.size)) << n << " " << a << " " << b;
                // The query above ran under the stamp the reading was stored with; raising the
                // modified time by one makes this a separate look at the file, so the two values
                // come from different routes.
                EXPECT_EQ(last, rollout_last_message_ms(file, stamp.modified_ms + 1, stamp.size, CodexSessionMeta{}));
            }
        }
    }
}

namespace {

// The summary as a reader that parses every line would give it: the reference
// the summary's shortcuts must agree with.
RolloutSummary summary_parsing_every_line(const std::string& content) {
    std::string title;
    std::optional<std::string> name;
    // All three sources are gathered side by side, since which of them decides is known only at
    // the end of the file: a single user item in the last line puts aside everything counted from
    // events and response items.
    uint64_t user_events = 0, agent_events = 0, agent_items = 0, items_without_id = 0;
    std::set<std::string> ids;
    std::vector<std::string> fallback;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // This ends the whole reading, not just the line: records after a line that is not UTF-8
        // add nothing, even if they are well formed. A broken JSON line, by contrast, is skipped
        // and the reading goes on.
        if (!is_valid_utf8(line)) break;
        if (is_blank(line)) continue;
        auto rec = parse_json_line(scratch_parser(ParserSlot::Nested), line);
        if (!rec) continue;
        auto payload = cj::member(*rec, "payload");
        if (!payload) continue;
        auto is = [](std::optional<std::string_view> v, std::string_view want) { return v && *v == want; };
        auto ptype = cj::str(*payload, "type");
        auto item = cj::member(*payload, "item");
        auto item_type = item ? cj::str(*item, "type") : std::nullopt;
        // Events and items share one title, and the first record that yields one keeps it.
        // Injected context leaves it empty, so the next prompt gets its turn.
        auto title_step = [&] {
            if (!title.empty()) return;
            if (auto t = user_text_of_record(*rec)) title = prompt_title(*t);
        };
        // The outer record type is not looked at for events and items; the payload type alone
        // decides. Only the response item branch at the end asks for the outer type as well.
        if (is(ptype, "user_message")) {
            ++user_events;
            title_step();
        } else if (is(ptype, "agent_message") && !is(cj::str(*payload, "phase"), "commentary")) {
            ++agent_events;
        } else if (is(ptype, "item_completed") && is(item_type, "UserMessage")) {
            // The set makes a repeated id count once. Items for which no id is found cannot be
            // matched with each other, so each of them counts.
            if (auto id = cj::str(*item, "id")) ids.insert(std::string(*id));
            else ++items_without_id;
            title_step();
        } else if (is(ptype, "item_completed") && is(item_type, "AgentMessage") &&
                   !is(cj::str(*item, "phase"), "commentary")) {
            ++agent_items;
        } else if (is(ptype, "thread_name_updated") && cj::str(*payload, "thread_name") &&
                   !is_blank(*cj::str(*payload, "thread_name"))) {
            name = std::string(trim_white_space(*cj::str(*payload, "thread_name")));
        } else if (is(cj::str(*rec, "type"), "response_item") && is(ptype, "message") &&
                   is(cj::str(*payload, "role"), "user")) {
            // The texts are kept instead of just counted, because the title may have to come from
            // them. A user record without user text is left out of the count as well.
            if (auto t = user_text_of_record(*rec)) fallback.push_back(*t);
        }
    }
    RolloutSummary s;
    s.recorded_name = name;
    // Agent items alone do not choose this source; there has to be a user item. In the case
    // "records around an item" the single item gives a count of 1 and the title "item prompt",
    // while the agent event and three response items drop out.
    if (ids.size() + items_without_id > 0) {
        s.message_count = ids.size() + items_without_id + agent_items;
        s.prompt_title = title;
    } else if (user_events > 0) {
        s.message_count = user_events + agent_events;
        s.prompt_title = title;
    } else {
        // Files with agent events and no user event end up here too, and those events are not
        // counted: the case "agent only" gives 0 and an empty title. Injected records count here,
        // although the loop passes over them for the title.
        s.message_count = fallback.size();
        for (const std::string& f : fallback)
            if (s.prompt_title.empty()) s.prompt_title = prompt_title(f);
    }
    return s;
}

}  // namespace

// Files where the user message records decide (or could seem to), read whole
// and in parts cut at every line start, give what parsing every line gives:
// records before, between and after the prompt events and items, records that
// do not parse, escaped and repeated type names, and type names that stand only
// inside texts or keys.
TEST(CodexRolloutSummary, AgreesWithParsingEveryLineInEveryCut) {
    tmtest::TempDir dir;
    auto resp = [](const std::string& role, const std::string& text) {
        return R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":")" + role +
               R"(","content":[{"type":"input_text","text":")" + text + R"("}]}})";
    };
    const std::string injected = resp("user", "<environment_context>x</environment_context>");
    // The trailing comma comes after a complete record, so the text looks right up to its last
    // byte and only a parse to the end of the line rejects it.
    const std::string broken = resp("user", "broken") + ",";
    const std::string prompt = facts_ev(R"({"type":"user_message","message":"event prompt"})");
    const std::string item = facts_ev(R"({"type":"item_completed","item":{"type":"UserMessage","id":"i1","content":[{"type":"text","text":"item prompt"}]}})");
    const std::string agent = facts_ev(R"({"type":"agent_message","message":"answer"})");
    // Both type names appear here only inside a text, the first in escaped quotes, so a plain
    // search for the name finds them while the record counts for nothing.
    const std::string done = facts_ev(R"({"type":"task_complete","last_agent_message":"answer \"agent_message\" user_message"})");
    // A user message record that only the parse tells from the others.
    const std::string quoted = R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"say \"user_message\" and \"agent_message\""}]}})";
    const std::string escaped = R"({"type":"response_item","payload":{"type":"m\u0065ssage","role":"user","content":[{"type":"input_text","text":"escaped"}]}})";
    const std::string repeated = R"({"type":"response_item","payload":{"type":"user_message","type":"message","role":"user","content":[{"type":"input_text","text":"repeated"}]}})";
    const std::string not_user = R"({"type":"response_item","payload":{"type":"message","role":"user","role":"assistant","content":[{"type":"input_text","text":"not user"}]}})";
    // The surplus brace spoils the line at its very end. If such a line were taken for a prompt
    // event, it would wrongly switch the file from response items to events; in the case "broken
    // prompt" the count must stay at 2, from "a" and the quoted record.
    const std::string broken_prompt = facts_ev(R"({"type":"user_message","message":"broken prompt"})") + "}";
    // The case "prompt at the end" shows what joining has to cope with: cut before the last line,
    // the first part sees two user records and an agent event, and the prompt in the second part
    // changes the source, so the result is 1 user and 1 agent event, 2 in all. In the case with
    // the byte 0xFF, reading stops before the prompt, so only "a" counts, in whichever part the
    // prompt lies.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
    } cases[] = {
        {"fallback only", {kFactsMeta, injected, resp("user", "first"), resp("assistant", "a"), resp("user", "second")}},
        {"fallback, broken first", {kFactsMeta, broken, resp("user", "second"), done}},
        {"fallback, tricky", {kFactsMeta, quoted, escaped, repeated, not_user, injected, done, agent}},
        {"fallback, none parses", {kFactsMeta, broken, broken_prompt}},
        {"records before the prompt", {kFactsMeta, injected, resp("user", "early"), prompt, resp("user", "late"), agent, done}},
        {"records around an item", {kFactsMeta, resp("user", "early"), quoted, item, resp("user", "late"), agent}},
        {"prompt at the end", {kFactsMeta, resp("user", "a"), resp("user", "b"), agent, done, prompt}},
        {"broken prompt", {kFactsMeta, resp("user", "a"), broken_prompt, quoted, agent}},
        {"agent only", {kFactsMeta, agent, done, agent}},
        {"a line that is not UTF-8", {kFactsMeta, resp("user", "a"), resp("user", "bad \xff"), prompt}},
    };
    int64_t stamp = 5000;
    auto feed = [](RolloutFactsReading& r, std::string_view part, bool last) {
        std::string buffer(part);
        buffer.reserve(buffer.size() + 64);
        r.run(buffer, buffer, last);
    };
    for (const auto& c : cases) {
        const std::string content = join_lines(c.lines);
        const RolloutSummary want = summary_parsing_every_line(content);
        fs::path file = dir.write("f" + std::to_string(stamp) + ".jsonl", content);
        ASSERT_EQ(summarize_rollout(file, ++stamp, 1), want) << c.what;
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i + 1 < content.size(); ++i)
            if (content[i] == '\n') starts.push_back(i + 1);
        // Whole; in two parts at each line start; in three; one part a line.
        std::vector<std::vector<std::size_t>> splits = {{0, content.size()}, starts};
        // The line starts lack the end of the file, so the end is added to close the last one-line
        // part. For a file of five lines the table comes to 12 splits: one whole, one by lines,
        // four in two parts and six in three.
        splits.back().push_back(content.size());
        for (std::size_t i = 1; i < starts.size(); ++i) {
            splits.push_back({0, starts[i], content.size()});
            for (std::size_t j = i + 1; j < starts.size(); ++j) splits.push_back({0, starts[i], starts[j], content.size()});
        }
        for (const auto& cuts : splits) {
            std::vector<std::unique_ptr<RolloutFactsReading>> parts;
            for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
                // A list of cuts holds one entry more than there are parts, so with three cuts the
                // last part has k equal to 1, and only it is told that the file ends.
                feed(*parts.emplace_back(std::make_unique<RolloutFactsReading>()),
                     std::string_view(content).substr(cuts[k], cuts[k + 1] - cuts[k]), k + 2 == cuts.size());
            }
            // The first part takes in the others from left to right. Parts read alone do not know
            // whether a user event or item came earlier, and this is where that is settled.
            for (std::size_t k = 1; k < parts.size(); ++k) parts[0]->join(*parts[k]);
            const fs::path gone = dir.path() / ("gone" + std::to_string(stamp) + ".jsonl");
            parts[0]->store(gone, ++stamp, 1);
            ASSERT_EQ(summarize_rollout(gone, stamp, 1), want) << c.what << ", parts " << cuts.size() - 1;
        }
    }
}

// Lines counted after the title is known are counted exactly when parsing them
// as JSON would count them: valid and broken JSON of every kind (numbers,
// escapes, control characters, nesting, repeated names, trailing bytes), and
// every line made by changing or dropping one byte of a counted one.
TEST(CodexRolloutSummary, CountsLinesExactlyAsTheirParseDecides) {
    tmtest::TempDir dir;
    // This line mixes escaped quotes, a backslash, a slash, numbers, literals and nesting in one
    // valid record, so that changing single bytes of it below reaches many different rules of
    // JSON.
    const std::string agent = facts_ev(R"({"type":"agent_message","message":"say \"hi\"\n\\ /","phase":"final","n":[-0.5,12,true,false,null,{}]})");
    const std::string prompt = facts_ev(R"({"type":"user_message","message":"again","images":[],"local_images":[],"text_elements":[]})");
    // There is no timestamp here, and the reference reader above never looks at one for a summary:
    // time matters for the last activity, not for the count.
    auto with_payload = [](const std::string& payload) { return R"({"type":"event_msg","payload":)" + payload + "}"; };
    // No result is written beside these lines; the reference reader decides each one when the test
    // runs. For repeated names and odd escapes the demand is therefore agreement with the parse,
    // not one fixed answer.
    std::vector<std::string> lines = {
        agent,
        prompt,
        with_payload(R"({"type":"agent_message","phase":"commentary"})"),
        with_payload(R"({"type":"agent_message","phase":"comment\u0061ry"})"),
        with_payload(R"({"type":"agent_message","phase":"commentary","phase":"final"})"),
        with_payload(R"({"type":"agent_message","phase":"final","phase":"commentary"})"),
        with_payload(R"({"type":"agent_message","phase":"commentar\/y"})"),
        with_payload(R"({"type":"agent_message","phase":["commentary"]})"),
        with_payload(R"({"type":"agent_message","type":"token_count"})"),
        with_payload(R"({"type":"token_count","type":"agent_message"})"),
        with_payload(R"({"type":"agent_message","type":5})"),
        with_payload(R"({"type":"agent_message\/"})"),
        with_payload(R"({"ty\/pe":"agent_message"})"),
        with_payload(R"({"typ\u0065":"agent_message"})"),
        with_payload(R"({"item":{"type":"agent_message"}})"),
        R"({"payload":{"type":"agent_message"},"payload":{"type":"token_count"}})",
        R"({"payload":{"type":"token_count"},"payload":{"type":"agent_message"}})",
        R"({"payload":{"type":"agent_message"},"payload":[]})",
        R"({"payload":{"type":"agent_message"},"pay\/load":{"type":"x"}})",
        R"({"x":{"payload":{"type":"agent_message"}}})",
        R"([{"payload":{"type":"agent_message"}}])",
        R"(	 {"payload" : {"type"	:"agent_message" } } 	)",
        R"({"payload":{"type":"agent_message"}}   )" "\r",
        R"({"payload":{"type":"agent_message"}})" "\f",
        "{\"payload\":{\"type\":\"agent_message\"}}\xc2\xa0",
        R"({"payload":{"type":"agent_message"}} x)",
        R"({"payload":{"type":"agent_message"}}})",
        R"({"payload":{"type":"agent_message"},})",
        R"({"payload":{"type":"agent_message"} "x":1})",
        R"({"payload":{"type":"agent_message","t":tru}})",
        R"({"payload":{"type":"agent_message","t":truex}})",
        R"({"payload":{"type":"agent_message","t":nul}})",
        R"({"payload":{"type":"agent_message","t":"a)" "\x01" R"(b"}})",
        R"({"payload":{"type":"agent_message","t":"a\x"}})",
        R"({"payload":{"type":"agent_message","t":"a\u00zz"}})",
        R"({"payload":{"type":"agent_message","t":"a\ud800"}})",
        R"({"payload":{"type":"agent_message","t":"a\ud83d\ude00"}})",
        R"({"payload":{"type":"user_message","t":"\u00e9"}})",
    };
    // The numbers sit at the edges of what a parser takes: 1e400 is beyond the range of a double,
    // 18446744073709551616 is one more than the largest unsigned 64-bit value, and forms such as
    // 01, +1 and .5 are not JSON. A number the parse refuses spoils the line, although its type is
    // plain to see.
    for (const char* number : {"1e400", "1.5e3", "1E2", "-1e-400", "123456789012345678", "1234567890123456789",
                               "123456789012345678901234567890", "18446744073709551616", "0.123456789012345678",
                               "0.1234567890123456789", "-0", "-", "01", "1.", ".5", "-.5", "+1", "0x10", "1.5.5",
                               "00", "-01", "1e", "NaN", "Infinity"})
        lines.push_back(with_payload(std::string(R"({"type":"agent_message","n":)") + number + "}"));
    // The brackets already stand inside two objects, the record and its payload, so a depth of
    // 1023 makes 1025 open levels. Arrays and objects are both tried at each depth.
    for (int depth : {60, 70, 1023, 1024, 1100}) {
        std::string nest = std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
        lines.push_back(with_payload(R"({"type":"agent_message","n":)" + nest + "}"));
        std::string objects;
        for (int i = 0; i < depth; ++i) objects += R"({"a":)";
        objects += "1" + std::string(std::size_t(depth), '}');
        lines.push_back(with_payload(R"({"type":"agent_message","n":)" + objects + "}"));
    }
    // Every line one changed or dropped byte away from a counted one.
    for (const std::string& base : {agent, prompt}) {
        // Each byte gives 15 lines, 14 with another character in its place and one without it, so
        // a base of 200 bytes makes 3000. A replacement equal to the byte already there just
        // repeats the base line.
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (char c : {'"', '\\', 'x', '1', '\x01', ' ', '{', '}', ',', ':', 'e', '.', '-', 'u'}) {
                std::string changed = base;
                changed[i] = c;
                lines.push_back(changed);
            }
            lines.push_back(base.substr(0, i) + base.substr(i + 1));
        }
    }
    const std::string titled = facts_ev(R"({"type":"user_message","message":"the title"})");
    int64_t stamp = 9000;
    std::size_t counted = 0;
    // The two settings ask different things. After the title, an agent message that counts raises
    // the count from 1 to 2; alone it gives 0, since no user event chooses the events, while a
    // prompt alone counts 1 and has to supply the title too.
    for (const std::string& line : lines) {
        // After the title; and as the file's only line.
        for (const std::string& content : {join_lines({kFactsMeta, titled, line}), join_lines({line})}) {
            const RolloutSummary want = summary_parsing_every_line(content);
            fs::path file = dir.write("q.jsonl", content);
            // The file name stays the same throughout, so the rising stamp is what makes each
            // rewritten content get read.
            ASSERT_EQ(summarize_rollout(file, ++stamp, 1), want) << line;
            counted += want.message_count;
        }
    }
    // The title event counts once in each file that has it, which by itself already makes the
    // total equal to the number of lines. Being greater proves that some of the tried lines were
    // counted, so the comparisons did not agree merely because nothing counted.
    EXPECT_GT(counted, lines.size());
}
