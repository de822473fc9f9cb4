// How the Claude Code program would be started for a streamed run, and what one
// line of its streaming JSON output means. Nothing starts it yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"

namespace tallow {

// "claude" "--print" "--input-format" "stream-json" "--output-format"
// "stream-json" "--verbose" "--include-partial-messages"
// "--permission-prompt-tool" "stdio" "--permission-mode" MODE, then
// "--model" M, "--effort" E and "--resume" ID ["--fork-session"] when given.
// Every text given lands as the value of its option, never as an option.
CliCommand claude_live_run_args(const std::optional<std::string>& sessionId, const std::string& permissionMode,
                                const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                bool fork);

// One output line: a message, the run's start, its result, a piece of a block
// being written, or a permission or question request; anything else ignored.
LiveRunEvent claude_stream_event(std::string_view line);

}  // namespace tallow
