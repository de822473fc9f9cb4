// Codex trace bundles: "trace-" folders in the Codex capture root that log
// every model inference of a thread with the exact request and response
// bodies and the tool calls and code cells run between them. Each inference
// of the thread becomes a call with its request sections, its response, the
// status of each tool call and the call whose tool list it reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/codex_lineage.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

// The "trace-" folders of a Codex capture root (given canonical), by name.
// Links are never followed into a bundle. None when the root cannot be listed.
std::optional<std::vector<std::string>> list_codex_trace_bundles(const std::filesystem::path& canonicalRoot);

// A bundle as every reader of it takes it: its manifest's schema version (1
// or 3) and rollout id, and its log opened.
struct CodexTraceBundle {
    uint64_t schemaVersion = 0;
    std::string rolloutId;
    BoundedReader log;
};
// None when the manifest is missing, unreadable or of another schema, names
// no rollout id, or the log cannot be opened.
std::optional<CodexTraceBundle> open_codex_trace_bundle(const std::filesystem::path& folder);

// Reads the bundle's log from its first line to its end or to a line that
// cannot be read (reading on could only meet the same failure again). Each
// line that `wanted` lets through (every line when it is empty) and that is
// one JSON document goes to `visit`; a false from `visit` stops the reading.
// False when it was stopped so.
bool read_codex_trace_log(CodexTraceBundle& bundle, const std::function<bool(std::string_view line)>& wanted,
                          const std::function<bool(const TraceLine& line)>& visit);

// The calls of `threadId` found in the bundles of the thread (and, with a
// parent, of the parent first, then every other bundle); nothing when the
// root cannot be listed or no bundle yields a call. Never fails otherwise.
std::optional<LlmTrace> read_codex_native_trace(const std::filesystem::path& root, std::string_view threadId,
                                                const std::optional<std::string>& parentThreadId,
                                                const ProvenanceMap& provenance, bool full);

}  // namespace tallow
