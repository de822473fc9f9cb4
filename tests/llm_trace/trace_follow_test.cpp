// The model calls of a growing session file brought up to date from what was
// appended: every step must give exactly what a whole rebuild of the file as
// it stands gives (calls, their ids and order, sections, events), and any
// change but an append must be read whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace_follow.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The reply's JSON and the links the capture merge uses, which it leaves out.
std::string trace_text(const tallow::LlmTrace& trace) {
    std::string out = tallow::serialize_llm_trace(trace);
    for (const tallow::LlmCall& call : trace.calls)
        out += "\n" + call.previousResponseId.value_or("-") + " " + call.responseId.value_or("-");
    return out;
}

std::string whole_rebuild(const std::string& agent, const fs::path& path) {
    auto reader = tallow::open_session_reader(path);
    if (!reader) return "error: " + reader.error();
    auto trace = agent == "codex" ? tallow::rebuild_codex_requests(**reader, false)
                                  : tallow::rebuild_claude_requests(**reader, false);
    return trace ? trace_text(*trace) : "error: " + trace.error();
}

// One read as the command makes it: the state is kept for the next.
std::string followed(const std::string& agent, const fs::path& path) {
    auto read = tallow::read_followed_trace(agent, path, false);
    if (!read) return "error: " + read.error();
    tallow::keep_followed_trace(std::move(read->state));
    return trace_text(read->trace);
}

void append(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

struct Grown {
    size_t sessions = 0, steps = 0, resumed = 0;
};

// Every session file of the tree, written again into `scratch` piece by piece.
Grown grow_every_session(const std::string& agent, const fs::path& tree, const fs::path& scratch) {
    Grown g;
    if (!fs::is_directory(tree)) return g;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        const std::string bytes = tmtest::read_file(e.path());
        if (bytes.empty()) continue;
        ++g.sessions;
        const fs::path target = scratch / (agent + "-" + std::to_string(g.sessions) + ".jsonl");
        tmtest::write_bytes(target, "");
        tmtest::grow_in_pieces(target.string(), bytes, [&](size_t, const std::string& where, bool) {
            const uint64_t before = tallow::followed_trace_counts().resumed;
            EXPECT_EQ(followed(agent, target), whole_rebuild(agent, target)) << e.path() << " " << where;
            g.resumed += tallow::followed_trace_counts().resumed - before;
            ++g.steps;
        });
    }
    return g;
}

TEST(TraceFollow, EveryRealSessionGrownStepByStepGivesTheWholeRebuild) {
    tmtest::TempDir dir;
    const fs::path real = dir.path() / "real";
    if (!tmtest::copy_real_homes(real)) GTEST_SKIP() << "no real homes beside the repository";
    fs::create_directories(dir.path() / "grown");
    tallow::forget_followed_traces();
    struct Tree {
        std::string agent;
        fs::path root;
    };
    for (const Tree& t : {Tree{"claude", real / ".claude/projects"}, Tree{"codex", real / ".codex/sessions"},
                          Tree{"codex", real / ".codex/archived_sessions"}}) {
        const Grown g = grow_every_session(t.agent, t.root, dir.path() / "grown");
        if (g.sessions == 0) continue;
        // The first step of each file is a whole read; every later one goes on.
        EXPECT_EQ(g.resumed, g.steps - g.sessions) << t.root;
    }
    tallow::forget_followed_traces();
}

// Every session of the real homes read whole in blocks (small ones, so that
// most files are several) gives the line-by-line rebuild, as either agent's.
TEST(TraceFollow, EveryRealSessionReadInBlocksGivesTheWholeRebuild) {
    tmtest::TempDir dir;
    const fs::path real = dir.path() / "real";
    if (!tmtest::copy_real_homes(real)) GTEST_SKIP() << "no real homes beside the repository";
    tallow::forget_followed_traces();
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(real)) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        const std::string agent = e.path().string().find("/.codex/") != std::string::npos ? "codex" : "claude";
        auto read = tallow::read_followed_trace(agent, e.path(), false, {0, size_t{16} << 10});
        ASSERT_TRUE(read) << e.path() << ": " << read.error();
        EXPECT_EQ(trace_text(read->trace), whole_rebuild(agent, e.path())) << e.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
    tallow::forget_followed_traces();
}

