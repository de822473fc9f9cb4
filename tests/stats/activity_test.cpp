#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/activity.hpp"

using namespace tallow;

namespace {

UsageTurn turn(std::string text, std::vector<std::vector<std::string>> tools, bool planned = false,
               bool delegated = false) {
    UsageTurn t;
    t.prompt = std::move(text);
    for (auto& names : tools) {
        UsageRecord r;
        r.toolNames = std::move(names);
        t.records.push_back(std::move(r));
    }
    if (t.records.empty()) t.records.emplace_back();
    t.records.back().planExit = planned;
    t.records.back().delegation = delegated;
    return t;
}

}  // namespace

TEST(Activity, ClassifyTurn) {
    struct Case {
        UsageTurn turn;
        const char* key;
    } cases[] = {
        {turn("run the test then git push", {{"Bash"}}), "testing"},
        {turn("run the tests then git push", {{"Bash"}}), "git"},  // "tests" is no whole word "test"
        {turn("git push it", {{"Bash"}}), "git"},
        {turn("npm install then go", {{"BashTool"}}), "build_deploy"},
        {turn("run the tests", {{"Bash"}, {"Edit"}}), "coding"},
        {turn("fix the bug and add a feature", {{"Edit"}}), "debugging"},
        {turn("Refactor and fix", {{"Write"}}), "refactoring"},
        {turn("please add it", {{"NotebookEdit"}}), "feature"},
        {turn("Please explain this error", {{"Read"}}), "exploration"},
        {turn("this error again", {{"Grep"}}), "debugging"},
        {turn("this error again", {{"Bash", "Glob"}}), "debugging"},
        {turn("hello", {{"mcp__x"}}), "exploration"},
        {turn("hello", {{"mcp_"}}), "conversation"},
        {turn("hello", {{"TodoWrite"}}), "planning"},
        {turn("fix it", {{"Skill"}}), "general"},
        {turn("fix it", {{"Skill", "Read"}}), "debugging"},
        {turn("fix it", {{"Edit"}, {"Read"}}, true, true), "planning"},
        {turn("fix it", {{"Edit"}}, false, true), "delegation"},
        {turn("", {{}}, true), "conversation"},  // no tool: the text alone decides
        {turn("what is the best approach", {}), "brainstorming"},
        {turn("what is this", {}), "exploration"},
        {turn("fix the bug and add a feature", {}), "debugging"},
        {turn("\xc3\xa9" "fix", {}), "debugging"},  // a non-ASCII letter is no word character
        {turn("main.rs", {}), "coding"},
        {turn("curl it", {}), "coding"},
        {turn("https://example.org/x", {}), "exploration"},
        {turn("", {}), "conversation"},
    };
    for (const auto& c : cases) EXPECT_EQ(activity_key(classify_turn(c.turn)), c.key) << c.turn.prompt;
}
