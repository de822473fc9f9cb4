// Blocks for Codex sub-agent activity, inter-agent messages and reasoning
// summaries, shared by the rollout reader and the paginated-history reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// The first valid thread id among agent_thread_id, child_thread_id and
// author_thread_id, as a list of at most one id.
std::vector<std::string> thread_ids_of(cj::Json item);

// "started"/"completed" activity of a sub-agent: an "agent_event" block.
std::optional<Block> subagent_event_block(cj::Json item);
// A message between agents, reduced to its payload when it carries the
// inter-agent header: an "agent_event" block.
std::optional<Block> subagent_message_block(cj::Json item);
// The summary of a reasoning item as a "thinking" block, marked unavailable
// when it has no readable text.
Block reasoning_summary_block(cj::Json item);

}  // namespace tallow
