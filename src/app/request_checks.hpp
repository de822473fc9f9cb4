// The checks on what the interface sends before any agent data is touched. The
// path and project-key checks live in util/history_path.hpp (the agent readers
// apply them too); this adds the calling-window check: did a call come from the
// program's own main window showing its own page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/history_path.hpp"  // validate_history_path, validate_project_key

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

// True only for the window "main" showing a page of the application's own origin
// (scheme and host exactly, no port).
bool is_trusted_main_window(const CallingWindow& window);

}  // namespace tallow
