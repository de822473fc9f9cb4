/*
 * Gathers the background of each turn from rollout records and hands it to model calls as
 * positions in trace.evidence. touch_turn finds or creates a turn's state, record_turn_sections
 * fills its pending slots, and attach_turn_sections moves pending sections into the trace, keeping
 * their positions so later calls of the turn reuse them. Sections no call took collect in
 * table.closed when a turn is closed or evicted. finish_turns appends those to the trace and
 * empties the table, so it has to run after the last attach.
 */
#include "llm_trace/codex_turns.hpp"

#include <algorithm>

#include "llm_trace/json_paths.hpp"
#include "llm_trace/previews.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

std::size_t at(TurnSlot slot) { return static_cast<std::size_t>(slot); }

TraceEvidence turn_section(uint64_t line, TraceKind kind, std::string_view label, std::string text) {
    return TraceEvidence{line, TraceScope::Turn, kind, std::string(label), std::move(text)};
}

// Rescues only pending sections, as attached ones already live in trace.evidence; untaken user
// input and tool results are dropped. The slots are left holding moved-from sections, so every
// caller discards the turn right afterwards.
void close_state(TurnTable& table, TurnState& turn) {
    for (auto& slot : turn.pending) {
        if (!slot) continue;
        for (TraceEvidence& section : *slot) {
            if (section.kind == TraceKind::Input || section.kind == TraceKind::ToolResult) continue;
            table.closed[section.line].push_back(std::move(section));
        }
    }
}

}  // namespace

// The returned reference survives rehashing, but not the removal of its turn, and a later
// touch_turn with another key may evict it.
TurnState& touch_turn(TurnTable& table, const TurnKey& key, uint64_t line) {
    auto it = table.active.find(key);
    if (it == table.active.end()) {
        if (table.active.size() >= kMaxActiveTurns) {
            // Runs before the insertion, so the new turn can't be its own victim: with 64 turns
            // active, the 65th key pushes out the one with the smallest last_line.
            auto oldest = std::ranges::min_element(table.active, {}, [](const auto& e) { return e.second.last_line; });
            close_state(table, oldest->second);
            table.active.erase(oldest);
            table.evicted = true;
        }
        it = table.active.emplace(key, TurnState{}).first;
    }
    it->second.last_line = line;
    return it->second;
}

void close_turn(TurnTable& table, const TurnKey& key) {
    auto it = table.active.find(key);
    if (it == table.active.end()) return;
    close_state(table, it->second);
    table.active.erase(it);
}

// Clearing the attached positions keeps a slot from being both attached and pending. Calls that
// already hold the old positions are unaffected, because the sections stay in trace.evidence.
void write_slot(TurnState& turn, TurnSlot slot, std::vector<TraceEvidence> sections) {
    turn.attached[at(slot)].reset();
    turn.pending[at(slot)] = std::move(sections);
}

