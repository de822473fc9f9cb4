// The Codex line parser of the backward last-prompt scan: the display text of
// the real user prompt that one rollout line carries, if any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// None for a line that is not JSON, carries no user text, or only injected
// context; otherwise the cleaned prompt when it is not empty.
std::optional<std::string> codex_prompt_from_line(std::string_view line);

}  // namespace tallow
