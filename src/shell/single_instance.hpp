// The single-instance guard: a lock file plus a Unix socket in the runtime
// folder. The first start holds the lock and listens; a later start finds the
// lock taken, hands its arguments and working folder over the socket, reads
// the first's answer (what to tell the user) and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/adapter.hpp"

namespace tallow {

// $XDG_RUNTIME_DIR when set and not empty, else a folder of our own under the
// system temporary folder (created 0700, refused when it is a link or not ours).
Result<std::filesystem::path> runtime_dir();

class InstanceGuard {
public:
    // Called on the guard's own thread with a later start's arguments and
    // working folder; the callee posts to its main loop. What it returns goes
    // back to the later start (empty: nothing to say).
    using Handover = std::function<std::string(std::vector<std::string> args, std::string cwd)>;

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // The guard when this process is the first instance for `key`; nullptr when
    // another instance holds it (the hand-over has been tried, whatever came of
    // it), with the running instance's answer in *answer when given; an error
    // when the runtime folder cannot be used.
    static Result<std::unique_ptr<InstanceGuard>> acquire(const std::string& key,
                                                          const std::vector<std::string>& args,
                                                          Handover on_handover, std::string* answer = nullptr);

private:
    InstanceGuard() = default;
    void serve();

    int lock_fd_ = -1, listen_fd_ = -1, stop_fd_ = -1;
    std::filesystem::path socket_path_;
    Handover on_handover_;
    std::thread thread_;
};

}  // namespace tallow
