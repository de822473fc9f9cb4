#include "agents/codex/codex_adapter.hpp"

#include "agents/codex/child_threads.hpp"
#include "agents/codex/session_read.hpp"
#include "util/dirs.hpp"

// Placeholder bodies: each operation is replaced as the Codex reader lands.
namespace tallow {

namespace {
std::unexpected<std::string> not_built() { return std::unexpected<std::string>("Codex history is not available in this build"); }
}  // namespace

Result<std::vector<ProjectSummary>> CodexAdapter::list_projects(bool, bool) const { return not_built(); }
Result<SessionList> CodexAdapter::list_sessions(const std::string&, uint64_t, uint64_t, bool, bool) const { return not_built(); }
Result<std::vector<Msg>> CodexAdapter::read_session(const std::string& path) const {
    return read_codex_session_for_display(path);
}
Result<SessionTranscript> CodexAdapter::read_child_session(const std::string& parentPath,
                                                           const std::string& childThreadId) const {
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    return read_child_thread(*home, parentPath, childThreadId);
}
Result<TokenUsage> CodexAdapter::session_usage(const std::string&) const { return not_built(); }
Result<std::optional<std::string>> CodexAdapter::last_prompt(const std::string&) const { return not_built(); }
Result<std::vector<UsageTurn>> CodexAdapter::usage_records(const std::string&) const { return not_built(); }
uint64_t CodexAdapter::change_stamp(const std::string&) const { return 0; }
bool CodexAdapter::contains_any(const std::string&, const std::string&) const { return false; }
std::vector<std::string> CodexAdapter::storage_files(const std::string&) const { return {}; }
std::optional<std::string> CodexAdapter::session_title(const std::string&) const { return std::nullopt; }

}  // namespace tallow
