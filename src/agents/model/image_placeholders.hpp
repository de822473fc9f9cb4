// The last step of reading a transcript: user prompts give up their file and
// image mentions as Blocks, clipboard images get "[Image #N]" labels in the text,
// image tokens written in the prompt are tied to the message's image Blocks, and
// every Block gets its blockId "B1", "B2", ... within its message.
#pragma once

#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// Enriches a message whose role is exactly "user" in place, then numbers its
// Blocks (whatever its role). Never fails.
void enrich_user_message(Msg& msg, bool split_mentions, bool detect_bare_paths);

// enrich_user_message for every message of the list.
void enrich_user_messages(std::vector<Msg>& messages, bool split_mentions, bool detect_bare_paths);

}  // namespace tallow
