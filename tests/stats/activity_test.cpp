/*
 * Checks how a turn of a conversation is sorted into an activity by the tools it used and the
 * words of its prompt. Each table row builds a turn with the helper, passes it to classify_turn
 * and compares the key that activity_key gives for the result. The first table is mostly about
 * which tool or flag outranks which text, the second about where in the text a pattern may match.
 * Rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/activity.hpp"

using namespace tallow;

namespace {

// Each inner list of tools becomes one record, so {{"Edit"}, {"Read"}} is two records of one tool
// and {{"Bash", "Glob"}} is one record of two. Both flags go on the last record, whichever tool
// that one holds.
UsageTurn turn(std::string text, std::vector<std::vector<std::string>> tools, bool planned = false,
               bool delegated = false) {
    UsageTurn t;
    t.prompt = std::move(text);
    for (auto& names : tools) {
        UsageRecord r;
        r.toolNames = std::move(names);
        t.records.push_back(std::move(r));
    }
    // A turn without tools still needs one record to carry the flags, and back() on an empty
    // vector is undefined.
    if (t.records.empty()) t.records.emplace_back();
    t.records.back().planExit = planned;
    t.records.back().delegation = delegated;
    return t;
}

}  // namespace

// Rows that differ in one thing show the precedence. "fix it" after an edit is "delegation" with
// the delegation flag and "planning" once the plan flag is set too. With Skill alone it is
// "general", but with Read beside Skill the text decides again and gives "debugging".
TEST(Activity, ClassifyTurn) {
    // The literals with a leading non-ASCII letter are split after the escape, because the "f" of
    // "fix" is a hex digit and would be read as part of it.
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

// Each pattern is searched only from the first word it can start with: the
// joined and spaced forms, ASCII case, word edges, a word first met where the
// pattern does not match there, and the file-name and address patterns, which
// do not start at a word.
TEST(Activity, ClassifyFromFirstPossibleWord) {
    // A failed match at the first candidate word must not end the search: in "gitx push; Git
    // Push" the first word fails at its edge, and the later pair, with capitals and two spaces,
    // still gives "git". Near misses pin the edges: "the 404" is "debugging" while "4040 and v404"
    // is "conversation", and "checking error" differs from "checking errors".
    struct Case {
        UsageTurn turn;
        const char* key;
    } cases[] = {
        {turn("SETUP the thing", {}), "feature"},
        {turn("set   up the thing", {}), "feature"},
        {turn("settle up", {}), "conversation"},
        {turn("CleanUp then fix", {{"Edit"}}), "refactoring"},
        {turn("clean the mess up, then fix", {{"Edit"}}), "debugging"},
        {turn("a StackTrace here", {}), "debugging"},
        {turn("stack of trace", {}), "conversation"},
        {turn("make it, then make the page", {}), "feature"},
        {turn("make it, then fix, then make the page", {}), "debugging"},
        {turn("_fix fix_ fix2 then the 404", {}), "debugging"},
        {turn("4040 and v404", {}), "conversation"},
        {turn("not ok", {}), "conversation"},
        {turn("not working", {}), "debugging"},
        {turn("see x.JSON", {}), "coding"},
        {turn("a json file and x.jsonl", {}), "conversation"},
        {turn(".py", {}), "coding"},
        {turn("py. and .rs", {}), "coding"},
        {turn("run it and run ./x.sh", {}), "coding"},
        {turn("api calls", {}), "coding"},
        {turn("xHTTPS://a", {}), "exploration"},
        {turn("ftp://a http:// b", {}), "conversation"},
        {turn("ab://x http://y", {}), "exploration"},
        {turn("tests then npm  test", {{"Bash"}}), "testing"},
        {turn("npm run  build", {{"Bash"}}), "build_deploy"},
        {turn("npm ci; cargo ADD x", {{"Bash"}}), "build_deploy"},
        {turn("gitx push; Git  Push", {{"Bash"}}), "git"},
        {turn("look at it then look into it", {{"Read"}}), "exploration"},
        {turn("look at the crash", {{"Read"}}), "debugging"},
        {turn("\xc3\xa9" "check", {{"Read"}}), "exploration"},
        {turn("checking", {{"Read"}}), "exploration"},
        {turn("checking errors", {{"Read"}}), "exploration"},
        {turn("checking error", {{"Read"}}), "debugging"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing prompt.
    for (const auto& c : cases) EXPECT_EQ(activity_key(classify_turn(c.turn)), c.key) << c.turn.prompt;
}
