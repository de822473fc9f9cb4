// Sub-agent (child) threads of a Codex thread: which of a set of thread ids are
// directly linked, readable children of a parent, and the transcript of one
// such child without the lines its rollout repeats from the parent's own
// spawn_agent calls.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agents/adapter.hpp"
#include "agents/codex/items/json_access.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"

namespace tallow {

// The call id of a "spawn_agent" function or custom tool call record.
std::optional<std::string> spawn_agent_call_id(cj::Json record);

// Thread id → locator (a rollout path, or "codex://" + id for a thread held
// only in the paginated history) of the wanted ids that are readable children
// of the parent. Never fails.
std::map<std::string, std::string> resolve_thread_locator(const std::filesystem::path& codex_home,
                                                          const std::string& parent_thread_id,
                                                          const std::set<std::string>& wanted);
// The same from a walk of the Codex home that the caller already holds.
std::map<std::string, std::string> resolve_thread_locator(const CodexHomeSnapshot& snapshot,
                                                          const std::string& parent_thread_id,
                                                          const std::set<std::string>& wanted);

Result<SessionTranscript> read_child_thread(const std::filesystem::path& codex_home, const std::string& parent_path,
                                            const std::string& child_thread_id);

}  // namespace tallow
