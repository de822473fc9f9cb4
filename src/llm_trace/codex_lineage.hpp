// What the Codex trace bundles need from a rollout: the thread's id, the
// parent thread that spawned it as a sub-agent (whose bundles may hold its
// inferences), and which content items of its messages were Skill
// instructions, memories or retrieval results, so that the same items of an
// exact request can be labelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

struct ProvenanceEntry {
    std::string text;
    TraceKind kind = TraceKind::Rag;  // Skill, Memory or Rag
    uint64_t index = 0;               // position in the message's "content"
};

using ProvenanceMap = std::unordered_map<std::string, std::vector<ProvenanceEntry>>;

struct ThreadLineage {
    std::string threadId;
    std::optional<std::string> parentThreadId;  // may be empty when present
    ProvenanceMap provenance;
};

// Reads the whole rollout; none without a first "session_meta" naming the
// thread. A read failure ends the reading with what was learnt so far.
std::optional<ThreadLineage> codex_thread_lineage(SessionReader& reader);

// The entry for one content item, from its provenance "type" and its kind.
std::optional<ProvenanceEntry> provenance_entry(uint64_t index, simdjson::dom::element item,
                                                simdjson::dom::element kind, simdjson::dom::element metadata);

// Adds a "request" section for every input item part of `body` whose text is
// the one recorded for its message and position.
void add_provenance_evidence(LlmTrace& trace, LlmCall& call, simdjson::dom::element body,
                             const ProvenanceMap& provenance);

}  // namespace tallow
