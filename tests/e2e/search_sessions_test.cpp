// search_sessions end to end through tallowmere-call: the checks that come
// before any history is read, then searches over fixture homes of both agents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

using nlohmann::json;

namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SearchSessionsChecks, AgentProjectKeyAndQueryLengthInOrder) {
    tme2e::CallHome home;
    auto error = [&](const json& args) {
        auto r = home.call("search_sessions", args.dump());
        EXPECT_EQ(r.exit_code, r.ok ? 0 : 1);
        return r.ok ? std::string("<ok>") : r.error;
    };
    // The agent is checked before the query's length.
    EXPECT_EQ(error({{"agent", "pi"}, {"query", repeat("a", 5000)}, {"requestId", 1}}),
              "Lumen1 supports Codex and Claude Code history only");
    EXPECT_EQ(error({{"agent", "claude"}, {"query", "x"}, {"requestId", 1}, {"projectKey", "a/b"}}),
              "Invalid Claude project identity");
    EXPECT_EQ(error({{"agent", "claude"}, {"query", repeat("a", 4001)}, {"requestId", 1}}),
              "Search query is too long");
    EXPECT_EQ(error({{"agent", "codex"}, {"query", repeat("a", 4001)}, {"requestId", 1}, {"projectKey", "a/b"}}),
              "Search query is too long");
    // Characters are counted, not bytes: 4000 CJK characters pass the check, and
    // a blank query answers an empty list without reading anything.
    for (const json& args : {json{{"agent", "codex"}, {"query", repeat("\u691c", 4000)}, {"requestId", 2}},
                             json{{"agent", "claude"}, {"query", " \t "}, {"requestId", 3}, {"scope", "id"}}}) {
        auto r = home.call("search_sessions", args.dump());
        EXPECT_NE(r.error, "Search query is too long") << r.stdout_text;
    }
    auto blank = home.call("search_sessions", json{{"agent", "claude"}, {"query", "   "}, {"requestId", 4}}.dump());
    ASSERT_TRUE(blank.ok) << blank.stdout_text;
    EXPECT_EQ(blank.value, json::array());
    // Arguments are taken in order: requestId must be a count.
    EXPECT_EQ(error({{"agent", "claude"}, {"query", "x"}, {"requestId", -1}}).rfind("invalid args `requestId`", 0), 0u);
}

}  // namespace
