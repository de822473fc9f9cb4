// The listings keep what they learned of each session file in the data folder,
// by the file's state: a new process answers from there, and a file changed in
// any way since answers as a first listing does. End to end through the real
// tallowmere-call, one process per call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kKeptRollout = ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-thread1.jsonl";
const std::string kKeptClaude = ".claude/projects/-w-a/s1.jsonl";

std::string rollout_text(const std::string& cwd, const std::string& prompt) {
    return "{\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"thread1\","
           "\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\"}}\n"
           "{\"timestamp\":\"2026-01-01T00:00:01.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
           "\"message\":\"" + prompt + "\"}}\n"
           "{\"timestamp\":\"2026-01-01T00:00:02.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
           "\"message\":\"done\"}}\n";
}

// The working folder lies away from the file's first and last few hundred
// bytes, where a file that only grew is told from one written anew.
std::string claude_text(const std::string& cwd, const std::string& prompt) {
    const std::string padding = "{\"type\":\"summary\",\"summary\":\"" + std::string(400, 'p') + "\"}\n";
    return padding + "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\","
           "\"message\":{\"role\":\"user\",\"content\":\"" + prompt + "\"}}\n"
           "{\"type\":\"assistant\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:01.000Z\","
           "\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}\n" + padding;
}

class ListingKept : public ::testing::Test {
protected:
    void SetUp() override {
        home.write(kKeptRollout, rollout_text("/w/a", "first prompt"));
        home.write(kKeptClaude, claude_text("/w/a", "first prompt"));
    }
    fs::path at(const std::string& rel) const { return home.home() / rel; }

    // The listing calls of both agents, in one string per call.
    std::vector<std::string> listings(const std::optional<fs::path>& data) {
        if (data) home.set_env("TALLOWMERE_DATA_DIR", data->string());
        else home.set_env("TALLOWMERE_DATA_DIR", home.data_dir().string());
        std::vector<std::string> out;
        for (std::string agent : {"claude", "codex"}) {
            tme2e::CallReply projects = home.call("list_projects", json{{"agent", agent}}.dump());
            EXPECT_TRUE(projects.ok) << projects.stdout_text;
            out.push_back(projects.stdout_text);
            for (const json& row : projects.value) {
                tme2e::CallReply page = home.call(
                    "list_sessions",
                    json{{"agent", agent}, {"projectKey", row["dirName"]}, {"offset", 0}, {"limit", 50}}.dump());
                EXPECT_TRUE(page.ok) << page.stdout_text;
                out.push_back(page.stdout_text);
            }
        }
        home.set_env("TALLOWMERE_DATA_DIR", home.data_dir().string());
        return out;
    }
    // The listings with what the earlier processes kept, and as a first listing.
    void expect_as_first(const std::string& step) {
        const std::vector<std::string> kept = listings(std::nullopt);
        tmtest::TempDir fresh;
        EXPECT_EQ(kept, listings(fresh.path())) << step;
    }
    std::string kept_file(const std::string& name) const { return (home.data_dir() / "listing" / name).string(); }

    tme2e::CallHome home;
};

// Writes `text` over the file and gives it back its time: only its change
// time (and, with `rename`, its identity) tells that it changed.
void replace_keeping_time(const fs::path& file, const std::string& text, bool rename) {
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (rename) {
        tmtest::write_bytes(file.string() + ".new", text);
        fs::rename(file.string() + ".new", file);
    } else {
        tmtest::write_bytes(file, text);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void append(const fs::path& file, const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST_F(ListingKept, NewProcessAnswersFromKeptFactsWhileTheFilesAreUnchanged) {
    listings(std::nullopt);
    // Edited kept facts show through: the unchanged files are not read again.
    struct Edit {
        std::string file, from, to;
    };
    for (const Edit& e : {Edit{"codex-rollouts-v1.json", "/w/a", "/w/z"},
                          Edit{"claude-rows-v1.json", "first prompt", "kept prompt"}}) {
        std::string text = tmtest::read_file(kept_file(e.file));
        ASSERT_NE(text.find(e.from), std::string::npos) << e.file;
        for (size_t p; (p = text.find(e.from)) != std::string::npos;) text.replace(p, e.from.size(), e.to);
        tmtest::write_bytes(kept_file(e.file), text);
    }
    std::string got;
    for (const std::string& reply : listings(std::nullopt)) got += reply;
    EXPECT_NE(got.find("\"dirName\":\"/w/z\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"title\":\"kept prompt\""), std::string::npos) << got;
}

TEST_F(ListingKept, AChangedFileAnswersAsAFirstListing) {
    expect_as_first("unchanged");
    struct Step {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"appended", [&] {
             append(at(kKeptRollout), "{\"timestamp\":\"2026-01-02T00:00:00.000Z\",\"type\":\"event_msg\","
                                      "\"payload\":{\"type\":\"user_message\",\"message\":\"later\"}}\n");
             append(at(kKeptClaude), "{\"type\":\"user\",\"cwd\":\"/w/a/sub\",\"message\":{\"role\":\"user\","
                                     "\"content\":\"later\"}}\n");
         }},
        {"appended without a line end", [&] {
             append(at(kKeptRollout), "{\"timestamp\":\"2026-01-03T00:00:00.000Z\",\"type\":\"event_msg\"");
             append(at(kKeptClaude), "{\"type\":\"assistant\",\"cwd\":\"/w/b\"");
         }},
        {"truncated", [&] {
             fs::resize_file(at(kKeptRollout), rollout_text("/w/a", "first prompt").find('\n') + 1);
             fs::resize_file(at(kKeptClaude), 0);
         }},
        {"rewritten at the same size and time", [&] {
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/a", "first prompt"), false);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/a", "first prompt"), false);
             expect_as_first("rewritten");
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/b", "other prompt"), false);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/b", "other prompt"), false);
         }},
        {"replaced by another file of the same size and time", [&] {
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/c", "third prompt"), true);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/c", "third prompt"), true);
         }},
    };
    for (const Step& s : steps) {
        s.change();
        expect_as_first(s.name);
    }
}

}  // namespace