void record_turn_sections(TurnState& turn, std::string_view recordType, std::optional<element> payload, uint64_t line) {
    if (!payload) return;
    if (recordType == "turn_context") {
        // The line is kept beside the model so that attach_turn_sections can withhold it from an
        // earlier call. A missing or blank model leaves the previous one standing.
        if (auto model = present_text_at(*payload, {"model"})) {
            turn.model = std::string(*model);
            turn.model_line = line;
        }
        // The settings members in ascending order of their names.
        std::string settings = "{";
        for (std::string_view name : {"approval_policy", "cwd", "model", "permission_profile", "sandbox_policy"}) {
            auto v = json_member(*payload, name);
            if (!v) continue;
            // A size of 1 means only the opening brace is there, so the comma comes from the
            // second written member on: cwd and model alone give {"cwd":…,"model":…}.
            if (settings.size() > 1) settings.push_back(',');
            append_json_string(settings, name);
            settings.push_back(':');
            settings.append(json_compact_sorted(*v));
        }
        // No known member was present, so the slot keeps its earlier settings instead of being
        // overwritten with an empty object.
        if (settings.size() == 1) return;
        settings.push_back('}');
        write_slot(turn, TurnSlot::Settings,
                   {turn_section(line, TraceKind::Environment, "本轮运行设置", cap_text(settings))});
        return;
    }
    if (recordType != "response_item") return;
    const auto type = present_text_at(*payload, {"type"});
    // An absent type compares unequal to both names here and to "message" below, so such a record
    // changes nothing.
    if (type == "function_call_output" || type == "custom_tool_call_output") {
        auto output = json_member(*payload, "output");
        std::optional<std::string> text = output ? content_text_preview(*output) : std::nullopt;
        if (text)
            write_slot(turn, TurnSlot::ToolResult,
                       {turn_section(line, TraceKind::ToolResult, "本轮最近的工具返回（入模未知）", std::move(*text))});
        return;
    }
    if (type != "message") return;
    const auto role = message_role(*payload);
    const bool systemRole = role == "system" || role == "developer";
    if (!systemRole && role != "user") return;
    auto content = json_member(*payload, "content");
    if (!content || !content->is_array()) return;
    // This list runs parallel to the content array: entry i names the kind of content item i.
    auto kinds = json_path(*payload, {"internal_chat_message_metadata_passthrough", "content_item_kinds"});
    std::optional<simdjson::dom::array> kindList;
    if (kinds && kinds->is_array()) kindList = simdjson::dom::array(*kinds);
    std::array<std::vector<std::string_view>, kTurnSlots> groups;
    std::size_t i = 0;
    for (element item : simdjson::dom::array(*content)) {
        std::optional<std::string_view> kind;
        // An item beyond the end of the list, or with a non-string entry, has no kind and falls to
        // the general slot of its role, Instruction or User.
        if (kindList && i < kindList->size()) {
            element k = kindList->at(i).value_unsafe();
            if (k.is_string()) kind = std::string_view(k);
        }
        // Advances before the blank-text test, since a skipped item would otherwise shift the
        // kinds of all items after it.
        ++i;
        auto text = present_text_at(item, {"text"});
        if (!text) continue;
        TurnSlot slot = systemRole ? (kind == "host_skills.instructions" ? TurnSlot::SkillCatalog : TurnSlot::Instruction)
                                   : (kind == "environments.environment_context" ? TurnSlot::Environment : TurnSlot::User);
        groups[at(slot)].push_back(*text);
    }
    struct SlotText {
        TraceKind kind;
        std::string_view label;
    };
    // Indexed by the value of TurnSlot, so the rows must keep the order of the enum.
    static const std::array<SlotText, kTurnSlots> kSlotTexts = {{
        {TraceKind::Environment, "本轮环境上下文"},
        {TraceKind::Instruction, "本轮记录的指令"},
        {TraceKind::Environment, "本轮运行设置"},
        {TraceKind::SkillCatalog, "本轮可发现的 Skill 目录"},
        {TraceKind::ToolResult, "本轮最近的工具返回（入模未知）"},
        {TraceKind::Input, "本轮最近的用户角色消息"},
    }};
    for (std::size_t s = 0; s < kTurnSlots; ++s) {
        // A message replaces only the slots it has text for; the others keep what earlier records
        // wrote.
        if (groups[s].empty()) continue;
        write_slot(turn, static_cast<TurnSlot>(s),
                   {turn_section(line, kSlotTexts[s].kind, kSlotTexts[s].label, cap_joined_text(groups[s]))});
    }
}

// Runs in two steps: pending sections the call may see move into the trace, then the call receives
// the positions of everything attached. A call whose turn isn't tracked is left untouched, without
// even a turnId.
void attach_turn_sections(TurnTable& table, LlmTrace& trace, LlmCall& call, const TurnKey& key) {
    auto it = table.active.find(key);
    if (it == table.active.end()) return;
    TurnState& turn = it->second;
    call.turnId = key.turnId;
    // An evicted turn that is touched again starts out empty, so an empty turn after any eviction
    // may have lost its background, and the call says so.
    const bool empty = std::ranges::none_of(turn.attached, [](const auto& s) { return s.has_value(); }) &&
                       std::ranges::none_of(turn.pending, [](const auto& s) { return s.has_value(); });
    if (table.evicted && empty)
        call.gaps.push_back("仅保留最近 " + std::to_string(kMaxActiveTurns) + " 个活动轮次，更早的背景可能缺失。");
    for (std::size_t s = 0; s < kTurnSlots; ++s) {
        auto& pending = turn.pending[s];
        if (!pending || pending->empty() || pending->front().line > call.line) continue;
        std::vector<uint64_t> positions;
        for (TraceEvidence& section : *pending) {
            trace.evidence.push_back(std::move(section));
            positions.push_back(trace.evidence.size() - 1);
        }
        pending.reset();
        turn.attached[s] = std::move(positions);
    }
    for (const auto& slot : turn.attached) {
        if (!slot) continue;
        for (uint64_t position : *slot)
            if (trace.evidence[position].line <= call.line) call.evidence.push_back(position);
    }
    std::ranges::stable_sort(call.evidence, {}, [&](uint64_t position) { return trace.evidence[position].line; });
    // A model the call already has wins over the turn's.
    if (turn.model && !call.model && turn.model_line <= call.line) call.model = turn.model;
}

// The closed map is ordered by line, so the leftovers are appended in ascending line order. They
// get session scope because no call took them.
void finish_turns(TurnTable& table, LlmTrace& trace) {
    for (auto& [key, turn] : table.active) close_state(table, turn);
    table.active.clear();
    for (auto& [line, sections] : table.closed) {
        for (TraceEvidence& section : sections) {
            section.scope = TraceScope::Session;
            trace.evidence.push_back(std::move(section));
        }
    }
    table.closed.clear();
}

}  // namespace tallow
