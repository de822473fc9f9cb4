// The one entry to the model-request traces: a session's calls rebuilt from
// its own file, merged with the exact requests its agent captured, refused
// when the file changed while it was read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "llm_trace/codex_lineage.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

// `full` keeps texts whole (review material) instead of previews. Fails only
// on the session itself: its path, its metadata, reading it, or a change of
// its size or modification time during the load; captures are skipped
// silently. A "codex://" identity is answered from the trace bundles alone.
std::expected<LlmTrace, std::string> load_llm_trace(std::string_view agent, std::string_view path, bool full);

// The bundles of the lineage's thread (and its family), or nothing.
std::optional<LlmTrace> read_lineage_bundles(const std::filesystem::path& root, bool full,
                                             const ThreadLineage& lineage);

// Tests only: called with the session's canonical path once everything has
// been read, just before the change check.
void set_trace_load_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tallow
