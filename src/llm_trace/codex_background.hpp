// The timeline of a Codex session: when the background of its requests (base,
// developer and project instructions, the Skill catalogue, environment
// context, turn settings, world state, extra tool lists) appeared or changed,
// and its compactions. Everything seen before the conversation starts is
// folded into one initial event.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

struct BackgroundTracker {
    std::vector<TraceChange> pending;  // collected before the first boundary
    // (kind, label) → the value last reported, as compact JSON with sorted keys.
    std::map<std::pair<std::string, std::string>, std::string> last_values;
    bool boundary_seen = false;
    bool initial_emitted = false;
    bool full = false;
};

// Reads one rollout record of the session (1-based `line`) and appends the
// events it gives to `trace`.
void track_background_record(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                             const std::optional<std::string>& turnId, std::string_view recordType,
                             simdjson::dom::element record);

// Appends one background event holding `changes`; nothing for an empty list.
void emit_background_event(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                           const std::optional<std::string>& turnId, std::vector<TraceChange> changes);

// The end of the rollout: whatever is still collected becomes its event.
void flush_background(BackgroundTracker& tracker, LlmTrace& trace);

// A background value's display text: a preview, or the whole text in full mode.
std::string change_text(bool full, simdjson::dom::element value);

}  // namespace tallow
