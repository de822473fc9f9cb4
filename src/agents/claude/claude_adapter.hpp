// Claude's side of the agent interface.
#pragma once

#include "agents/adapter.hpp"

namespace tallow {

// Declares no data members, and each override is const, so nothing learned in one call is kept in
// this class for the next; paths, project keys and session ids come in as arguments each time.
// Methods that return a Result or Status report failure through it, while those returning a plain
// value have no separate way to pass on an error.
class ClaudeAdapter final : public AgentAdapter {
public:
    // Some definitions pass the same word to validate_history_path as a literal of their own, so a
    // change here does not reach those checks.
    std::string agent_id() const override { return "claude"; }
    Result<std::vector<ProjectSummary>> list_projects(bool includeInternal, bool includeArchived) const override;
    Result<SessionList> list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit,
                                      bool includeInternal, bool includeArchived) const override;
    Result<std::vector<Msg>> read_session(const std::string& path) const override;
    Result<std::vector<Msg>> read_session_head(const std::string& path, uint64_t bytes) const override;
    Result<SessionTranscript> read_child_session(const std::string& parentPath,
                                                 const std::string& childThreadId) const override;
    Result<std::vector<SessionSummary>> list_all_sessions(const std::string& projectKey) const override;
    std::vector<SessionSummary> list_subagent_summaries(const std::string& path) const override;
    Status rename_session(const std::string& path, const std::string& name) const override;
    Result<std::string> fork_session(const std::string& projectDir, const std::string& sessionId,
                                     const std::string& title) const override;
    Result<std::string> fork_at_prompt(const std::string& projectDir, const std::string& sessionId,
                                       const std::string& title, uint64_t promptIndex) const override;
    std::string display_title(const std::string& path) const override;
    CliCommand resume_command(const std::string& sessionId) const override;
    // Names the bare program without arguments. It is returned by value, so what resume_command
    // adds goes into its own copy and does not show up in the next call.
    CliCommand cli_program() const override { return CliCommand{"claude", {}, {}}; }
    Result<std::vector<CommandEntry>> list_commands(const std::string& cwd) const override;
    // Session, model and effort may each be absent, while a permission mode must be given. The
    // result is optional too, so a caller has to check it before starting a run.
    std::optional<CliCommand> live_run_args(const std::optional<std::string>& sessionId,
                                            const std::string& permissionMode, const std::optional<std::string>& model,
                                            const std::optional<std::string>& effort, bool fork) const override;
    std::optional<std::string> image_block(simdjson::dom::element item) const override;
    LiveRunEvent parse_stream_event(const std::string& line) const override;
    Status check_editable(const std::string& path) const override;
    Result<DeletePlan> delete_plan(const std::string& path) const override;
    Status delete_session(const std::string& path) const override;
    int input_mode() const override { return 0; }
    // Fails with the error of validate_history_path when that refuses the path, as last_prompt and
    // usage_records do.
    Result<TokenUsage> session_usage(const std::string& path) const override;
    TokenUsage message_usage(const std::string& path) const override;
    Result<std::optional<std::string>> last_prompt(const std::string& path) const override;
    Result<std::vector<UsageTurn>> usage_records(const std::string& path) const override;
    uint64_t change_stamp(const std::string& path) const override;
    bool contains_any(const std::string& path, const std::string& needle) const override;
    Result<std::vector<SearchTextEntry>> read_search_texts(const std::string& path) const override;
    Result<SearchTexts> read_search_hit_texts(const std::string& path, std::string_view q) const override;
    std::shared_ptr<AgentBatch> open_batch(std::string_view query) const override;
    std::optional<SessionSummary> complete_session_row(const SessionSummary& row) const override;
    std::optional<ProjectSummary> complete_project_row(const ProjectSummary& row) const override;
    std::vector<std::string> storage_files(const std::string& path) const override;
    std::optional<std::string> session_title(const std::string& path) const override;
    // The optional around the Result leaves three outcomes to tell apart: no value, an error, or a
    // start for the follow.
    std::optional<Result<FollowStart>> start_follow(const std::string& path) const override;
};

}  // namespace tallow
