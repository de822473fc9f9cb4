#include "stats/activity.hpp"

#include <algorithm>
#include <array>

#include "util/regex.hpp"

namespace tallow {

namespace {

// Compiled once on first use, shared by every thread (function-local statics).
const Regex& feature_re() {
    static const Regex re(
        R"((?i)\b(add|create|implement|new|build|feature|introduce|set\s*up|scaffold|generate|make\s+(?:a|me|the)|write\s+(?:a|me|the))\b)");
    return re;
}
const Regex& install_re() {
    static const Regex re(R"((?i)\b(npm\s+install|pip\s+install|brew\s+install|apt\s+install|cargo\s+add)\b)");
    return re;
}
const Regex& refactor_re() {
    static const Regex re(
        R"((?i)\b(refactor|clean\s*up|rename|reorganize|simplify|extract|restructure|move|migrate|split)\b)");
    return re;
}
const Regex& research_re() {
    static const Regex re(
        R"((?i)\b(research|investigate|look\s+into|find\s+out|check|search|analyze|review|understand|explain|how\s+does|what\s+is|show\s+me|list|compare)\b)");
    return re;
}
const Regex& brainstorm_re() {
    static const Regex re(
        R"((?i)\b(brainstorm|idea|what\s+if|explore|think\s+about|approach|strategy|design|consider|how\s+should|what\s+would|opinion|suggest|recommend)\b)");
    return re;
}
const Regex& git_re() {
    static const Regex re(
        R"((?i)\bgit\s+(push|pull|commit|merge|rebase|checkout|branch|stash|log|diff|status|add|reset|cherry-pick|tag)\b)");
    return re;
}
const Regex& url_re() {
    static const Regex re(R"((?i)https?://\S+)");
    return re;
}
const Regex& file_ext_re() {
    static const Regex re(
        R"((?i)\.(py|js|ts|tsx|jsx|json|yaml|yml|toml|sql|sh|go|rs|java|rb|php|css|html|md|csv|xml)\b)");
    return re;
}
const Regex& test_re() {
    static const Regex re(
        R"((?i)\b(test|pytest|vitest|jest|mocha|spec|coverage|npm\s+test|npx\s+vitest|npx\s+jest)\b)");
    return re;
}
const Regex& build_deploy_re() {
    static const Regex re(
        R"((?i)\b(npm\s+run\s+build|npm\s+publish|pip\s+install|docker|deploy|make\s+build|npm\s+run\s+dev|npm\s+start|pm2|systemctl|brew|cargo\s+build)\b)");
    return re;
}
const Regex& debug_re() {
    static const Regex re(
        R"((?i)\b(fix|bug|error|broken|failing|crash|issue|debug|traceback|exception|stack\s*trace|not\s+working|wrong|unexpected|status\s+code|404|500|401|403)\b)");
    return re;
}
const Regex& run_script_re() {
    static const Regex re(
        R"((?i)\b(run\s+\S+\.\w+|execute|scrip?t|curl|api\s+\S+|endpoint|request\s+url|fetch\s+\S+|query|database|db\s+\S+)\b)");
    return re;
}

bool in(std::string_view name, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), name) != set.end();
}
bool is_edit(std::string_view n) {
    return in(n, {"Edit", "Write", "cursor:edit", "FileEditTool", "NotebookEdit", "FileWriteTool"});
}
bool is_read(std::string_view n) { return in(n, {"Read", "Grep", "Glob", "GrepTool", "GlobTool", "FileReadTool"}); }
bool is_shell(std::string_view n) { return in(n, {"Bash", "BashTool", "PowerShellTool"}); }
bool is_task(std::string_view n) {
    return in(n, {"TaskGet", "TaskList", "TaskStop", "TodoWrite", "TaskCreate", "TaskUpdate", "TaskOutput"});
}
bool is_web(std::string_view n) {
    return in(n, {"WebFetch", "WebSearch", "ToolSearch"}) || (n.size() >= 5 && n.starts_with("mcp__"));
}

ActivityCategory refine_coding(std::string_view text) {
    return earliest_category_match(text, {{&refactor_re(), ActivityCategory::Refactoring},
                                          {&feature_re(), ActivityCategory::Feature},
                                          {&debug_re(), ActivityCategory::Debugging}})
        .value_or(ActivityCategory::Coding);
}

ActivityCategory refine_exploration(std::string_view text) {
    if (research_re().is_match(text)) return ActivityCategory::Exploration;
    if (debug_re().is_match(text)) return ActivityCategory::Debugging;
    return ActivityCategory::Exploration;
}

}  // namespace

std::string_view activity_key(ActivityCategory c) {
    static constexpr std::array<std::string_view, 13> kKeys = {
        "coding",   "debugging",  "feature", "refactoring",  "testing",       "exploration", "planning",
        "delegation", "git", "build_deploy", "conversation", "brainstorming", "general",
    };
    return kKeys[static_cast<size_t>(c)];
}

std::optional<ActivityCategory> earliest_category_match(
    std::string_view text, const std::vector<std::pair<const Regex*, ActivityCategory>>& patterns) {
    std::optional<ActivityCategory> best;
    size_t best_start = 0;
    for (const auto& [re, category] : patterns) {
        auto m = re->find(text);
        if (!m) continue;
        // Strictly earlier only: on a tie the pair listed first keeps its place.
        if (!best || m->whole().start < best_start) {
            best = category;
            best_start = m->whole().start;
        }
    }
    return best;
}

ActivityCategory classify_prompt(std::string_view text) {
    if (brainstorm_re().is_match(text)) return ActivityCategory::Brainstorming;
    if (research_re().is_match(text)) return ActivityCategory::Exploration;
    if (auto c = earliest_category_match(
            text, {{&feature_re(), ActivityCategory::Feature}, {&debug_re(), ActivityCategory::Debugging}}))
        return *c;
    if (file_ext_re().is_match(text)) return ActivityCategory::Coding;
    if (run_script_re().is_match(text)) return ActivityCategory::Coding;
    if (url_re().is_match(text)) return ActivityCategory::Exploration;
    return ActivityCategory::Conversation;
}

ActivityCategory classify_turn(const UsageTurn& turn) {
    const std::string_view text = turn.prompt;
    bool any_tool = false, planned = false, delegated = false;
    bool edit = false, read = false, shell = false, task = false, web = false, skill = false;
    for (const UsageRecord& r : turn.records) {
        planned = planned || r.planExit;
        delegated = delegated || r.delegation;
        for (const std::string& n : r.toolNames) {
            any_tool = true;
            edit = edit || is_edit(n);
            read = read || is_read(n);
            shell = shell || is_shell(n);
            task = task || is_task(n);
            web = web || is_web(n);
            skill = skill || n == "Skill";
        }
    }
    if (!any_tool) return classify_prompt(text);
    if (planned) return ActivityCategory::Planning;
    if (delegated) return ActivityCategory::Delegation;
    if (edit) return refine_coding(text);
    if (shell) {
        if (test_re().is_match(text)) return ActivityCategory::Testing;
        if (git_re().is_match(text)) return ActivityCategory::Git;
        if (build_deploy_re().is_match(text) || install_re().is_match(text)) return ActivityCategory::BuildDeploy;
        return read ? refine_exploration(text) : refine_coding(text);
    }
    if (read || web) return refine_exploration(text);
    if (task) return ActivityCategory::Planning;
    if (skill) return ActivityCategory::General;
    return classify_prompt(text);
}

}  // namespace tallow
