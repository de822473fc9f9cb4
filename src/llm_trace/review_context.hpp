// The background a session's model saw, as review material cites it: one
// HistoryContext per history file (its citable items, the background changes in
// line order, the items each model request carried, an index by key), and the
// choice of which items apply to the messages under review. The review
// material fills these records from a full-text trace; this module only reads
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// What a context item is; the number indexes per-category caps and names.
enum class ContextCategory : uint8_t {
    baseInstructions = 0,
    developerInstructions = 1,
    projectInstructions = 2,
    tools = 3,
    skillCatalog = 4,
    environment = 5,
};
inline constexpr size_t kContextCategoryCount = 6;

struct ContextItem {
    std::optional<uint64_t> traceLine;  // background changes only
    std::string key;
    std::string label;
    std::string text;
    std::optional<std::string> callId;  // model-request items only
    std::optional<std::string> path;    // display form of the history file
    ContextCategory category = ContextCategory::baseInstructions;
};

// One accepted background change: a value of (kind, label) from `line` on.
struct ContextChange {
    std::string kind;
    std::string label;
    uint64_t line = 0;
    size_t item = 0;        // position in HistoryContext::items
    bool hasDelta = false;  // adds to the values in force for its key
    bool removed = false;   // ends the value of its key
};

// The items one model request carried, and the message ids it is tied to.
struct CallLink {
    std::vector<std::string> anchorIds;
    std::vector<size_t> items;
};

struct HistoryContext {
    std::filesystem::path path;  // canonical when it could be made so
    std::vector<ContextItem> items;
    std::vector<ContextChange> changes;  // by line, stable
    std::vector<CallLink> calls;
    std::unordered_map<std::string, size_t> keyIndex;
};

// One item attached to one message under review. `item` points into a context
// of the list the anchors were made from (that list must outlive them);
// `context` is that context's position in the list.
struct ContextAnchor {
    const ContextItem* item = nullptr;
    size_t context = 0;
    uint64_t messageIndex = 0;
    bool state = false;  // background in force before the messages under review
};

// A message under review: its index in the session and the message.
using ReviewMessage = std::pair<uint64_t, const Msg*>;

// The items of `context` (and the background of the contexts in `earlier`)
// that apply to `messages`, each attached to one of them: the background in
// force before the first message read from this context's file, the changes
// recorded among those messages, then the items of every model request tied
// to them by id. The context's own number is earlier.size(). Never fails.
std::vector<ContextAnchor> review_trace_context(const HistoryContext& context, std::span<const ReviewMessage> messages,
                                                std::span<const HistoryContext> earlier);

// The item stored under `key`, or null.
const ContextItem* find_trace_entry(const HistoryContext& context, std::string_view key);

}  // namespace tallow
