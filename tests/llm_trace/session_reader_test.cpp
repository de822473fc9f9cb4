// Reading session files for the rebuilds: plain or zstd by the extension, and
// read failures that fail the rebuild; and every Claude Code session written
// by real installs rebuilds.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Returns the lines read before the end or the first failure. The error is written on failure
// alone, so a caller that reuses its string has to clear it first.
std::vector<std::string> lines_of(const fs::path& p, std::string* error = nullptr) {
    std::vector<std::string> out;
    auto reader = tallow::open_session_reader(p);
    if (!reader) {
        if (error) *error = reader.error();
        return out;
    }
    for (;;) {
        auto line = (*reader)->next_line();
        // The outer result tells a read failure and the inner one the end of the file, so the
        // failure has to be tested before the value is opened.
        if (!line) {
            if (error) *error = line.error();
            break;
        }
        if (!*line) break;
        out.emplace_back(**line);
    }
    return out;
}

TEST(SessionReader, DecompressesByTheZstExtensionOnly) {
    tmtest::TempDir dir;
    const std::string text = "{\"a\":1}\r\n\n{\"b\":2}";
    const std::string packed = tmtest::zstd_compress(text);
    // The carriage return goes with the newline, the empty line in the middle is kept, and the
    // last line counts although no newline ends it.
    const std::vector<std::string> want{"{\"a\":1}", "", "{\"b\":2}"};
    EXPECT_EQ(lines_of(dir.write("s.jsonl", text)), want);
    EXPECT_EQ(lines_of(dir.write("s.jsonl.zst", packed)), want);
    EXPECT_EQ(lines_of(dir.write("s.zst", packed)), want);
    EXPECT_EQ(lines_of(dir.write("s.ZST", text)), want);  // upper case: read as plain text

    std::string error;
    lines_of(dir.path() / "missing.jsonl", &error);
    EXPECT_EQ(error, "No such file or directory (os error 2)");

    // A stream cut inside its frame fails the read, and so the rebuild.
    const fs::path cut = dir.write("cut.jsonl.zst", packed.substr(0, packed.size() - 3));
    // Without this, the message from the missing file would still be there and the check below
    // would pass whatever the read did.
    error.clear();
    lines_of(cut, &error);
    EXPECT_FALSE(error.empty());
    auto reader = tallow::open_session_reader(cut);
    // Opening the cut file succeeds, since the damage shows up on reading. The rebuild must then
    // pass on the reader's message unchanged.
    ASSERT_TRUE(reader);
    auto trace = tallow::rebuild_claude_requests(**reader, false);
    ASSERT_FALSE(trace);
    EXPECT_EQ(trace.error(), error);
}

TEST(SessionReader, EveryRealClaudeSessionRebuilds) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    if (!tmtest::copy_real_homes(home)) GTEST_SKIP() << "no real homes beside the repository";
    size_t sessions = 0, calls = 0;
    for (const auto& e : fs::recursive_directory_iterator(home / ".claude/projects")) {
        // Only the last extension is compared, so a name ending in .jsonl.zst is passed over.
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        for (bool full : {false, true}) {
            // The rebuild reads through the reader, so each mode opens the file anew.
            auto reader = tallow::open_session_reader(e.path());
            ASSERT_TRUE(reader) << e.path();
            auto trace = tallow::rebuild_claude_requests(**reader, full);
            ASSERT_TRUE(trace) << e.path() << ": " << trace.error();
            for (const tallow::LlmCall& call : trace->calls)
                for (uint64_t at : call.evidence) ASSERT_LT(at, trace->evidence.size()) << e.path();
            // With exceptions turned off, text that is not JSON gives a discarded value, which
            // fails the object check below and names the file.
            const auto parsed = nlohmann::json::parse(tallow::serialize_llm_trace(*trace), nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << e.path();
            // Counted in one mode, so that each call is not added twice.
            if (!full) calls += trace->calls.size();
        }
        ++sessions;
    }
    // Without these two checks, a walk that found no sessions or calls would pass with nothing
    // tested.
    EXPECT_GT(sessions, 0u);
    EXPECT_GT(calls, 0u);
}

}  // namespace
