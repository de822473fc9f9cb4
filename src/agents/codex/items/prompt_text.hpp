// The text rules of Codex user prompts and assistant texts: the IDE context and
// deferred follow-up wrappers around what the user typed, injected context that
// is no prompt, image tokens and the image and file blocks of a user message,
// thinking sections, rename reminders and prompt titles. Also the small shared
// readers of rollout records (content texts, turn ids, phases, user texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// A message of one block; every optional field absent, msgId empty.
Msg new_message(std::string role, std::optional<std::string> timestamp, Block block);

// The non-blank "text" of parts typed "text", "Text", "input_text" or
// "output_text", untrimmed, joined with "\n"; absent when there is none.
std::optional<std::string> content_text(std::optional<cj::Json> content);

// The record's turn id: payload turn_id, payload and record turn_attribution,
// the pass-through metadata, the item's turn id, the record's turn_id.
std::optional<std::string> turn_id_of(cj::Json record, cj::Json payload);
// The same, borrowed from the parsed record.
std::optional<std::string_view> turn_id_view_of(cj::Json record, cj::Json payload);
std::optional<std::string_view> phase_of(cj::Json object);
// "commentary" stays; "final" and "final_answer" become "final"; else absent.
std::optional<std::string> normalize_phase(std::optional<std::string_view> phase);

// The user prompt text that one rollout record carries, if any.
std::optional<std::string> user_text_of_record(cj::Json record);

// Display text of a prompt wrapped in an IDE context.
std::string clean_user_prompt(std::string_view prompt);
// File and image blocks of an IDE context's mentions, and the request text.
std::pair<std::vector<Block>, std::string> split_ide_context(std::string_view prompt);
// The inner text of a deferred follow-up wrapper, else the text itself.
std::string_view unwrap_deferred_follow_up(std::string_view text);
bool is_injected_context(std::string_view text);
std::string title_from_prompt(std::string_view prompt);
// Title of a prompt unless it is injected context (the request of an IDE context).
std::string prompt_title(std::string_view prompt);
Msg rename_reminder_message(std::optional<std::string> timestamp, std::string_view name);
std::vector<Block> split_thinking(std::string_view text);

std::optional<std::string> input_image_source(cj::Json part);
std::vector<Block> user_message_blocks(std::optional<cj::Json> content);
std::optional<uint64_t> image_token_number(std::string_view token);
std::vector<Block> merge_image_blocks(std::vector<Block> first, std::vector<Block> second);
void label_image_blocks(std::string_view prompt, std::vector<Block>& blocks);
void attach_image_to_path_block(std::vector<Msg>& messages, std::string_view path, std::string source);

// Image tokens of a text, left to right: "[Image #N]" and, when `two_forms`,
// "[#image N]" too (N ASCII digits).
std::vector<std::string_view> image_tokens(std::string_view text, bool two_forms);

}  // namespace tallow
