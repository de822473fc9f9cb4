// Codex trace bundles: "trace-" folders in the Codex capture root that log
// every model inference of a thread with the exact request and response
// bodies and the tool calls and code cells run between them. Each inference
// of the thread becomes a call with its request sections, its response, the
// status of each tool call and the call whose tool list it reused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm_trace/codex_lineage.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

// The calls of `threadId` found in the bundles of the thread (and, with a
// parent, of the parent first, then every other bundle); nothing when the
// root cannot be listed or no bundle yields a call. Never fails otherwise.
std::optional<LlmTrace> read_codex_native_trace(const std::filesystem::path& root, std::string_view threadId,
                                                const std::optional<std::string>& parentThreadId,
                                                const ProvenanceMap& provenance, bool full);

}  // namespace tallow
