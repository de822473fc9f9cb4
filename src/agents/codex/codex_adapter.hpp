// Codex's side of the agent interface.
#pragma once

#include "agents/adapter.hpp"

namespace tallow {

// Answers the program's generic agent calls for Codex sessions: listing, reading, searching,
// running and following them. The class adds no fields and its methods are const, so calls get
// their context from arguments such as the session path and need no set order here. What must
// persist between calls goes into returned objects, such as the batch or the follower inside a
// FollowStart.
class CodexAdapter final : public AgentAdapter {
public:
    std::string agent_id() const override { return "codex"; }
    Result<std::vector<ProjectSummary>> list_projects(bool includeInternal, bool includeArchived) const override;
    Result<SessionList> list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit,
                                      bool includeInternal, bool includeArchived) const override;
    Result<std::vector<Msg>> read_session(const std::string& path) const override;
    Result<std::vector<Msg>> read_session_head(const std::string& path, uint64_t bytes) const override;
    Result<SessionTranscript> read_child_session(const std::string& parentPath,
                                                 const std::string& childThreadId) const override;
    std::string display_title(const std::string& path) const override;
    CliCommand resume_command(const std::string& sessionId) const override;
    std::optional<std::string> missing_history_notice(const std::string& threadId,
                                                      const std::string& path) const override;
    // The bare name carries no directory, so locating the executable is left to whoever launches
    // it.
    CliCommand cli_program() const override { return CliCommand{"codex", {}, {}}; }
    Result<std::vector<CommandEntry>> list_commands(const std::string& cwd) const override;
    LiveRunEvent parse_stream_event(const std::string& line) const override;
    std::optional<CliCommand> exec_args(const std::optional<std::string>& resumeId, const std::string& prompt,
                                        const std::string& mode, const std::optional<std::string>& model,
                                        const std::optional<std::string>& effort) const override;
    // A simdjson element points into its parser's document and is valid only until that parser
    // parses again; the returned string owns its bytes.
    std::optional<std::string> image_block(simdjson::dom::element item) const override;
    int input_mode() const override { return 2; }
    Result<TokenUsage> session_usage(const std::string& path) const override;
    // An outer error means failure, while an empty inner optional is a successful answer without a
    // prompt.
    Result<std::optional<std::string>> last_prompt(const std::string& path) const override;
    Result<std::vector<UsageTurn>> usage_records(const std::string& path) const override;
    uint64_t change_stamp(const std::string& path) const override;
    bool contains_any(const std::string& path, const std::string& needle) const override;
    Result<SearchTexts> read_search_hit_texts(const std::string& path, std::string_view q) const override;
    std::optional<SessionSummary> complete_session_row(const SessionSummary& row) const override;
    std::vector<std::string> storage_files(const std::string& path) const override;
    std::optional<std::string> session_title(const std::string& path) const override;
    std::vector<std::filesystem::path> storage_file_trees(const std::string& path) const override;
    bool storage_file_settled(const std::filesystem::path& created) const override;
    // Check each layer: the optional, then the Result, then the follower. start_codex_follow
    // returns messages with a null follower when there is no Codex home or adopt() refuses, for
    // instance because the last file's inode changed during the read.
    std::optional<Result<FollowStart>> start_follow(const std::string& path) const override;
    // The query is a non-owning view, yet the shared batch can outlive this call, so text needed
    // later must be copied.
    std::shared_ptr<AgentBatch> open_batch(std::string_view query) const override;
};

}  // namespace tallow
