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

bool is_boundary(std::string_view type, std::optional<element> payload) {
    if (type == "compacted" || type == "token_usage_record") return true;
    if (type != "response_item" || !payload) return false;
    return real_user_message(*payload) || is_string_in(json_member(*payload, "role"), {"assistant"}) ||
           is_string_in(json_member(*payload, "type"), {"function_call", "custom_tool_call"});
}

struct MessageKind {
    std::string_view item;
    bool systemRole;
    std::string_view label, kind;
};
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
    std::string_view heading = lines[1];
    while (heading.starts_with('#')) heading.remove_prefix(1);
    return trim_white_space(heading) == "Host skills update";
}

bool is_null(const std::optional<element>& v) { return !v || v->is_null(); }

uint64_t least_line(const std::vector<TraceChange>& changes) {
    return std::ranges::min(changes, {}, &TraceChange::line).line;
}

// How a value is kept to tell a change: a string as a quote mark and its own
// text, any other as its compact JSON ("null" for one null or gone), so
// that no string's form is another value's.
std::string kept_value(const BackgroundRecord::Value& value, const PreparedTexts& texts) {
    using Form = BackgroundRecord::Value::Form;
    if (value.form == Form::Gone) return "null";
    return value.form == Form::String ? "\"" + texts.copy(value.text) : texts.copy(value.text);
}

bool same_value(std::string_view kept, const BackgroundRecord::Value& value, const PreparedTexts& texts) {
    using Form = BackgroundRecord::Value::Form;
    if (value.form == Form::Gone) return kept == "null";
    const std::string_view text = texts[value.text];
    if (value.form == Form::Json) return kept == text;
    return kept.size() == text.size() + 1 && kept.front() == '"' && kept.substr(1) == text;
}

// A changed value's display text, none for one null or gone. A value other
// than a string is read back from its compact JSON: written again, it gives
// the bytes the value it was written from gives (the same members in the
// same order, numbers that read back as they were written).
std::optional<std::string> display_text(bool full, const BackgroundRecord::Value& value, const PreparedTexts& texts) {
    using Form = BackgroundRecord::Value::Form;
    if (value.form == Form::Gone) return std::nullopt;
    const std::string_view text = texts[value.text];
    if (value.form == Form::String) return full ? std::string(text) : truncate_preview_text(text);
    thread_local simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    auto json = parser.parse(padded);
    if (json.error()) return std::string(text);  // not met: the text is this program's JSON
    return change_text(full, json.value_unsafe());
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
    event.initial = !tracker.initial_emitted && !anyDelta;
    if (anyPlain) tracker.initial_emitted = true;
    event.changes = std::move(changes);
    trace.events.push_back(std::move(event));
}

void flush_background(BackgroundTracker& tracker, LlmTrace& trace) {
    tracker.boundary_seen = true;
    flush_pending(tracker, trace);
}

BackgroundRecord read_background_record(bool full, std::string_view recordType, element record, PreparedTexts& texts) {
    BackgroundRecord out;
    const std::optional<element> payload = json_member(record, "payload");
    out.boundary = is_boundary(recordType, payload);
    if (recordType == "compacted") {
        out.compaction = true;
        if (auto message = payload ? json_string_member(*payload, "message") : std::nullopt) {
            std::string_view trimmed = trim_white_space(*message);
            if (!trimmed.empty()) out.summary = texts.add(truncate_preview_text(trimmed));
        }
    }
    for (Entry& entry : entries_of(recordType, payload)) {
        using Form = BackgroundRecord::Value::Form;
        BackgroundRecord::Value& value = out.values.emplace_back();
        value.kind = entry.kind;
        value.label = texts.add(entry.label);
        if (is_null(entry.value)) continue;
        if (!entry.value->is_string()) {
            value.form = Form::Json;
            value.text = texts.add(json_compact_sorted(*entry.value));
        } else if (entry.kind == "skillCatalog" && is_host_update(std::string_view(*entry.value))) {
            value.form = Form::HostUpdate;
            value.text = texts.add(change_text(full, *entry.value));
        } else {
            value.form = Form::String;
            value.text = texts.add(std::string_view(*entry.value));
        }
    }
    return out;
}

void track_background_record(BackgroundTracker& tracker, LlmTrace& trace, uint64_t line,
                             const std::optional<std::string>& turnId, const BackgroundRecord& record,
                             const PreparedTexts& texts) {
    if (record.boundary) {
        tracker.boundary_seen = true;
        flush_pending(tracker, trace);
    }
    if (record.compaction) {
        TraceEvent event;
        event.kind = TraceEvent::Kind::Compaction;
        event.line = line;
        event.turnId = turnId;
        if (record.summary) event.summary = TraceSummary{line, texts.copy(*record.summary)};
        trace.events.push_back(std::move(event));
    }
    using Form = BackgroundRecord::Value::Form;
    std::vector<TraceChange> changes;
    bool delta = false;
    for (const BackgroundRecord::Value& value : record.values) {
        auto key = std::make_pair(std::string(value.kind), texts.copy(value.label));
        if (value.form == Form::HostUpdate) {
            tracker.last_values.erase(key);
            changes.push_back({line, key.first, key.second, std::nullopt, texts.copy(value.text)});
            delta = true;
            continue;
        }
        auto known = tracker.last_values.find(key);
        if (known != tracker.last_values.end()) {
            if (same_value(known->second, value, texts)) continue;
            changes.push_back({line, key.first, key.second, display_text(tracker.full, value, texts), std::nullopt});
            known->second = kept_value(value, texts);
        } else if (value.form != Form::Gone) {
            changes.push_back({line, key.first, key.second, display_text(tracker.full, value, texts), std::nullopt});
            tracker.last_values.emplace(std::move(key), kept_value(value, texts));
        }
    }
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
