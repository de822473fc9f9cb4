/*
 * Checks that cached token usage is reused while a session's change stamp stays the same, is
 * computed again once the stamp moves, and is not kept after a failure. A fake agent derives usage
 * from the stamp and counts computations, so each test can tell a stored answer from a fresh one.
 * No cache object is passed in, so the tests use different paths to stay independent.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agents/model/usage_cache.hpp"

using namespace tallow;

namespace {

// An agent whose stamps and usage the test sets, counting usage computations.
class FakeAgent final : public AgentAdapter {
public:
    std::map<std::string, uint64_t> stamps;
    // Mutable because session_usage is const yet has to count its calls.
    mutable int computed = 0;
    bool fail = false;

    std::string agent_id() const override { return "fake"; }
    Result<std::vector<ProjectSummary>> list_projects(bool, bool) const override { return {}; }
    Result<SessionList> list_sessions(const std::string&, uint64_t, uint64_t, bool, bool) const override { return {}; }
    Result<std::vector<Msg>> read_session(const std::string&) const override { return {}; }
    Result<SessionTranscript> read_child_session(const std::string&, const std::string&) const override {
        return std::unexpected<std::string>("no");
    }
    int input_mode() const override { return 0; }
    Result<TokenUsage> session_usage(const std::string& path) const override {
        // Counted before the failure check, so failed attempts show up in the total too.
        ++computed;
        if (fail) return std::unexpected<std::string>("usage failed");
        TokenUsage u;
        // The value reveals which stamp it was computed under: stamp 1 gives 10, stamp 2 gives 20.
        // A path missing from stamps makes at() throw.
        u.inputTokens = stamps.at(path) * 10;
        u.total = u.inputTokens;
        return u;
    }
    Result<std::optional<std::string>> last_prompt(const std::string&) const override { return std::nullopt; }
    Result<std::vector<UsageTurn>> usage_records(const std::string&) const override { return {}; }
    uint64_t change_stamp(const std::string& path) const override { return stamps.at(path); }
    bool contains_any(const std::string&, const std::string&) const override { return false; }
    std::vector<std::string> storage_files(const std::string& p) const override { return {p}; }
    std::optional<std::string> session_title(const std::string&) const override { return std::nullopt; }
};

}  // namespace

TEST(UsageCache, ServedWhileTheStampHolds) {
    FakeAgent agent;
    agent.stamps = {{"/u/a.jsonl", 1}, {"/u//a.jsonl", 1}};
    EXPECT_EQ(cached_session_usage(agent, "/u/a.jsonl")->inputTokens, 10u);
    EXPECT_EQ(cached_session_usage(agent, "/u/a.jsonl")->inputTokens, 10u);
    EXPECT_EQ(agent.computed, 1);
    agent.stamps["/u/a.jsonl"] = 2;
    EXPECT_EQ(cached_session_usage(agent, "/u/a.jsonl")->inputTokens, 20u);
    EXPECT_EQ(agent.computed, 2);
    // Another spelling of the path is another entry.
    cached_session_usage(agent, "/u//a.jsonl");
    EXPECT_EQ(agent.computed, 3);
}

TEST(UsageCache, FailuresAreNotStored) {
    FakeAgent agent;
    agent.stamps = {{"/u/f.jsonl", 7}};
    agent.fail = true;
    EXPECT_EQ(cached_session_usage(agent, "/u/f.jsonl").error(), "usage failed");
    agent.fail = false;
    EXPECT_EQ(cached_session_usage(agent, "/u/f.jsonl")->inputTokens, 70u);
    // The stamp stayed 7 throughout, so the second computation can only come from the failure not
    // being stored.
    EXPECT_EQ(agent.computed, 2);
}
