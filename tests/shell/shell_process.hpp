// Runs the real tallowmere binary (or a helper such as Xvfb or chromium) in a
// controlled environment: a scratch home, data folder and runtime folder, no
// agent variables, output captured to files. The process is killed if a test
// leaves it running (asked to end first, then killed).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tmtest {

// An environment that never points at the real home: HOME, TALLOWMERE_TEST_HOME,
// TALLOWMERE_DATA_DIR and XDG_RUNTIME_DIR under `root`, PATH kept, nothing else.
std::map<std::string, std::string> scratch_env(const std::filesystem::path& root);

// How long a start or an end of the program may take before a test calls it
// hung. A start or end that fails is seen at once (the process ends, or ends
// with another status); this bound only stops one that hangs. Loading GTK and
// WebKit alone costs about half a second of CPU, which on a machine busy with
// other work stretches to tens of seconds of wall time.
inline constexpr std::chrono::seconds kProgramBound{120};

class Process {
public:
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& out_dir, const std::string& name);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status once the process has ended within `limit`; none while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    // Waits until the captured stdout or stderr contains `text`; false at once
    // when the process has ended without writing it.
    bool wait_output(const std::string& text, std::chrono::milliseconds limit, bool from_stderr = false);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// Path of an executable found on PATH, or empty.
std::string find_program(const std::string& name);

// Writes a Claude Code session of `count` user messages of about 4 KB each
// (non-ASCII text among them) under `home`'s projects, and gives the
// arguments of read_session for it.
std::string write_long_session(const std::filesystem::path& home, const std::string& id, int count);

// The JSON text of the value tallowmere-call answers for a command in `env`
// (empty when it fails), written out whole.
std::string call_value(const std::map<std::string, std::string>& env, const std::filesystem::path& out_dir,
                       const std::string& command, const std::string& args);

}  // namespace tmtest
