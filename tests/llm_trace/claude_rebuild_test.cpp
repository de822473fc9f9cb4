// Rebuilding a Claude Code session's model calls, compared byte for byte with
// golden traces (TM_UPDATE_GOLDEN=1 rewrites them after a deliberate change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace/claude";

std::string rebuilt_json(const fs::path& session, bool full) {
    auto reader = tallow::open_session_reader(session);
    if (!reader) return "open failed: " + reader.error();
    auto trace = tallow::rebuild_claude_requests(**reader, full);
    if (!trace) return "rebuild failed: " + trace.error();
    return tallow::serialize_llm_trace(*trace) + "\n";
}

struct GoldenCase {
    const char* session;
    bool full;
    const char* golden;
};

// Named in the test log by its session, not by the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.session << (c.full ? " (full)" : ""); }

class ClaudeGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ClaudeGolden, MatchesTheGoldenTrace) {
    const GoldenCase& c = GetParam();
    const std::string got = rebuilt_json(kFixtures / c.session, c.full);
    const fs::path golden = kFixtures / c.golden;
    if (std::getenv("TM_UPDATE_GOLDEN")) tmtest::write_bytes(golden, got);
    // Compared without printing both sides: they hold texts of several KiB.
    EXPECT_TRUE(got == tmtest::read_file(golden)) << c.golden << " differs; TM_UPDATE_GOLDEN=1 rewrites it";
}

INSTANTIATE_TEST_SUITE_P(Sessions, ClaudeGolden,
                         testing::Values(GoldenCase{"baseline-chains.jsonl", false, "baseline-chains.json"},
                                         GoldenCase{"response-chunks.jsonl", false, "response-chunks.json"},
                                         // Message blocks are previews in both modes; the
                                         // shape's 10,000-byte prompt is whole in both.
                                         GoldenCase{"long-texts.jsonl", false, "long-texts.json"},
                                         GoldenCase{"long-texts.jsonl", true, "long-texts.json"}));

}  // namespace
