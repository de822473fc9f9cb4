// Codex's side of the agent interface.
#pragma once

#include "agents/adapter.hpp"

namespace tallow {

class CodexAdapter final : public AgentAdapter {
public:
    std::string agent_id() const override { return "codex"; }
    Result<std::vector<ProjectSummary>> list_projects(bool includeInternal, bool includeArchived) const override;
    Result<SessionList> list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit,
                                      bool includeInternal, bool includeArchived) const override;
    Result<std::vector<Msg>> read_session(const std::string& path) const override;
    Result<SessionTranscript> read_child_session(const std::string& parentPath,
                                                 const std::string& childThreadId) const override;
    int input_mode() const override { return 2; }
    Result<TokenUsage> session_usage(const std::string& path) const override;
    Result<std::optional<std::string>> last_prompt(const std::string& path) const override;
    Result<std::vector<UsageTurn>> usage_records(const std::string& path) const override;
    uint64_t change_stamp(const std::string& path) const override;
    bool contains_any(const std::string& path, const std::string& needle) const override;
    std::vector<std::string> storage_files(const std::string& path) const override;
    std::optional<std::string> session_title(const std::string& path) const override;
    std::vector<std::filesystem::path> storage_file_trees(const std::string& path) const override;
    bool storage_file_settled(const std::filesystem::path& created) const override;
    std::optional<Result<FollowStart>> start_follow(const std::string& path) const override;
    std::shared_ptr<AgentBatch> open_batch(std::string_view query) const override;
};

}  // namespace tallow
