// The lines a rebuild passes over unparsed: every session, rebuilt with that
// byte test and with every line parsed, gives the same trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace_fold.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace trace_fold_test {

// The tree has one directory per agent, named "codex" and "claude", and the tests use the same
// strings to choose a fold.
const fs::path kFixtures = fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace";

// Any agent but "codex" gets the Claude fold. A fold gathers state from the records it is given,
// so each read asks for a new one.
std::unique_ptr<tallow::TraceFold> fold_for(const std::string& agent, bool full) {
    return agent == "codex" ? tallow::codex_trace_fold(full) : tallow::claude_trace_fold(full);
}

// The trace with every line parsed and handed to the fold, and how many
// lines the byte test would have passed over.
std::string every_line(const std::string& agent, const fs::path& path, bool full, size_t& passed) {
    // This is the reference side of the comparison. Errors come back as text, so a file that can't
    // be read has to fail with the same message on both sides to compare equal.
    auto reader = tallow::open_session_reader(path);
    if (!reader) return "error: " + reader.error();
    auto fold = fold_for(agent, full);
    // One parser serves all lines, and each parse reuses its memory. A record's value therefore
    // has to be handed to the fold before the next line is parsed.
    simdjson::dom::parser parser;
    // The index advances for lines that aren't records too, so record numbers stay tied to the
    // position in the file.
    for (uint64_t index = 0;; ++index) {
        auto line = (*reader)->next_line();
        if (!line) return "error: " + line.error();
        if (!*line) break;
        // The byte test is asked just to be counted here; the line is parsed whatever it answers.
        // It is asked before the fold takes the record, as it would be when deciding whether to
        // parse.
        passed += fold->may_matter(**line) ? 0 : 1;
        if (auto rec = tallow::parse_trace_line(parser, index, **line)) fold->record(rec->number, rec->value);
    }
    return tallow::serialize_llm_trace(fold->finish());
}

// The side under test: rebuild_with_fold reads the lines itself, with the same kind of fold and
// the same `full` as every_line.
std::string rebuilt(const std::string& agent, const fs::path& path, bool full) {
    auto reader = tallow::open_session_reader(path);
    if (!reader) return "error: " + reader.error();
    auto fold = fold_for(agent, full);
    auto trace = tallow::rebuild_with_fold(*fold, **reader);
    return trace ? tallow::serialize_llm_trace(*trace) : "error: " + trace.error();
}

// Every session file of the tree in both forms; the lines passed over.
size_t compare_tree(const std::string& agent, const fs::path& tree) {
    size_t passed = 0;
    // A home may lack one of the agents, so a missing tree counts as nothing to compare.
    if (!fs::is_directory(tree)) return passed;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        // `passed` grows in both rounds, so a line passed over in each form counts twice. The
        // callers need it to tell zero from more.
        for (bool full : {false, true}) EXPECT_EQ(rebuilt(agent, e.path(), full), every_line(agent, e.path(), full, passed)) << e.path();
    }
    return passed;
}

TEST(TraceFold, LinesPassedOverLeaveTheTraceAsItIs) {
    tmtest::TempDir dir;
    // Records the test passes over, and records that name what counts only
    // behind an escape or in an unusual place, among the fixtures' own.
    const std::string codexExtra =
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":1}}})" "\n"
        R"({"type":"event_msg","payload":{"type":"task_complete","turn\u005fid":"turn-1"}})" "\n"
        R"({"type":"event_msg","payload":{"type":"token_count","info":{"response_id":"resp-x"}},"turn_attribution":{"turn_id":"turn-2"}})" "\n"
        R"({"type":"respons\u0065_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}],"response_id":"resp-y"}})" "\n"
        R"({"type":"compacted","payload":{"message":"summary"}})" "\n"
        "not json\n";
    const std::string claudeExtra =
        R"({"type":"progress","sessionId":"s-other","data":{"message":{"type":"user","content":"x"}}})" "\n"
        R"({"type":"file-history-snapshot","snapshot":{}})" "\n"
        R"({"type":"progress","type":"user","uuid":"u-late","sessionId":"s","message":{"role":"user","content":"late type"}})" "\n"
        R"({"t\u0079pe":"user","uuid":"u-esc","sessionId":"s","message":{"role":"user","content":"escaped key"}})" "\n"
        R"({"type":"system","subtype":"compact_boundary","uuid":"b-1","sessionId":"s"})" "\n";
    size_t passed = 0;
    for (const auto& [agent, extra] : {std::pair{std::string("codex"), codexExtra}, std::pair{std::string("claude"), claudeExtra}}) {
        for (const auto& e : fs::directory_iterator(kFixtures / agent)) {
            if (e.path().extension() != ".jsonl") continue;
            const std::string bytes = tmtest::read_file(e.path());
            // The extra lines stand once before the fixture's records, when the fold has seen
            // nothing yet, and once after them, when it already holds calls and turns they could
            // affect.
            dir.write(agent + "/front-" + e.path().filename().string(), extra + bytes);
            dir.write(agent + "/back-" + e.path().filename().string(), bytes + extra);
        }
        passed += compare_tree(agent, dir.path() / agent);
    }
    // If no line were passed over, both sides would do the same work and the comparisons would
    // prove nothing.
    EXPECT_GT(passed, 0u);
}

// Runs the same comparison over copies of real sessions. It sets no lower bound on the lines
// passed over, since what the homes contain isn't known here.
TEST(TraceFold, EveryRealSessionGivesTheSameTraceWithLinesPassedOver) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    if (!tmtest::copy_real_homes(home)) GTEST_SKIP() << "no real homes beside the repository";
    compare_tree("codex", home / ".codex");
    compare_tree("claude", home / ".claude/projects");
}

}  // namespace trace_fold_test
