/*
 * Reduces one rollout line to the prompt a user typed. Injected context is tested on the raw text,
 * before the two cleaning passes, and a prompt they leave empty counts as none.
 */
#include "agents/codex/codex_prompt_line.hpp"

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/model/prompt_mentions.hpp"

namespace tallow {

std::optional<std::string> codex_prompt_from_line(std::string_view line) {
    auto record = parse_json_line(scratch_parser(ParserSlot::Prompt), line);
    if (!record) return std::nullopt;
    auto text = user_text_of_record(*record);
    if (!text || is_injected_context(*text)) return std::nullopt;
    std::string cleaned = clean_prompt_text(clean_user_prompt(*text));
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace tallow
