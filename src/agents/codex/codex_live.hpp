// How the Codex program would be run (resuming a session, or one prompt in its
// non-interactive "exec" mode with JSON output), what one line of that output
// means, the Skills Codex offers in a folder, a session's display title and the
// notice for a session whose rollout is lost. Nothing runs Codex yet; all of it
// only reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "agents/adapter.hpp"

namespace tallow {

inline constexpr std::string_view kMissingRolloutNotice =
    "The original Codex rollout is missing. Recovered display history can be viewed/exported but cannot be resumed.";

// "codex" "exec" ["resume" ID] "--json" "--skip-git-repo-check" ["-m" MODEL]
// ["-c" model_reasoning_effort="EFFORT"] [the mode's sandbox arguments]
// PROMPT. No given text can be read as an option: a prompt beginning with "-"
// follows "--", the effort is written as a TOML string, and a resume id
// beginning with "-" (which would be taken for an option) gives no command.
std::optional<CliCommand> codex_exec_args(const std::optional<std::string>& resumeId, const std::string& prompt,
                                          const std::string& mode, const std::optional<std::string>& model,
                                          const std::optional<std::string>& effort);

// `text` as a TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);

// One line of "exec --json" output: the thread's start, a completed item's
// message, or the end of a turn; anything else ignored.
LiveRunEvent codex_stream_event(std::string_view line);

// The message a completed item of that output gives, if any.
std::optional<Msg> exec_item_blocks(simdjson::dom::element item);

// A "turn.completed" usage object as token counts (total: input + output).
TokenUsage exec_usage(simdjson::dom::element usage);

// The Skills of cwd/.codex/skills, cwd/.agents/skills (scope "project"), the
// Codex home's skills and home/.agents/skills (scope "user"); a name found
// earlier hides the same name later.
std::vector<CommandEntry> codex_list_commands(const std::string& cwd);

// The title of the first user prompt of a rollout that gives one, else
// "(untitled session)".
std::string rollout_title(const std::filesystem::path& path);

// A trash bundle's title, else the rollout's title.
std::string codex_display_title(const std::string& path);

// kMissingRolloutNotice when the state database's row of the thread names a
// rollout that no longer exists (or, without a row, for a session held only in
// the database); a state database that cannot be read gives its error text.
std::optional<std::string> codex_missing_history_notice(const std::string& threadId, const std::string& path);

}  // namespace tallow