// A session with a request, its response chunks (one completing a call
// opened before), a compaction and a Codex rollout's turn: small enough
// to change by hand.
constexpr std::string_view kClaudeBody =
    R"({"type":"api-request","sessionId":"s","id":"r1","params":{"model":"m"},"keep":0,"tail":[]})" "\n"
    R"({"type":"user","sessionId":"s","uuid":"u1","message":{"role":"user","content":"hi"}})" "\n"
    R"({"type":"assistant","sessionId":"s","uuid":"a1","parentUuid":"u1","requestRef":"r1","message":{"id":"m1","model":"m","content":[{"type":"text","text":"one"}]}})" "\n";
constexpr std::string_view kClaudeMore =
    R"({"type":"assistant","sessionId":"s","uuid":"a2","parentUuid":"a1","requestId":"q1","message":{"id":"m1","model":"m","content":[{"type":"text","text":"two"}]}})" "\n"
    R"({"type":"system","subtype":"compact_boundary","sessionId":"s","uuid":"b1"})" "\n";

TEST(TraceFollow, AnythingButAnAppendIsReadWhole) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        bool resumes;
    };
    const std::vector<Case> cases = {
        {"appended", [](const fs::path& p) { append(p, kClaudeMore); }, true},
        {"unchanged", [](const fs::path&) {}, true},
        {"appended a line still being written that parses",
         [](const fs::path& p) { append(p, std::string(kClaudeMore.substr(0, kClaudeMore.find('\n') + 1)) +
                                               R"({"type":"user","sessionId":"s","uuid":"u2","message":{"role":"user","content":"x"}})"); },
         true},
        {"a byte changed before the end",
         [](const fs::path& p) {
             std::string b = tmtest::read_file(p);
             b[b.size() - 10] = 'X';
             tmtest::write_bytes(p, b);
         },
         false},
        {"cut shorter", [](const fs::path& p) { fs::resize_file(p, kClaudeBody.find('\n') + 1); }, false},
        {"replaced by another file of the same bytes and more",
         [](const fs::path& p) {
             const fs::path other = p.string() + ".new";
             tmtest::write_bytes(other, std::string(kClaudeBody) + std::string(kClaudeMore));
             fs::rename(other, p);
         },
         false},
        {"rewritten with other bytes, then grown",
         [](const fs::path& p) {
             std::string b = tmtest::read_file(p);
             b.replace(b.find("\"hi\""), 4, "\"ho\"");
             tmtest::write_bytes(p, b + std::string(kClaudeMore));
         },
         false},
    };
    for (const Case& c : cases) {
        tmtest::TempDir dir;
        tallow::forget_followed_traces();
        const fs::path path = dir.write("s.jsonl", std::string(kClaudeBody));
        ASSERT_EQ(followed("claude", path), whole_rebuild("claude", path)) << c.name;
        c.change(path);
        const uint64_t before = tallow::followed_trace_counts().resumed;
        EXPECT_EQ(followed("claude", path), whole_rebuild("claude", path)) << c.name;
        EXPECT_EQ(tallow::followed_trace_counts().resumed - before, c.resumes ? 1u : 0u) << c.name;
    }
    tallow::forget_followed_traces();
}

