#include "agents/claude/claude_adapter.hpp"

#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_subagents.hpp"

// Operations not yet built answer a placeholder error.
namespace tallow {

namespace {
std::unexpected<std::string> not_built() { return std::unexpected<std::string>("Claude history is not available in this build"); }
}  // namespace

Result<std::vector<ProjectSummary>> ClaudeAdapter::list_projects(bool, bool) const { return not_built(); }
Result<SessionList> ClaudeAdapter::list_sessions(const std::string&, uint64_t, uint64_t, bool, bool) const { return not_built(); }
Result<std::vector<Msg>> ClaudeAdapter::read_session(const std::string& path) const { return read_claude_session(path); }
Result<SessionTranscript> ClaudeAdapter::read_child_session(const std::string& parentPath,
                                                            const std::string& childThreadId) const {
    return read_claude_child_session(parentPath, childThreadId);
}
Result<TokenUsage> ClaudeAdapter::session_usage(const std::string&) const { return not_built(); }
Result<std::optional<std::string>> ClaudeAdapter::last_prompt(const std::string&) const { return not_built(); }
Result<std::vector<UsageTurn>> ClaudeAdapter::usage_records(const std::string&) const { return not_built(); }
uint64_t ClaudeAdapter::change_stamp(const std::string&) const { return 0; }
bool ClaudeAdapter::contains_any(const std::string&, const std::string&) const { return false; }
std::vector<std::string> ClaudeAdapter::storage_files(const std::string&) const { return {}; }
std::optional<std::string> ClaudeAdapter::session_title(const std::string&) const { return std::nullopt; }

}  // namespace tallow
