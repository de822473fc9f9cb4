// The line parser that finds a Claude Code session's last prompt: a "user"
// record's typed text, cleaned to its one-line preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// The cleaned prompt of one session record, or none when the line is not JSON,
// not a "user" record, carries no typed text, or cleans to nothing.
std::optional<std::string> claude_prompt_from_line(std::string_view line);

}  // namespace tallow
