/*
 * Answers the agent interface for Claude by handing calls on to free functions that do the real
 * work. A few methods do a little more: the two search readers ask for kept texts before reading
 * the session, session_usage, last_prompt and usage_records let validate_history_path decide on
 * the path first, and usage_records and display_title pass on one part of a larger result. The
 * class itself asks for no order of calls.
 */
#include "agents/claude/claude_adapter.hpp"

#include "agents/claude/claude_commands.hpp"
#include "agents/claude/claude_edit.hpp"
#include "agents/claude/claude_follow.hpp"
#include "agents/claude/claude_live.hpp"
#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_prompt_line.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/claude/claude_subagents.hpp"
#include "agents/claude/claude_usage.hpp"
#include "agents/model/last_prompt.hpp"
#include "util/history_path.hpp"

namespace tallow {

// Both flags are left unnamed because they are not used: the listing is the same whatever the
// caller asks about internal or archived entries. list_sessions does likewise.
Result<std::vector<ProjectSummary>> ClaudeAdapter::list_projects(bool, bool) const { return list_claude_projects(); }
Result<SessionList> ClaudeAdapter::list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit, bool,
                                                 bool) const {
    return list_claude_sessions(projectKey, offset, limit);
}
Result<std::vector<Msg>> ClaudeAdapter::read_session(const std::string& path) const { return read_claude_session(path); }
Result<std::vector<Msg>> ClaudeAdapter::read_session_head(const std::string& path, uint64_t bytes) const {
    return read_claude_session_head(path, bytes);
}
Result<std::vector<SearchTextEntry>> ClaudeAdapter::read_search_texts(const std::string& path) const {
    // Kept texts, if there are some for this path, spare the reader below. Only their entries are
    // moved out, because this method returns the bare list, while read_search_hit_texts returns
    // the whole object.
    if (auto kept = take_claude_search_texts(path, {})) return std::move(kept->entries);
    return read_claude_search_texts(path);
}
Result<SearchTexts> ClaudeAdapter::read_search_hit_texts(const std::string& path, std::string_view q) const {
    if (auto kept = take_claude_search_texts(path, q)) return std::move(*kept);
    return read_claude_search_hit_texts(path, q);
}
Result<SessionTranscript> ClaudeAdapter::read_child_session(const std::string& parentPath,
                                                            const std::string& childThreadId) const {
    return read_claude_child_session(parentPath, childThreadId);
}
Result<std::vector<SessionSummary>> ClaudeAdapter::list_all_sessions(const std::string& projectKey) const {
    return claude_all_sessions(projectKey);
}
std::vector<SessionSummary> ClaudeAdapter::list_subagent_summaries(const std::string& path) const {
    return claude_subagent_summaries(path);
}

Result<TokenUsage> ClaudeAdapter::session_usage(const std::string& path) const {
    // The check comes before the session is read, and a refusal returns its error, so a refused
    // path is not mistaken for a session with zero usage.
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    return claude_session_usage_sum(path);
}
TokenUsage ClaudeAdapter::message_usage(const std::string& path) const { return claude_message_usage(path); }

Result<std::optional<std::string>> ClaudeAdapter::last_prompt(const std::string& path) const {
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    // claude_prompt_from_line is passed as the function that judges a line. The optional inside
    // the Result keeps a search that finds no prompt apart from one that fails.
    return find_last_line_backwards(path, claude_prompt_from_line);
}

Result<std::vector<UsageTurn>> ClaudeAdapter::usage_records(const std::string& path) const {
    if (auto ok = validate_history_path("claude", path); !ok) return std::unexpected(ok.error());
    auto usage = claude_usage_records(path);
    if (!usage) return std::unexpected(usage.error());
    // A member reached through an object is not moved implicitly on return; without std::move the
    // whole vector of turns would be copied.
    return std::move(usage->turns);
}

uint64_t ClaudeAdapter::change_stamp(const std::string& path) const { return claude_change_stamp(path); }
bool ClaudeAdapter::contains_any(const std::string& path, const std::string& needle) const {
    return claude_contains_any(path, needle);
}

std::shared_ptr<AgentBatch> ClaudeAdapter::open_batch(std::string_view query) const {
    return std::make_shared<ClaudeSearchBatch>(query);
}
std::optional<SessionSummary> ClaudeAdapter::complete_session_row(const SessionSummary& row) const {
    return complete_claude_session_row(row);
}
std::optional<ProjectSummary> ClaudeAdapter::complete_project_row(const ProjectSummary& row) const {
    return complete_claude_project_row(row);
}
// The session path itself is the only storage reported, and it is returned without looking whether
// the file exists.
std::vector<std::string> ClaudeAdapter::storage_files(const std::string& path) const { return {path}; }
std::optional<std::string> ClaudeAdapter::session_title(const std::string& path) const {
    return claude_session_title(path);
}
std::optional<Result<FollowStart>> ClaudeAdapter::start_follow(const std::string& path) const {
    return start_claude_follow(path);
}

Status ClaudeAdapter::rename_session(const std::string& path, const std::string& name) const {
    return claude_rename_session(path, name);
}
Result<std::string> ClaudeAdapter::fork_session(const std::string& projectDir, const std::string& sessionId,
                                                const std::string& title) const {
    return claude_fork_session(projectDir, sessionId, title);
}
Result<std::string> ClaudeAdapter::fork_at_prompt(const std::string& projectDir, const std::string& sessionId,
                                                  const std::string& title, uint64_t promptIndex) const {
    return claude_fork_at_prompt(projectDir, sessionId, title, promptIndex);
}
// Builds a whole session summary just to take its title. session_title goes through another
// function and may return none, whereas a string always comes back here.
std::string ClaudeAdapter::display_title(const std::string& path) const { return summarize_claude_session(path).title; }
CliCommand ClaudeAdapter::resume_command(const std::string& sessionId) const {
    // Begins with cli_program so that the program's name stays in one place. Flag and id are
    // separate arguments: for the id abc the command is claude --resume abc.
    return cli_program().arg("--resume").arg(sessionId);
}
Result<std::vector<CommandEntry>> ClaudeAdapter::list_commands(const std::string& cwd) const {
    return claude_list_commands(cwd);
}
std::optional<CliCommand> ClaudeAdapter::live_run_args(const std::optional<std::string>& sessionId,
                                                       const std::string& permissionMode,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& effort, bool fork) const {
    return claude_live_run_args(sessionId, permissionMode, model, effort, fork);
}
std::optional<std::string> ClaudeAdapter::image_block(simdjson::dom::element item) const {
    // A simdjson element refers to data held by the parser that made it, so the caller's parser
    // must stay alive and must not parse anything else until this returns.
    return claude_image_source(item);
}
LiveRunEvent ClaudeAdapter::parse_stream_event(const std::string& line) const { return claude_stream_event(line); }
Status ClaudeAdapter::check_editable(const std::string& path) const { return claude_check_editable(path); }
Result<DeletePlan> ClaudeAdapter::delete_plan(const std::string& path) const { return claude_delete_plan(path); }
Status ClaudeAdapter::delete_session(const std::string& path) const { return claude_delete_session(path); }

}  // namespace tallow
