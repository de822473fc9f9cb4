// One Claude Code session record (a parsed JSON Lines line) turned into at most
// one transcript message: prompts, replies, thinking, tool calls and results with
// their diffs, images, queued commands and local command output. Also tells the
// non-conversational user messages (meta kinds) and the real prompts apart.
// Pure: apart from the folder test of file references, nothing here touches disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "agents/model/transcript.hpp"
#include "util/json_member.hpp"

namespace tallow {

using JsonElement = simdjson::dom::element;

// The message a record gives, or none. Never fails. With `bare_tools`, its
// tool calls and results are blocks of their kind with nothing else (for a
// reader that looks only at the texts of prompts): the same messages and
// blocks otherwise, without building what the tools carry.
std::optional<Msg> claude_record_to_msg(JsonElement record, bool bare_tools = false);

// What a reader of prompts' texts needs of a record whose message cannot hold
// one: a reply, or a user record whose content is tool results alone. Whether
// the record gives a message at all, its role and time, and whether it is a
// compaction summary, as claude_record_to_msg would give them, without
// building the message. None for any other record (also a rare reply that
// needs the full conversion to tell).
struct TextlessMessage {
    bool gives = false;
    std::string_view role;
    std::optional<std::string_view> timestamp;
    bool compact = false;
};
std::optional<TextlessMessage> claude_textless_message(JsonElement record);

// "compact", "meta", "task-notification", "system", "command-output",
// "teammate-message", or none for an ordinary prompt.
std::optional<std::string> claude_meta_kind(JsonElement record, const std::vector<Block>& blocks);

// The "file" block of a file attachment record.
std::optional<Block> file_attachment_block(JsonElement record);

// The blocks of a queued command attachment; none when it has none.
std::optional<std::vector<Block>> queued_command_blocks(JsonElement record);

// The imageSrc of an "image" content item (a URL or a data URL).
std::optional<std::string> claude_image_source(JsonElement item);

// Ties "[Image #N]" tokens of the prompt text to the image blocks by position.
void assign_image_placeholders(JsonElement content, std::vector<Block>& blocks);

// Every whole match of "[Image #<digits>]", left to right, not overlapping.
std::vector<std::string> image_token_texts(std::string_view text);

// True for a user message the person typed. `subagentFile` lets side-chain
// prompts count, as every prompt of a sub-agent transcript is on a side chain.
bool is_real_prompt(const Msg& msg, bool subagentFile);

// "message"."content" when a string, else the first text item's text, untrimmed.
std::optional<std::string> first_message_text(JsonElement record);

// Whether the member is the JSON boolean true (lookup as json_member).
bool json_true_member(JsonElement value, std::string_view key);

}  // namespace tallow
