/*
 * Chooses a conversion by an item's "type" string and wraps the resulting blocks in a message with
 * a role. User content is walked element by element, so its blocks keep the list's order, while
 * other kinds get their blocks from shared item helpers. No state is kept between calls.
 */
#include "agents/codex/storage/history_items.hpp"

#include "agents/codex/items/agent_blocks.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/thread_items.hpp"

namespace tallow {

namespace {

Msg message(std::string role, std::vector<Block> blocks) {
    Msg m;
    m.role = std::move(role);
    m.blocks = std::move(blocks);
    return m;
}

std::optional<Msg> single(std::string role, std::optional<Block> block) {
    if (!block) return std::nullopt;
    return message(std::move(role), {std::move(*block)});
}

}  // namespace

// Absent or non-array content gives an empty list, which the caller below turns into no message.
std::vector<Block> user_content_blocks(std::optional<cj::Json> content) {
    std::vector<Block> out;
    if (!content || !cj::is_array(*content)) return out;
    simdjson::dom::array elements = content->get_array().value_unsafe();
    for (cj::Json element : elements) {
        std::optional<std::string_view> type = cj::str(element, "type");
        if (!type) continue;
        if (*type == "text" || *type == "input_text") {
            std::optional<std::string_view> text = cj::str(element, "text");
            if (!text || text->empty()) continue;
            // Unwrapping comes first, so the split sees the inner text. Labelling needs both
            // halves, so it must run before the mentions are moved out; they then precede the
            // request text.
            auto [mentions, request] = split_ide_context(unwrap_deferred_follow_up(*text));
            label_image_blocks(request, mentions);
            for (Block& b : mentions) out.push_back(std::move(b));
            if (!request.empty()) out.push_back(new_block("text", std::move(request)));
        } else if (*type == "image" || *type == "localImage" || *type == "input_image") {
            // With a number under "imageUrl" and text under "path", the element gives no image:
            // the loop stops at "imageUrl".
            for (std::string_view key : {"imageUrl", "image_url", "url", "path"}) {
                std::optional<cj::Json> source = cj::member(element, key);
                if (!source) continue;
                // Only the first member present counts, whatever its type.
                if (std::optional<std::string_view> text = cj::as_str(*source)) {
                    out.push_back(image_block(std::string(*text)));
                }
                break;
            }
        }
    }
    return out;
}

std::optional<Msg> projection_item_message(cj::Json item) {
    std::optional<std::string_view> type = cj::str(item, "type");
    if (!type) return std::nullopt;
    if (*type == "reasoning" || *type == "Reasoning") return message("assistant", {reasoning_summary_block(item)});
    if (*type == "userMessage") {
        std::vector<Block> blocks = user_content_blocks(cj::member(item, "content"));
        if (blocks.empty()) return std::nullopt;
        return message("user", std::move(blocks));
    }
    // Without an "author" the item falls through to the last line; with one, an empty result is
    // final and is not tried there.
    if ((*type == "agentMessage" || *type == "agent_message") && cj::member(item, "author"))
        return single("assistant", subagent_message_block(item));
    if (*type == "subAgentActivity" || *type == "SubAgentActivity")
        return single("assistant", subagent_event_block(item));
    // Returned here so that the marker does not reach the shared conversion below.
    if (*type == "contextCompaction") return std::nullopt;
    return thread_item_blocks(item);
}

}  // namespace tallow
