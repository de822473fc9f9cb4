// Where captures are looked for, opening files inside a capture folder without
// leaving it, and reading record lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "llm_trace/capture_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using tmtest::ScopedEnv;

namespace {

TEST(CaptureRoot, FromTheEnvironmentOrTheAgentFolders) {
    tmtest::IsolatedEnv env;
    // This is the folder expected whenever the variable gives no usable path. A bare "file:"
    // counts as none, and so does a URL of another scheme.
    const fs::path claudeDefault = env.home() / ".claude/tallowmere/request-bodies";
    struct Case {
        const char* otel;
        fs::path want;
    } cases[] = {
        {nullptr, claudeDefault},
        {"file:", claudeDefault},
        {"http://collector", claudeDefault},
        {"file:/captures/here", "/captures/here"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so no case sees the value of the one before.
        ScopedEnv otel("OTEL_LOG_RAW_API_BODIES", c.otel);
        EXPECT_EQ(tallow::request_capture_root("claude").value(), c.want) << (c.otel ? c.otel : "unset");
    }
    {
        ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg/claude");
        // The variable replaces only the .claude part; the rest of the default path is still
        // appended.
        EXPECT_EQ(tallow::request_capture_root("claude").value(), fs::path("/cfg/claude/tallowmere/request-bodies"));
    }
    {
        // An empty variable counts as unset. The braces end this override before the next one is
        // made.
        ScopedEnv empty("CODEX_ROLLOUT_TRACE_ROOT", "");
        EXPECT_EQ(tallow::request_capture_root("codex").value(), env.home() / ".codex/tallowmere/request-traces");
    }
    ScopedEnv set("CODEX_ROLLOUT_TRACE_ROOT", "/traces");
    // In contrast to CLAUDE_CONFIG_DIR, this path is taken whole, with nothing appended.
    EXPECT_EQ(tallow::request_capture_root("codex").value(), fs::path("/traces"));
    EXPECT_FALSE(tallow::request_capture_root("gemini").has_value());
}

class WithinRoot : public testing::Test {
protected:
    void SetUp() override {
        // The temporary directory may itself be reached through a link, so its path is resolved
        // first. Using a subfolder as root leaves room beside it for files that count as outside.
        root = fs::canonical(dir.path()) / "root";
        fs::create_directories(root / "a");
        tmtest::write_bytes(root / "a/b.json", "{}");
        // On POSIX a backslash is an ordinary character, so this is a file directly in root and
        // not a second path to a/b.json.
        tmtest::write_bytes(root / "a\\b.json", "{}");
        tmtest::write_bytes(dir.path() / "outside.json", "{}");
        // Leads to the parent of root, which lets a path leave the folder and also come back in.
        fs::create_directory_symlink(dir.path(), root / "up");
        fs::create_symlink(dir.path() / "outside.json", root / "out.json");
        fs::create_symlink(root / "a/b.json", root / "in.json");
    }
    tmtest::TempDir dir;
    fs::path root;
};

// Dot segments are refused even where the path would end inside the root, while a doubled slash is
// accepted. For links, the final target decides.
TEST_F(WithinRoot, OpensOnlyRegularFilesInsideTheRoot) {
    struct Case {
        std::string relative;
        bool opens;
    } cases[] = {
        {"a/b.json", true},   {"in.json", true},         {"a//b.json", true},
        {"a/../a/b.json", false}, {"./a/b.json", false}, {"a/./b.json", false},
        {"/a/b.json", false}, {(root / "a/b.json").string(), false},
        {"out.json", false},  {"up/outside.json", false},
        {"up/root/a/b.json", true},  // out through a link and back in: the target is inside
        {"a", false},         {"", false},               {"missing.json", false},
        {"a\\b.json", true},  // a backslash is part of the name
    };
    for (const Case& c : cases) EXPECT_EQ(tallow::open_within_root(root, c.relative).has_value(), c.opens) << c.relative;

    // Opening a FIFO for reading normally waits for a writer. None exists here, so an opener that
    // waited would hang the test.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(tallow::open_within_root(root, "fifo").has_value());
}

TEST_F(WithinRoot, SizeLimitIs64MiB) {
    // The limit itself is still accepted; one byte more is not.
    for (uint64_t size : {tallow::kCaptureFileLimit, tallow::kCaptureFileLimit + 1}) {
        const fs::path p = root / "sparse";
        tmtest::write_bytes(p, "");
        fs::resize_file(p, size);  // sparse: no disk space used
        EXPECT_EQ(tallow::open_within_root(root, "sparse").has_value(), size == tallow::kCaptureFileLimit) << size;
    }
}

TEST_F(WithinRoot, ReadsOneJsonDocumentAndLines) {
    struct Case {
        std::string bytes;
        bool reads;
    } cases[] = {
        {" {\"a\":1}\n", true}, {"{\"a\":1}{\"b\":2}", false}, {"{\"a\":1} x", false}, {"", false}, {"{", false},
    };
    // White space around the document is allowed; a second document, trailing text, empty input
    // and a cut-off one are not.
    for (const Case& c : cases) {
        tmtest::write_bytes(root / "doc.json", c.bytes);
        auto doc = tallow::read_json_within(root, "doc.json");
        EXPECT_EQ(doc != nullptr, c.reads) << c.bytes;
    }
    // A path that leads outside gives the same null as bad JSON, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(tallow::read_json_within(root, "out.json"), nullptr);

    // The reader splits at the newline only: the carriage return stays, the empty line is kept,
    // and the last line needs no newline.
    tmtest::write_bytes(root / "index.jsonl", "one\r\n\nthree");
    auto reader = tallow::open_bounded_reader(root, "index.jsonl");
    ASSERT_TRUE(reader);
    std::vector<std::string> lines;
    while (auto line = reader->next_line().value()) lines.emplace_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "", "three"}));
}

TEST(TraceJson, StringMembersAndLines) {
    simdjson::dom::parser parser;
    // The element points into memory owned by its parser, and another parse with it would
    // invalidate v; the lines below therefore get a parser of their own.
    simdjson::dom::element v = parser.parse(std::string(R"({"e":"","n":1,"s":"x","a":["x"]})")).value();
    EXPECT_EQ(tallow::json_str_at(v, "s"), "x");
    // An empty string is treated like a missing member, and so are values that are not strings.
    for (const char* key : {"e", "n", "a", "missing"}) EXPECT_EQ(tallow::json_str_at(v, key), std::nullopt) << key;

    simdjson::dom::parser lines;
    struct Case {
        std::string line;
        bool parses;
    } cases[] = {
        {"", false},
        {"{\"a\":1}\r", true},
        {" [1] ", true},
        {"{\"a\":1} {}", false},
        {"{\"n\":123456789012345678901234567890}", true},
        {"\"\xff\"", false},
        {std::string(1025, '[') + std::string(1025, ']'), false},
        {std::string(1000, '[') + std::string(1000, ']'), true},
    };
    for (const Case& c : cases) {
        // simdjson may read some bytes past the end of its input, so the line is copied into a
        // padded buffer while the view covers the line alone.
        simdjson::padded_string padded(c.line);
        auto got = tallow::parse_trace_line(lines, 2, std::string_view(padded.data(), padded.size()));
        EXPECT_EQ(got.has_value(), c.parses) << c.line.substr(0, 40);
        if (got) {
            // The index passed in counts from 0 and the number from 1, so 2 becomes 3.
            EXPECT_EQ(got->number, 3u);
        }
    }
}

}  // namespace
