/*
 * Turns the records of a Codex rollout, fed one at a time in file order, into background and
 * compaction events on a trace. Each record is reduced to labelled entries, and an entry becomes a
 * change when its value differs from the one the tracker last stored under the same kind and
 * label. Changes wait in the tracker until a boundary record arrives, then leave together; later
 * records with changes give an event of their own. The caller must finish with flush_background,
 * or a session that never reached a boundary loses what was waiting.
 */
#include "llm_trace/codex_background.hpp"

#include <algorithm>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/json_paths.hpp"
#include "llm_trace/previews.hpp"
#include "llm_trace/request_sections.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// One background value read from a record; no value means the key is gone.
struct Entry {
    std::string label;
    std::string_view kind;
    // The element points into the parsed record, so entries must be used up before the parser
    // takes the next one.
    std::optional<element> value;
};

bool is_string_in(std::optional<element> v, std::initializer_list<std::string_view> texts) {
    if (!v || !v->is_string()) return false;
    return std::ranges::find(texts, std::string_view(*v)) != texts.end();
}

// Whether a message payload is one a person wrote (not injected context).
bool real_user_message(element payload) {
    if (!is_string_in(json_member(payload, "role"), {"user"})) return false;
    auto kinds = json_path(payload, {"internal_chat_message_metadata_passthrough", "content_item_kinds"});
    if (!kinds || !kinds->is_array()) return true;
    for (element kind : simdjson::dom::array(*kinds))
        if (is_string_in(kind, {"environments.environment_context", "agents_md.instructions"})) return false;
    return true;
}

// Developer messages and injected context are not boundaries, so the instructions that open a
// session stay in the waiting set. A response item needs a payload to count, while the two types
// tested first count without one.
bool is_boundary(std::string_view type, std::optional<element> payload) {
    if (type == "compacted" || type == "token_usage_record") return true;
    if (type != "response_item" || !payload) return false;
    return real_user_message(*payload) || is_string_in(json_member(*payload, "role"), {"assistant"}) ||
           is_string_in(json_member(*payload, "type"), {"function_call", "custom_tool_call"});
}

struct MessageKind {
    std::string_view item;
    // True asks for role system or developer, false for role user; a kind found under another role
    // is dropped.
    bool systemRole;
    std::string_view label, kind;
};
// The first row shares its label and kind with the session_meta entry, so a message that repeats
// the same base text gives no second change.
constexpr MessageKind kMessageKinds[] = {
    {"model.base_instructions", true, "baseInstructions", "instruction"},
    {"generic.developer_instructions", true, "developerInstructions", "instruction"},
    {"host_skills.instructions", true, "skills", "skillCatalog"},
    {"environments.environment_context", false, "environmentContext", "environment"},
    {"agents_md.instructions", false, "projectInstructions", "instruction"},
};

std::vector<Entry> entries_of(std::string_view type, std::optional<element> payload) {
    std::vector<Entry> out;
    if (!payload) return out;
    if (type == "session_meta") {
        auto base = json_member(*payload, "base_instructions");
        if (base && !base->is_string()) base = json_member(*base, "text");
        if (base && base->is_string()) out.push_back({"baseInstructions", "instruction", base});
    } else if (type == "turn_context") {
        for (std::string_view name : {"cwd", "model", "approval_policy", "sandbox_policy"})
            if (auto v = json_member(*payload, name)) out.push_back({std::string(name), "environment", v});
    } else if (type == "world_state") {
        auto state = json_member(*payload, "state");
        // Only `full` as the boolean true lets a missing name mean that the value is gone; a
        // partial state leaves it as last reported.
        const bool whole = state && state->is_object() && json_member(*payload, "full").has_value() &&
                           json_member(*payload, "full")->is_bool() && bool(*json_member(*payload, "full"));
        auto envs = state ? json_member(*state, "environments") : std::nullopt;
        for (std::string_view name : {"current_date", "timezone", "subagents"}) {
            auto v = envs ? json_member(*envs, name) : std::nullopt;
            if (v) out.push_back({std::string(name), "environment", v});
            else if (whole) out.push_back({std::string(name), "environment", std::nullopt});
        }
    } else if (type == "response_item") {
        auto ptype = json_member(*payload, "type");
        if (is_string_in(ptype, {"message"})) {
            auto content = json_member(*payload, "content");
            auto kinds = json_path(*payload, {"internal_chat_message_metadata_passthrough", "content_item_kinds"});
            auto role = json_string_member(*payload, "role");
            if (!content || !content->is_array() || !kinds || !kinds->is_array() || !role) return out;
            simdjson::dom::array items(*content), itemKinds(*kinds);
            auto k = itemKinds.begin();
            // Pairs content part n with kind n and stops at the shorter list. Skipping a part with
            // `continue` still advances both iterators, which keeps the pairs aligned.
            for (auto it = items.begin(); it != items.end() && k != itemKinds.end(); ++it, ++k) {
                element kind = *k, item = *it;
                auto text = json_member(item, "text");
                if (!kind.is_string() || !text || !text->is_string()) continue;
                const bool systemRole = *role == "system" || *role == "developer";
                for (const MessageKind& mk : kMessageKinds) {
                    if (std::string_view(kind) != mk.item) continue;
                    if (mk.systemRole ? systemRole : *role == "user") out.push_back({std::string(mk.label), mk.kind, text});
                    break;
                }
            }
        } else if (is_string_in(ptype, {"additional_tools"})) {
            if (auto tools = json_member(*payload, "tools")) {
                std::vector<ToolEntry> flat;
                flatten_tool_definitions(*tools, std::nullopt, flat);
                for (ToolEntry& t : flat) out.push_back({std::move(t.label), "tools", t.value});
            }
        }
    }
    return out;
}

