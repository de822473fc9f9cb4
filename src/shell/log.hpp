// The shell's diagnostics on standard error. Debug lines (asset fallbacks, each
// IPC call's command name) appear only with TALLOWMERE_LOG=debug.
#pragma once

#include <string_view>

namespace tallow {

bool debug_logging();
void log_debug(std::string_view line);
void log_warning(std::string_view line);

}  // namespace tallow
