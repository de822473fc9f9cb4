// The model calls of one Codex rollout. A rollout holds no requests, only what
// the agent kept and what the model answered: one call is made per response
// id, with the background its turn showed, the session's base instructions,
// the output and tool calls, and fixed gap texts for what a rollout cannot
// tell; the timeline of background changes and compactions fills the events.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace.hpp"
#include "llm_trace/trace_fold.hpp"

namespace tallow {

// Only a read or decoding failure of the rollout fails the rebuild, with its
// text. Section texts are previews in both modes; `full` reaches only the
// timeline.
std::expected<LlmTrace, std::string> rebuild_codex_requests(SessionReader& reader, bool full);

// The same rebuild as a fold, for a file read a part at a time.
std::unique_ptr<TraceFold> codex_trace_fold(bool full);

}  // namespace tallow
