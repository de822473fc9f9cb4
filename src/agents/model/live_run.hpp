// What an agent's command-line program would be run with and what one line of
// its streamed JSON output means, and the slash commands and Skills an agent
// offers in a folder. Nothing runs an agent yet; these are the records the agent
// interface gives for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agents/model/transcript.hpp"
#include "agents/model/usage.hpp"

namespace tallow {

// A line that means nothing to the application.
struct RunIgnored {
    bool operator==(const RunIgnored&) const = default;
};
// A whole message of the conversation.
struct RunMessage {
    Msg message;
    bool operator==(const RunMessage&) const = default;
};
// The run started: Codex's "thread.started" or Claude Code's "system" "init".
struct RunInit {
    std::optional<std::string> sessionId;
    std::optional<std::string> apiKeySource;  // Claude Code only
    bool operator==(const RunInit&) const = default;
};
// The turn ended.
struct RunResult {
    bool success = false;
    std::optional<TokenUsage> usage;
    bool operator==(const RunResult&) const = default;
};
// A piece of a message still being written (Claude Code only).
struct RunBlock {
    std::string kind;  // "start", "delta" or "stop"
    std::optional<std::string> fieldName;
    std::optional<std::string> text;
    uint64_t index = 0;
    bool operator==(const RunBlock&) const = default;
};
// The agent asks whether a tool may run (Claude Code only). JSON values are
// kept as compact text with sorted keys.
struct RunPermissionRequest {
    std::string requestId;
    std::string toolName;
    std::string toolInput = "null";
    std::optional<std::string> description;
    std::optional<std::string> permissionSuggestions;
    bool operator==(const RunPermissionRequest&) const = default;
};
// The agent asks the user questions (Claude Code only).
struct RunQuestionRequest {
    std::string requestId;
    std::string questions = "null";
    bool operator==(const RunQuestionRequest&) const = default;
};

using LiveRunEvent =
    std::variant<RunIgnored, RunMessage, RunInit, RunResult, RunBlock, RunPermissionRequest, RunQuestionRequest>;

// One slash command or Skill an agent offers.
struct CommandEntry {
    std::string name;
    std::string displayName;
    std::string description;  // empty when there is none
    std::string kind;         // "command" or "skill"
    std::string source;       // "project", "user" or "plugin"
    std::optional<std::string> label;
    std::optional<std::string> argumentHint;
    bool operator==(const CommandEntry&) const = default;
};

}  // namespace tallow
