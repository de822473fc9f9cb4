// The kind of work a statistics turn did, from its tools, two flags of its calls
// and its prompt text.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/model/usage.hpp"

namespace tallow {

class Regex;

enum class ActivityCategory {
    Coding,
    Debugging,
    Feature,
    Refactoring,
    Testing,
    Exploration,
    Planning,
    Delegation,
    Git,
    BuildDeploy,
    Conversation,
    Brainstorming,
    General,
};

// "coding", "debugging", … "build_deploy", … "general".
std::string_view activity_key(ActivityCategory c);

ActivityCategory classify_turn(const UsageTurn& turn);

// The text-only rules, for turns without tool calls.
ActivityCategory classify_prompt(std::string_view text);

// The category of the match that starts first; on a tie the earlier pair wins.
std::optional<ActivityCategory> earliest_category_match(
    std::string_view text, const std::vector<std::pair<const Regex*, ActivityCategory>>& patterns);

}  // namespace tallow
