/*
 * Works out which background the model had at the first model turn of a captured material and
 * returns it as labelled texts. build_background_plan reads the session again, resolves message
 * ids to positions, proves the first referenced block by its digest and gathers the messages the
 * segments touch. turn_items then narrows the anchors found for those messages to one turn, and
 * background_items takes the labels of the chosen items apart to make the entries. Messages and
 * items travel as pointers, so the message list and the contexts must live until the entries have
 * been copied out.
 */
#include "review/background_plan.hpp"

#include <limits>
#include <unordered_map>
#include <variant>

#include "review/history_context.hpp"
#include "review/review_plan.hpp"
#include "util/sha256.hpp"

namespace tallow {

void write_json(JsonWriter& w, const BackgroundItem& item) {
    w.begin_object();
    w.key("kind").string(item.kind);
    w.key("label").string(item.label);
    w.key("text").string(item.text);
    w.key("delta").boolean(item.delta);
    w.end_object();
}

void write_json(JsonWriter& w, const std::vector<BackgroundItem>& items) {
    w.begin_array();
    for (const BackgroundItem& item : items) write_json(w, item);
    w.end_array();
}

std::expected<std::string_view, std::string> check_reference_span(const Reference& reference,
                                                                  std::string_view source) {
    auto boundary = [&](uint64_t k) {
        // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut before it would split
        // one. In "é" (C3 A9) the offsets 0 and 2 pass and 1 fails. The size test also keeps
        // source[k] inside the text.
        return k == 0 || k >= source.size() || (static_cast<unsigned char>(source[k]) & 0xC0) != 0x80;
    };
    // The range tests come first, so the subtraction below cannot wrap and substr cannot throw.
    if (reference.start > reference.end || reference.end > source.size() || !boundary(reference.start) ||
        !boundary(reference.end))
        return std::unexpected("REVIEW_STALE");
    std::string_view span = source.substr(reference.start, reference.end - reference.start);
    if (sha256_hex(span) != reference.sha256) return std::unexpected("REVIEW_STALE");
    return span;
}

// The result points into m.blocks and is good only while that list is unchanged.
const Block* referenced_block(const Msg& m, const Reference& r) {
    if (!r.blockId) return m.blocks.empty() ? nullptr : &m.blocks.front();
    for (const Block& b : m.blocks)
        if (b.blockId == *r.blockId) return &b;
    return nullptr;
}

namespace {

bool is_file_line(const Msg& m) {
    return m.sourceLocator && (std::holds_alternative<JsonlLocator>(*m.sourceLocator) ||
                               std::holds_alternative<ZstdJsonlLocator>(*m.sourceLocator));
}

// The anchors whose items make the background of the turn.
std::vector<const ContextItem*> turn_items(std::string_view agent, const std::vector<ReviewMessage>& selected,
                                           const std::vector<ContextAnchor>& anchors) {
    std::optional<uint64_t> turn;
    for (const auto& [index, msg] : selected) {
        // The first selected message that fits decides the turn, in the order of the references.
        // Outside Codex, an assistant message without a model name fits too.
        bool fits = agent == "codex" ? is_file_line(*msg)
                                     : msg->role == "assistant" && (!msg->model || *msg->model != "<synthetic>");
        if (fits) {
            turn = index;
            break;
        }
    }
    std::vector<const ContextItem*> items;
    if (!turn) return items;
    if (agent == "codex") {
        // A Codex turn's background is the state its rollout had built up.
        for (const ContextAnchor& a : anchors)
            if (a.messageIndex == *turn && a.state) items.push_back(a.item);
        return items;
    }
    // A Claude Code reply belongs to one model request; two requests at one
    // message leave it unclear which background the reply saw.
    const std::string* call = nullptr;
    // Anchors without a call id are passed over. Call ids A, A at the turn give both items; A, B
    // give an empty list, even though A's item was already taken.
    for (const ContextAnchor& a : anchors) {
        if (a.messageIndex != *turn || !a.item->callId) continue;
        if (!call) call = &*a.item->callId;
        else if (*a.item->callId != *call) return {};
        items.push_back(a.item);
    }
    return items;
}

}  // namespace

std::expected<std::vector<BackgroundItem>, std::string> background_items(const std::vector<const ContextItem*>& chosen) {
    constexpr std::string_view kSep = " · ";
    std::vector<BackgroundItem> out;
    uint64_t budget = 0;
    std::optional<size_t> system_prompt;
    for (const ContextItem* item : chosen) {
        std::string_view rest = item->label;
        if (!rest.starts_with("context · ")) continue;
        rest.remove_prefix(std::string_view("context · ").size());
        if (item->callId) {
            // A call's items marked 轮次记录 stop here, so only its request sections go on.
            if (!rest.starts_with("已关联请求 · ")) continue;
            rest.remove_prefix(std::string_view("已关联请求 · ").size());
        }
        // These labels are put together in history_context_from_trace, and both places must change
        // together. "context · instruction · developer · 背景记录" gives the kind "instruction", the
        // label "developer" and the tail "背景记录"; for a call's item the tail is the call id.
        size_t cut = rest.find(kSep);
        if (cut == std::string_view::npos) continue;
        std::string_view kind = rest.substr(0, cut);
        if (kind != "skillCatalog" && kind != "instruction" && kind != "environment" && kind != "tools") continue;
        std::string_view after = rest.substr(cut + kSep.size());
        // Searching from the end keeps a label whole when it contains the separator itself: "a · b
        // · 背景记录" gives the label "a · b".
        size_t last = after.rfind(kSep);
        if (last == std::string_view::npos) continue;
        std::string label(after.substr(0, last));
        std::string_view tail = after.substr(last + kSep.size());
        if (item->callId && kind == "instruction") {
            if (label == "系统提示" || label == "system") label = "requestSystemPrompt";
            else if (label == "developer") label = "developerInstructions";
        }
        // Each item is charged its text plus two bytes, the length of the blank line that joins
        // prompt parts, before its text is copied. The sum stops at the largest value instead of
        // wrapping; a total of exactly 134,217,728 still passes.
        const uint64_t add = item->text.size() + 2;
        budget = budget > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max()
                                                                      : budget + add;
        if (budget > kMaxMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
        // Kept as an index because push_back may move the entries. Later parts join the first one
        // where it stands: P1, tools, P2 become "P1\n\nP2" followed by tools.
        if (label == "requestSystemPrompt" && system_prompt) {
            out[*system_prompt].text += "\n\n";
            out[*system_prompt].text += item->text;
            continue;
        }
        if (label == "requestSystemPrompt") system_prompt = out.size();
        out.push_back(BackgroundItem{std::string(kind), std::move(label), item->text,
                                     !item->callId && tail == "背景增量原文"});
    }
    return out;
}

std::expected<std::vector<BackgroundItem>, std::string> build_background_plan(const PendingMaterial& material) {
    if (material.segments.empty()) return std::vector<BackgroundItem>{};
    if (!material.agent || !material.sessionPath) return std::unexpected("REVIEW_INVALID_PLAN");
    const std::string& agent = *material.agent;
    auto messages = read_review_session(agent, *material.sessionPath);
    if (!messages) return std::unexpected(messages.error());

    std::unordered_map<std::string, uint64_t> by_id;
    // An id that occurs twice resolves to its last position.
    for (uint64_t i = 0; i < messages->size(); ++i) by_id.insert_or_assign((*messages)[i].msgId.str(), i);

    std::vector<ReviewMessage> selected;
    bool first = true;
    for (const auto& segment : material.segments) {
        for (const Reference& r : segment) {
            // References with other ids play no part in finding the turn and are not checked here.
            if (r.id.empty() || r.id.front() != 'M') continue;
            auto it = by_id.find(r.msgId);
            if (it == by_id.end()) return std::unexpected("REVIEW_STALE");
            const Msg& m = (*messages)[it->second];
            // Only this first reference is compared with its digest; for the later ones it is
            // enough that their message still exists.
            if (first) {
                // The first block proves the session is still the one captured.
                first = false;
                const Block* b = referenced_block(m, r);
                if (!b) return std::unexpected("REVIEW_STALE");
                if (auto span = check_reference_span(r, block_text(*b)); !span) return std::unexpected(span.error());
            }
            // Only neighbouring repeats are merged: references to messages 4, 4, 7, 4 select 4, 7,
            // 4.
            if (selected.empty() || selected.back().first != it->second) selected.emplace_back(it->second, &m);
        }
    }
    if (selected.empty()) return std::vector<BackgroundItem>{};

    const std::vector<HistoryContext> contexts = load_history_contexts(agent, *material.sessionPath, *messages);
    const std::vector<ContextAnchor> anchors = collect_context_anchors(contexts, selected);
    const std::vector<const ContextItem*> chosen = turn_items(agent, selected, anchors);

    return background_items(chosen);
}

}  // namespace tallow
