// Claude Code request captures: the exact request bodies (and answers) that
// Claude Code can write beside its history, listed row by row in the capture
// folder's "index.jsonl". Each row that belongs to the open session becomes a
// call built from the body actually sent, anchored to the session's assistant
// message that answered it, so that merging it replaces the rebuilt call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

// Reads the session once to index its assistant messages, parent links,
// request times, tool outcomes and context items, then the capture index.
// Nothing when the root cannot be resolved, the session has no usable
// assistant message, the index cannot be opened or no row is accepted; every
// unreadable file, line or row is skipped. The reader is consumed.
std::optional<LlmTrace> read_claude_captures(const std::filesystem::path& root,
                                             std::unique_ptr<SessionReader> session, bool full);

}  // namespace tallow
