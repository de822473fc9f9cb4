/*
 * Checks how quoted @ references are split off a prompt into file blocks, with the remaining text
 * tidied. A relative path is looked up below the given cwd or, when there is none, below the
 * working directory of the process. The fixture therefore makes a project folder and a second
 * folder, enters the second, and goes back when the test ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude/quoted_refs.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// isDir is compared as an optional, so unset and false differ: a path not found to be a folder
// must leave it unset.
struct Ref {
    std::string path;
    std::optional<bool> isDir;
    bool operator==(const Ref&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ref& r) {
    return os << r.path << (r.isDir ? " dir" : "");
}

std::vector<Ref> refs(const std::vector<Block>& blocks) {
    std::vector<Ref> out;
    for (const Block& b : blocks) {
        EXPECT_EQ(b.kind, "file");
        EXPECT_FALSE(b.text.has_value());
        EXPECT_EQ(b.blockId, "");
        out.push_back({b.filePath().value_or("?"), b.isDir});
    }
    return out;
}

class QuotedRefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        project_ = env_.root() / "project";
        fs::create_directories(project_ / "src");
        fs::create_directories(env_.root() / "here" / "docs");
        std::ofstream(project_ / "src" / "main.rs") << "fn main() {}";
        // src exists only in the project and docs only here, so the folder flag shows which base
        // was used.
        fs::current_path(env_.root() / "here");
    }
    // Runs before env_ is destroyed, so the process has left its folders by then.
    void TearDown() override { fs::current_path(old_cwd_); }
    tmtest::IsolatedEnv env_;
    fs::path old_cwd_, project_;
};

}  // namespace

TEST_F(QuotedRefsTest, SplitsReferencesAndTidiesTheRest) {
    const std::optional<std::string> cwd = project_.string();
    struct Case {
        std::string text;
        std::optional<std::string> cwd;
        std::vector<Ref> want;
        std::string rest;
    };
    // References at the start or end are cut out, but those inside a sentence stay in the text and
    // still give blocks. The explicit lengths 13 and 6 keep the zero byte in the string, which
    // would otherwise end there.
    const std::vector<Case> cases = {
        {"@\"src/main.rs\" please review", cwd, {{"src/main.rs", std::nullopt}}, "please review"},
        {"compare @\"a.rs\" with @\"b.rs\" now", cwd, {{"a.rs", {}}, {"b.rs", {}}},
         "compare @\"a.rs\" with @\"b.rs\" now"},
        {"@\"src\"", cwd, {{"src", true}}, ""},
        {"@\"\" is empty", cwd, {}, "@\"\" is empty"},
        {"@\"docs\" here", std::nullopt, {{"docs", true}}, "here"},
        {"@\"src\" here", std::nullopt, {{"src", {}}}, "here"},
        {"look @\"" + project_.string() + "\"", std::string("/nowhere"), {{project_.string(), true}}, "look"},
        {std::string("@\"/tmp\0x\" nul", 13), cwd, {{std::string("/tmp\0x", 6), {}}}, "nul"},
        {"one  \n\n\n\n\ntwo \t\nthree", std::nullopt, {}, "one\n\ntwo\nthree"},
        {"\n  @\"x y.md\"\n\n  body  \n\n", cwd, {{"x y.md", {}}}, "body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tallow::QuotedRefs got = split_quoted_file_refs(c.text, c.cwd);
        EXPECT_EQ(refs(got.blocks), c.want);
        EXPECT_EQ(got.rest, c.rest);
    }
}
