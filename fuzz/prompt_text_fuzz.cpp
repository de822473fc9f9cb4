// Prompt texts of any content through the text rules both agents apply: the
// last-prompt line parsers (raw bytes, as they come from a file), and, on the
// text as a JSON string would carry it (valid UTF-8), the IDE context and
// follow-up wrappers, titles, thinking sections, image tokens, and the
// mentions taken out of a user message. The first byte chooses the options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/claude/claude_prompt_line.hpp"
#include "agents/codex/codex_prompt_line.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/model/image_placeholders.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "agents/model/prompt_path_scan.hpp"
#include "agents/model/transcript_json.hpp"
#include "fuzz_home.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

using namespace tallow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    tmfuzz::Home::get();  // probing mentioned paths never looks at the real home
    const uint8_t flags = data[0];
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)claude_prompt_from_line(raw);
    (void)codex_prompt_from_line(raw);

    const std::string text = utf8_lossy(raw);
    (void)clean_user_prompt(text);
    (void)split_ide_context(text);
    (void)unwrap_deferred_follow_up(text);
    (void)is_injected_context(text);
    (void)title_from_prompt(text);
    (void)prompt_title(text);
    (void)split_thinking(text);
    for (std::string_view token : image_tokens(text, flags & 1)) (void)image_token_number(token);
    (void)find_clipboard_paths(text);
    (void)find_bare_paths(text);
    (void)clean_prompt_text(text);
    (void)split_prompt_mentions(text, flags & 2);

    std::vector<Msg> messages;
    messages.push_back(new_message("user", std::nullopt, new_block("text", text)));
    enrich_user_messages(messages, flags & 4, flags & 2);
    JsonWriter w;
    write_json(w, messages);
    tmfuzz::require_json(w.str(), true);
    return 0;
}
