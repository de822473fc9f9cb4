// One item of Codex's paginated history (a thread item as JSON) turned into at
// most one transcript message. User messages, reasoning, messages between
// agents, sub-agent activity and compaction markers are handled here; every
// other kind goes to the thread-item conversion the rollout reader shares, so a
// tool call looks the same whichever storage it came from.
#pragma once

#include <optional>
#include <vector>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// The message of one item (role and blocks only), or none.
std::optional<Msg> projection_item_message(cj::Json item);

// The blocks of a user message's "content" list: text (deferred follow-ups
// unwrapped, IDE mentions split out as file and image blocks) and images.
std::vector<Block> user_content_blocks(std::optional<cj::Json> content);

}  // namespace tallow
