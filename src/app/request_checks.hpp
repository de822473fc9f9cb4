// The checks on what the interface sends before any agent data is touched: is a
// path a persisted session history inside the agent's history root, is a project
// key one project folder inside it, and did a call come from the program's own
// main window showing its own page. Pure decisions: nothing is changed or kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"

namespace tallow {

// The origin the shell serves the embedded interface from.
inline constexpr std::string_view kAppScheme = "tallowmere";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kMainWindowLabel = "main";

// The window a call came from, as the shell reports it.
struct CallingWindow {
    std::string label;
    // The address of the page the window shows; none when the shell cannot tell.
    std::optional<std::string> url;
};

// Success when `path` is a ".jsonl" file (for "codex" also ".jsonl.zst", each
// form falling back to the other when missing, or a "codex://" identity) whose
// canonical path lies inside the agent's canonical history root. The caller goes
// on with the path as it gave it.
Status validate_history_path(std::string_view agent, std::string_view path);

// Success when the Claude Code project key is one plain name of a folder inside
// the projects root; any key of another supported agent passes unchecked.
Status validate_project_key(std::string_view agent, std::string_view projectKey);

// True only for the window "main" showing a page of the application's own origin
// (scheme and host exactly, no port).
bool is_trusted_main_window(const CallingWindow& window);

}  // namespace tallow