// Whether a Skill catalogue text announces only what changed on the host.
bool is_host_update(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty() && lines.size() < 2) {
        const std::size_t nl = text.find('\n');
        std::string_view line = trim_white_space(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.size() < 2 || lines[0] != "<skills_instructions>" || !lines[1].starts_with('#')) return false;
    // From "## Host skills update" the loop leaves " Host skills update", and trimming gives the
    // match; the number of # signs does not matter.
    std::string_view heading = lines[1];
    while (heading.starts_with('#')) heading.remove_prefix(1);
    return trim_white_space(heading) == "Host skills update";
}

bool is_null(const std::optional<element>& v) { return !v || v->is_null(); }

// Needs a non-empty list, since the minimum of an empty range is undefined; flush_pending checks
// first.
uint64_t least_line(const std::vector<TraceChange>& changes) {
    return std::ranges::min(changes, {}, &TraceChange::line).line;
}

void flush_pending(BackgroundTracker& tracker, LlmTrace& trace) {
    if (tracker.pending.empty()) return;
    const uint64_t line = least_line(tracker.pending);
    emit_background_event(tracker, trace, line, std::nullopt, std::exchange(tracker.pending, {}));
}

}  // namespace

std::string change_text(bool full, element value) {
    if (!full) return truncate_preview(value);
    if (value.is_string()) return std::string(std::string_view(value));
    return json_pretty_sorted(value);
}

void emit_background_event(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                           const std::optional<std::string>& turnId, std::vector<TraceChange> changes) {
    if (changes.empty()) return;
    const bool anyDelta = std::ranges::any_of(changes, [](const TraceChange& c) { return c.delta.has_value(); });
    const bool anyPlain = std::ranges::any_of(changes, [](const TraceChange& c) { return !c.delta.has_value(); });
    TraceEvent event;
    event.kind = TraceEvent::Kind::Background;
    event.line = line;
    event.turnId = turnId;
    // An event with a delta is not initial. One holding only deltas leaves the flag unset, so the
    // next plain event can still be the initial one.
    event.initial = !tracker.initial_emitted && !anyDelta;
    if (anyPlain) tracker.initial_emitted = true;
    event.changes = std::move(changes);
    trace.events.push_back(std::move(event));
}

void flush_background(BackgroundTracker& tracker, LlmTrace& trace) {
    tracker.boundary_seen = true;
    flush_pending(tracker, trace);
}

void track_background_record(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                             const std::optional<std::string>& turnId, std::string_view recordType, element record) {
    const std::optional<element> payload = json_member(record, "payload");
    // Earlier changes go out before this record's own are collected, so they precede a compaction
    // and do not take on this record's turn id.
    if (is_boundary(recordType, payload)) {
        tracker.boundary_seen = true;
        flush_pending(tracker, trace);
    }
    if (recordType == "compacted") {
        TraceEvent event;
        event.kind = TraceEvent::Kind::Compaction;
        event.line = line;
        event.turnId = turnId;
        if (auto message = payload ? json_string_member(*payload, "message") : std::nullopt) {
            std::string_view trimmed = trim_white_space(*message);
            if (!trimmed.empty()) event.summary = TraceSummary{line, truncate_preview_text(trimmed)};
        }
        trace.events.push_back(std::move(event));
    }
    std::vector<TraceChange> changes;
    bool delta = false;
    for (Entry& entry : entries_of(recordType, payload)) {
        auto key = std::make_pair(std::string(entry.kind), entry.label);
        if (entry.kind == "skillCatalog" && entry.value && entry.value->is_string() &&
            is_host_update(std::string_view(*entry.value))) {
            // An update names only what changed, so the stored catalogue no longer describes the
            // current one. With the key erased, the next whole catalogue is reported even if it
            // equals the one before.
            tracker.last_values.erase(key);
            changes.push_back({line, key.first, entry.label, std::nullopt, change_text(tracker.full, *entry.value)});
            delta = true;
            continue;
        }
        // Sorted keys make objects that differ only in member order compare equal. A missing value
        // and JSON null both become the text null.
        const std::string canonical = is_null(entry.value) ? std::string("null") : json_compact_sorted(*entry.value);
        auto known = tracker.last_values.find(key);
        if (known != tracker.last_values.end()) {
            // With timezone stored as "UTC", a full state lacking it gives a change without a
            // value and stores null; a second such state matches and is skipped; "UTC" coming back
            // is a change again.
            if (known->second == canonical) continue;
            std::optional<std::string> value;
            if (!is_null(entry.value)) value = change_text(tracker.full, *entry.value);
            changes.push_back({line, key.first, entry.label, std::move(value), std::nullopt});
            known->second = canonical;
        } else if (!is_null(entry.value)) {
            changes.push_back({line, key.first, entry.label, change_text(tracker.full, *entry.value), std::nullopt});
            tracker.last_values.emplace(std::move(key), canonical);
        }
    }
    // A delta must not enter the waiting set, where it would replace the whole catalogue kept
    // under the same kind and label. So what waits is emitted first and this record gets its own
    // event.
    if (delta) {
        tracker.boundary_seen = true;
        flush_pending(tracker, trace);
    }
    if (tracker.boundary_seen) {
        emit_background_event(tracker, trace, line, turnId, std::move(changes));
        return;
    }
    for (TraceChange& change : changes) {
        auto same = std::ranges::find_if(tracker.pending, [&](const TraceChange& p) {
            return p.kind == change.kind && p.label == change.label;
        });
        if (same != tracker.pending.end()) *same = std::move(change);
        else tracker.pending.push_back(std::move(change));
    }
}

}  // namespace tallow
