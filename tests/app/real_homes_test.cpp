// The checks and the time reader against histories written by real installs,
// always from a temporary copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "util/history_path.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using tmtest::ScopedEnv;

TEST(RealHomes, EverySessionFileAndProjectPassesTheChecks) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    if (!tmtest::copy_real_homes(home)) GTEST_SKIP() << "no real homes beside the repository";
    ScopedEnv h("TALLOWMERE_TEST_HOME", home.c_str());
    // Neither override gets a value, so both history roots are looked for under the copied home.
    ScopedEnv c("CLAUDE_CONFIG_DIR", nullptr);
    ScopedEnv x("CODEX_HOME", nullptr);

    size_t sessions = 0, stamps = 0;
    for (const char* agent : {"claude", "codex"}) {
        const fs::path root = home / (std::string(agent) == "claude" ? ".claude/projects" : ".codex");
        // One agent may be missing; the counts at the end still demand sessions from somewhere.
        if (!fs::exists(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || !(name.ends_with(".jsonl") || name.ends_with(".jsonl.zst"))) continue;
            // validate_history_path refuses compressed files for claude and accepts them for
            // codex, so these would fail by rule.
            if (std::string(agent) == "claude" && name.ends_with(".zst")) continue;
            if (name == "session_index.jsonl" || name == "history.jsonl") continue;
            auto ok = tallow::validate_history_path(agent, e.path().string());
            EXPECT_TRUE(ok.has_value()) << e.path() << ": " << (ok ? "" : ok.error());
            ++sessions;
            // A compressed file has its path checked and is counted, but its lines cannot be read
            // as text here.
            if (name.ends_with(".zst")) continue;
            // Every time text the agents wrote reads as a time.
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) {
                // With exceptions off, a line that does not parse, such as one cut short, gives a
                // discarded value; is_object is false for it and it is skipped.
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_object() || !j.contains("timestamp") || !j["timestamp"].is_string()) continue;
                const auto text = j["timestamp"].get<std::string>();
                EXPECT_TRUE(tallow::parse_timestamp_ms(text).has_value()) << text;
                ++stamps;
            }
        }
    }
    // Without these two, a copy with no matching files would pass with nothing checked.
    EXPECT_GT(sessions, 0u);
    EXPECT_GT(stamps, 0u);

    const fs::path projects = home / ".claude/projects";
    if (fs::exists(projects)) {
        for (const auto& e : fs::directory_iterator(projects)) {
            if (!e.is_directory()) continue;
            // The folder's own name serves as the project key, so each direct child folder must
            // pass by name.
            EXPECT_TRUE(tallow::validate_project_key("claude", e.path().filename().string()).has_value()) << e.path();
        }
    }
}
