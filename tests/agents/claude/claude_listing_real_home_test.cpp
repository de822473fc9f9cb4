/*
 * Copies a real `.claude` folder into a scratch home, then checks the adapter's answers about it
 * against each other and against the folder's own entries. The walk goes from projects to their
 * sessions, then to each session's usage and transcript. User text from the transcript is cut into
 * short lower-cased pieces, and each piece is given back to the byte test, which must accept it.
 * Without real homes the test is skipped.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <string>

#include "agents/adapter.hpp"
#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_test_home.hpp"
#include "agents/claude/claude_usage.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// Uses ICU's full case mapping in the root locale, so the result does not depend on the machine's
// language and may be longer than the input: U+0130 becomes i plus U+0307.
std::string full_lower(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Pieces of a user text the way a search query could take them: a few windows
// of whole characters, lower-cased.
std::vector<std::string> probes(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::vector<std::string> out;
    const int32_t n = u.countChar32();
    // Starts are counted in code points. With n = 30 they are 0, 10, 15 and 18, each giving 12
    // characters; with n = 5 they are 0, 1 and 2, and -7 is skipped. Empty text gives no probes.
    for (int32_t start : {0, n / 3, n / 2, n - 12}) {
        if (start < 0 || start >= n) continue;
        // Turns code point counts into UTF-16 offsets, so a window never cuts a surrogate pair in
        // half.
        int32_t from = u.moveIndex32(0, start);
        int32_t to = u.moveIndex32(from, std::min<int32_t>(12, n - start));
        icu::UnicodeString piece = u.tempSubStringBetween(from, to);
        std::string s;
        piece.toUTF8String(s);
        s = full_lower(s);
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

}  // namespace

// Over real installs: every project lists its plain session files, every
// session's usage reads, and the search's byte test accepts every piece of
// every user text that the transcript shows.
TEST(ClaudeListingRealHome, ListsSumsAndNeverRejectsWhatTheTextHolds) {
    fs::path real = tmtest::real_homes_dir();
    if (real.empty() || !fs::is_directory(real / ".claude")) GTEST_SKIP() << "no real homes";
    tmtest::ClaudeTestHome home;
    fs::copy(real / ".claude", home.dir.path() / ".claude", fs::copy_options::recursive);
    const AgentAdapter& claude = **agent_for("claude");

    auto projects = claude.list_projects(false, false);
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_FALSE(projects->empty());
    size_t sessions = 0, probed = 0;
    for (const ProjectSummary& p : *projects) {
        size_t plain = 0;
        // An independent count to hold against the adapter's: the extension must match exactly and
        // links are left out.
        for (const auto& e : fs::directory_iterator(home.projects / p.dirName))
            if (e.path().extension() == ".jsonl" && !e.is_symlink()) ++plain;
        EXPECT_EQ(p.sessionCount, plain) << p.dirName;
        // The total counts sessions before paging, so it must equal the folder count even when the
        // page stops at 1000.
        auto list = claude.list_sessions(p.dirName, 0, 1000, false, false);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(list->total, plain);
        for (const SessionSummary& s : list->sessions) {
            ++sessions;
            EXPECT_FALSE(s.title.empty());
            auto usage = claude_usage_records(s.path);
            // A failure to read the file is accepted here, but an error with any other text fails
            // the test.
            EXPECT_TRUE(usage || usage.error().starts_with("Cannot read Claude history: ")) << s.path;
            EXPECT_TRUE(claude.session_usage(s.path)) << s.path;
            auto messages = read_claude_session(s.path);
            ASSERT_TRUE(messages) << s.path;
            for (const Msg& m : *messages) {
                if (m.role != "user") continue;
                for (const Block& b : m.blocks) {
                    if (b.kind != "text" || !b.text) continue;
                    for (const std::string& q : probes(*b.text)) {
                        ++probed;
                        // The check goes one way: a piece taken from the transcript must be
                        // accepted, while nothing here asks for a refusal.
                        EXPECT_TRUE(claude.contains_any(s.path, q)) << s.path << " / " << q;
                    }
                }
            }
        }
    }
    std::cout << projects->size() << " projects, " << sessions << " sessions, " << probed << " probes\n";
}
