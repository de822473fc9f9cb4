// The model calls of one Claude Code session rebuilt from its own file: a call
// per "api-request" record, its input followed through the chain of baseline
// requests down to the message blobs, the response chunks joined to the call
// they name (directly or through identifiers they share), the turn context
// found by walking their parents, and fixed gap texts for what the records
// leave open.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace.hpp"
#include "llm_trace/trace_fold.hpp"

namespace tallow {

// Only a read failure of the file fails the rebuild, with its text. `full`
// keeps section texts whole (review material) instead of previews.
std::expected<LlmTrace, std::string> rebuild_claude_requests(SessionReader& reader, bool full);

// The same rebuild as a fold, for a file read a part at a time.
std::unique_ptr<TraceFold> claude_trace_fold(bool full);

}  // namespace tallow