TEST(TraceFollow, KeptPerAgentAndFileAndReadFailuresKeepNothing) {
    tmtest::TempDir dir;
    tallow::forget_followed_traces();
    const fs::path path = dir.write("s.jsonl", std::string(kClaudeBody));
    // The same file read as the other agent's is a rebuild of its own.
    EXPECT_EQ(followed("claude", path), whole_rebuild("claude", path));
    const uint64_t whole = tallow::followed_trace_counts().whole;
    EXPECT_EQ(followed("codex", path), whole_rebuild("codex", path));
    EXPECT_EQ(tallow::followed_trace_counts().whole, whole + 1);
    append(path, kClaudeMore);
    EXPECT_EQ(followed("claude", path), whole_rebuild("claude", path));
    EXPECT_EQ(tallow::followed_trace_counts().whole, whole + 1);

    auto missing = tallow::read_followed_trace("claude", dir.path() / "missing.jsonl", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    tallow::forget_followed_traces();
}

// A whole read in blocks of lines, its records prepared apart and taken in
// file order, gives what the line-by-line rebuild gives (with texts whole or
// as previews), whatever the blocks' size: a record cut at a block's edge is
// carried to the next block, one longer than a block is a block of its own.
// What it keeps goes on after an append as the line-by-line read's state does.
TEST(TraceFollow, AReadInBlocksGivesTheWholeRebuild) {
    std::string body;
    for (const char* name : {"baseline-chains", "long-texts", "response-chunks"})
        body += tmtest::read_file(fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace/claude" / (std::string(name) + ".jsonl"));
    body += std::string(kClaudeBody) +
            // Lines counted but not records, a carriage return before a line feed.
            "\n" "not json\r\n"
            R"({"type":"user","sessionId":"s","uuid":"u9","message":{"role":"user","content":"crlf"}})" "\r\n"
            // The same uuid with other content, a meta record, an attachment.
            R"({"type":"user","sessionId":"s","uuid":"u1","message":{"role":"user","content":"other"}})" "\n"
            R"({"type":"user","sessionId":"s","uuid":"u8","isMeta":true,"message":{"role":"user","content":"Base directory for this skill: x"}})" "\n"
            R"({"type":"attachment","sessionId":"s","uuid":"t1","parentUuid":"u8","attachment":{"type":"relevant_memories"},"rendered":"mem"})" "\n"
            // A compaction and its summary; a reply without ids, a synthetic one.
            R"({"type":"system","subtype":"compact_boundary","sessionId":"s","uuid":"b2"})" "\n"
            R"({"type":"user","sessionId":"s","uuid":"u7","parentUuid":"b2","isCompactSummary":true,"message":{"role":"user","content":"  summary  "}})" "\n"
            R"({"type":"assistant","sessionId":"s","uuid":"a8","message":{"role":"assistant","content":[{"type":"text","text":"no ids"}]}})" "\n"
            R"({"type":"assistant","sessionId":"s","uuid":"a9","message":{"id":"m9","model":"<synthetic>","content":"x"}})" "\n" +
            // Longer than most blocks below.
            R"({"type":"user","sessionId":"s2","uuid":"u6","message":{"role":"user","content":")" + std::string(9000, 'w') + "\"}}\n";
    const std::string unfinished = R"({"type":"assistant","sessionId":"s","uuid":"a7","parentUuid":"u9","requestId":"q7","message":{"id":"m7","content":[{"type":"text","text":"still"}]}})";
    const auto rebuilt = [](const fs::path& path, bool full) -> std::string {
        auto reader = tallow::open_session_reader(path);
        if (!reader) return "error: " + reader.error();
        auto trace = tallow::rebuild_claude_requests(**reader, full);
        return trace ? trace_text(*trace) : "error: " + trace.error();
    };
    for (const size_t bytes : {size_t{1}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(bytes) + (full ? " full" : " previews"));
            tmtest::TempDir dir;
            tallow::forget_followed_traces();
            const fs::path path = dir.write("s.jsonl", body + unfinished);
            const tallow::FollowedTraceCounts before = tallow::followed_trace_counts();
            auto read = tallow::read_followed_trace("claude", path, full, {0, bytes});
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(trace_text(read->trace), rebuilt(path, full));
            EXPECT_EQ(tallow::followed_trace_counts().inBlocks, before.inBlocks + 1);
            tallow::keep_followed_trace(std::move(read->state));

            append(path, "\n" + std::string(kClaudeMore));
            read = tallow::read_followed_trace("claude", path, full, {0, bytes});
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(trace_text(read->trace), rebuilt(path, full));
            EXPECT_EQ(tallow::followed_trace_counts().resumed, before.resumed + 1);
        }
    }
    tallow::forget_followed_traces();
}

}  // namespace
