/*
 * Diagnostics go to standard error one line at a time under a shared lock, so threads cannot mix
 * their text; warnings skip the debug check.
 */
#include "shell/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tallow {

namespace {
std::mutex g_log_mutex;

void write_line(std::string_view level, std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    std::string text = "tallowmere: ";
    // The level brings its own separator, giving "tallowmere: debug: text".
    text += level;
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
}  // namespace

bool debug_logging() {
    // Read once, at the first call; later changes to the environment have no effect.
    static const bool on = [] {
        const char* v = std::getenv("TALLOWMERE_LOG");
        return v && std::strcmp(v, "debug") == 0;
    }();
    return on;
}

void log_debug(std::string_view line) {
    if (debug_logging()) write_line("debug: ", line);
}

void log_warning(std::string_view line) { write_line("warning: ", line); }

}  // namespace tallow
