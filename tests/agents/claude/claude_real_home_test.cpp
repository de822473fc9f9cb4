/*
 * Checks the transcript readers against real installs. Both tests copy a real ".claude" folder
 * into a test home, so the readers work on the copy, and walk its projects folder for ".jsonl"
 * files. One follows the child ids in the messages' blocks from a parent to its sub-agent
 * transcripts; the other holds the search read against the entries drawn from a full read. Where
 * no real homes are found, both are skipped.
 */
#include <gtest/gtest.h>

#include <set>

#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "agents/claude/claude_test_home.hpp"
#include "agents/search.hpp"

using namespace tallow;
namespace fs = std::filesystem;

// Every session and sub-agent transcript of real installs reads without
// failing, and every sub-agent that a session links opens as its child.
TEST(ClaudeRealHome, ReadsEverySessionAndLinkedChild) {
    fs::path real = tmtest::real_homes_dir();
    // The empty path is ruled out first, since joined with ".claude" it would name a folder under
    // the working directory.
    if (real.empty() || !fs::is_directory(real / ".claude")) GTEST_SKIP() << "no real homes";
    tmtest::ClaudeTestHome home;
    fs::copy(real / ".claude", home.dir.path() / ".claude", fs::copy_options::recursive);

    size_t files = 0, messages = 0, children = 0;
    std::set<std::string> subagentFiles, openedChildren;
    for (const auto& e : fs::recursive_directory_iterator(home.projects)) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        const bool isSubagent = e.path().parent_path().filename() == "subagents";
        if (isSubagent) subagentFiles.insert(e.path().string());
        auto msgs = read_claude_session(e.path().string());
        ASSERT_TRUE(msgs) << e.path() << ": " << msgs.error();
        ++files;
        messages += msgs->size();
        // Ids are gathered per file, so the same msgId in two files is no failure.
        std::set<std::string> ids;
        for (const Msg& m : *msgs) {
            EXPECT_EQ(m.msgId.size(), 64u);
            EXPECT_TRUE(ids.insert(m.msgId).second) << "repeated msgId in " << e.path();
            ASSERT_TRUE(m.sourceLocator);
            for (const Block& b : m.blocks) {
                for (const std::string& child : b.childThreadIds()) {
                    auto t = read_claude_child_session(e.path().string(), child);
                    // A sub-agent's own children lie beside it, while a session's lie in a folder
                    // named after it: p/abc.jsonl has them in p/abc/subagents.
                    fs::path folder = isSubagent ? e.path().parent_path()
                                                 : e.path().parent_path() / e.path().stem() / "subagents";
                    // A failed open is excused only when the child's file is absent here; with the
                    // file present, the assertion below stops the test.
                    if (!t && !fs::exists(folder / ("agent-" + child + ".jsonl"))) {
                        // Installs do lose sub-agent files; the link then stays unverified.
                        EXPECT_EQ(t.error(), "No verified Claude Code child transcript for this parent");
                        continue;
                    }
                    ASSERT_TRUE(t) << e.path() << " -> " << child << ": " << t.error();
                    EXPECT_FALSE(t->messages.empty());
                    openedChildren.insert(t->path);
                    // Links are counted here and distinct files above, so two links to one child
                    // add two here and one there.
                    ++children;
                }
            }
        }
    }
    // With no file to read the loop would pass without checking anything, so an empty walk has to
    // fail.
    EXPECT_GT(files, 0u);
    EXPECT_GT(messages, 0u);
    RecordProperty("children", static_cast<int>(children));
    std::cout << files << " files, " << messages << " messages, " << children << " child links, "
              << openedChildren.size() << " of " << subagentFiles.size() << " sub-agent files opened as children\n";
}

// The read a search makes finds, in every file of real installs, the
// searchable texts of the full read at the same places.
TEST(ClaudeRealHome, SearchReadGivesTheFullReadsSearchableTexts) {
    fs::path real = tmtest::real_homes_dir();
    if (real.empty() || !fs::is_directory(real / ".claude")) GTEST_SKIP() << "no real homes";
    tmtest::ClaudeTestHome home;
    fs::copy(real / ".claude", home.dir.path() / ".claude", fs::copy_options::recursive);
    size_t files = 0, entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(home.projects)) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        auto full = read_claude_session(e.path().string());
        auto got = read_claude_search_texts(e.path().string());
        ASSERT_TRUE(full && got) << e.path();
        const auto want = search_text_entries(*full);
        // Equal sizes are asserted first because the loop indexes both lists with one counter.
        ASSERT_EQ(got->size(), want.size()) << e.path();
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].index, want[i].index) << e.path();
            EXPECT_EQ((*got)[i].uuid, want[i].uuid) << e.path();
            EXPECT_EQ((*got)[i].text, want[i].text) << e.path();
        }
        ++files;
        entries += want.size();
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(entries, 0u);
}
