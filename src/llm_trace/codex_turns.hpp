// The background of each turn of a Codex session, for the requests made in
// it: the turn's settings, instructions and Skill catalogue, environment
// context, latest user message and latest tool result, one slot each holding
// only its latest value. A call takes what the slots held at its line; a
// section handed to a call is stored once and shared by later calls of the
// turn. At most 64 turns are tracked at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

inline constexpr std::size_t kMaxActiveTurns = 64;

// Slots in the byte order of their names: "environment", "instruction",
// "settings", "skillCatalog", "toolResult", "user".
enum class TurnSlot : uint8_t { Environment, Instruction, Settings, SkillCatalog, ToolResult, User };
inline constexpr std::size_t kTurnSlots = 6;

struct TurnKey {
    std::string sessionId;
    std::string turnId;
    bool operator==(const TurnKey&) const = default;
};

struct TurnKeyHash {
    std::size_t operator()(const TurnKey& k) const {
        return std::hash<std::string>()(k.sessionId) * 31 + std::hash<std::string>()(k.turnId);
    }
};

struct TurnState {
    uint64_t model_line = 0;
    std::optional<std::string> model;
    uint64_t last_line = 0;
    // Per slot: positions of the sections last handed to a call, or the
    // latest sections no call has taken yet (never both).
    std::array<std::optional<std::vector<uint64_t>>, kTurnSlots> attached;
    std::array<std::optional<std::vector<TraceEvidence>>, kTurnSlots> pending;
};

struct TurnTable {
    std::unordered_map<TurnKey, TurnState, TurnKeyHash> active;
    std::map<uint64_t, std::vector<TraceEvidence>> closed;  // by section line
    bool evicted = false;
};

TurnState& touch_turn(TurnTable& table, const TurnKey& key, uint64_t line);
void close_turn(TurnTable& table, const TurnKey& key);
void record_turn_sections(TurnState& turn, std::string_view recordType, std::optional<simdjson::dom::element> payload,
                          uint64_t line);
void write_slot(TurnState& turn, TurnSlot slot, std::vector<TraceEvidence> sections);
void attach_turn_sections(TurnTable& table, LlmTrace& trace, LlmCall& call, const TurnKey& key);
void finish_turns(TurnTable& table, LlmTrace& trace);

}  // namespace tallow
