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
#include "llm_trace/trace_fold.hpp"

namespace tallow {

struct BackgroundTracker {
    std::vector<TraceChange> pending;  // collected before the first boundary
    // (kind, label) → the value last reported: a string as a quote mark and
    // its own text, any other value as compact JSON with sorted keys.
    std::map<std::pair<std::string, std::string>, std::string> last_values;
    bool boundary_seen = false;
    bool initial_emitted = false;
    bool full = false;
};

// What one rollout record gives the timeline on its own, read on any thread:
// whether it ends the opening, its compaction, and the background values it
// names, kept in the record's texts: what tells a change, from which the
// display text is made when it is shown (few values are, most repeat).
struct BackgroundRecord {
    struct Value {
        enum class Form : uint8_t {
            Gone,        // null or not there
            String,      // `text` is its own text
            Json,        // `text` is its compact JSON with sorted keys
            HostUpdate,  // a Skill catalogue naming only what changed; `text` is its display text
        };
        std::string_view kind;  // a fixed name
        PreparedTexts::Text label;
        Form form = Form::Gone;
        PreparedTexts::Text text;
    };
    bool boundary = false;
    bool compaction = false;
    std::optional<PreparedTexts::Text> summary;  // of the compaction
    std::vector<Value> values;

    bool empty() const { return !boundary && !compaction && values.empty(); }
};

BackgroundRecord read_background_record(bool full, std::string_view recordType, simdjson::dom::element record,
                                        PreparedTexts& texts);

// Files what one record of the session (1-based `line`) gives, in file order,
// and appends the events it gives to `trace`.
void track_background_record(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                             const std::optional<std::string>& turnId, const BackgroundRecord& record,
                             const PreparedTexts& texts);

// Appends one background event holding `changes`; nothing for an empty list.
void emit_background_event(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                           const std::optional<std::string>& turnId, std::vector<TraceChange> changes);

// The end of the rollout: whatever is still collected becomes its event.
void flush_background(BackgroundTracker& tracker, LlmTrace& trace);

// A background value's display text: a preview, or the whole text in full mode.
std::string change_text(bool full, simdjson::dom::element value);

}  // namespace tallow
