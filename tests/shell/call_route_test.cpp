/*
 * Builds an argument vector from each row of a table and checks which worker
 * `call_goes_to_net_worker` picks for it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/call_route.hpp"

TEST(CallRoute, TheLauncherStartsTheWorkerTheCallNeeds) {
    const struct {
        std::vector<std::string> args;
        // The expected answer: `--until` takes the word after it, so row two still finds
        // `start_agent_stats`, while the last row ends without a command.
        bool net;
    } cases[] = {
        {{"start_agent_stats", "{}"}, true},
        {{"--until", "stats://done", "start_agent_stats", "{}"}, true},
        {{"--window", "start_agent_stats", "list_projects"}, false},  // an option's value is no command
        {{"--url", "x", "--no-window", "pricing_status"}, true},
        {{"--", "refresh_pricing"}, true},
        {{"--lines"}, true},
        {{"list_projects", "{\"agent\":\"claude\"}"}, false},
        {{"search_sessions", "start_agent_stats"}, false},  // a payload is no command
        {{}, false},
        {{"--until"}, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("tallowmere-call")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // As in a real `main`, a null ends the array and argc leaves it out: the empty row gives
        // size 2, argc 1.
        argv.push_back(nullptr);
        EXPECT_EQ(tallow::call_goes_to_net_worker(static_cast<int>(argv.size() - 1), argv.data()), c.net)
            << testing::PrintToString(c.args);
    }
}
