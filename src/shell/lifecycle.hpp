// Start-up and shut-down steps of the running program: the setup hook, the
// window's close request, the final exit event, and the single-instance
// callback. Live watching, pricing and the review runtime are reached from
// here as they join the program.
#pragma once

#include "shell/shell_app.hpp"

namespace tallow {

// Runs once when the loop is ready and the window exists.
void setup_app(ShellApp& app);

// A close request of the window: stop the watched session, then exit with 0.
// The close itself is never prevented.
void handle_close_request(ShellApp& app);

// The final exit event, after the loop has ended: stop the review runtime.
void handle_final_exit(ShellApp& app);

// A later start handed over: show and focus the window "main" (main thread).
void focus_main_window(ShellApp& app);

}  // namespace tallow
