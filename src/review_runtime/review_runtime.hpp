// The review runtime as the rest of the program sees it: one process-wide
// `ReviewRuntime` that starts the runtime service shipped with the program (or
// reuses one that already answers and proves itself), hands out the verified
// connection every runtime request travels on, and stops the process it
// launched when the program exits. Each step goes to the diagnostics log.
//
// States: Idle → Starting (one start attempt, shared by every caller that
// comes meanwhile) → Ready (a live connection) or back to Idle on a failure;
// Stopped after shutdown, for good. Callers only ever see
// "REVIEW_RUNTIME_UNAVAILABLE" or "REVIEW_RUNTIME_PORT_IN_USE"; the finer cause
// is in the log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "review_runtime/probe.hpp"

namespace tallow {

inline constexpr std::string_view kEvidenceDirUnavailable = "DESKTOP_EVIDENCE_DIRECTORY_UNAVAILABLE";
// Where the runtime lies under the resource folder.
inline constexpr std::string_view kRuntimeExecutable = "review-runtime/bin/tallowmere-review-runtime";

// One verified runtime: its credential, the evidence folder, the port and the
// authenticated channel, which is gone once an exchange on it has failed.
class RuntimeConnection {
public:
    explicit RuntimeConnection(VerifiedRuntime v);
    const std::string& credential() const { return credential_; }
    const std::filesystem::path& evidence_dir() const { return evidence_dir_; }
    uint16_t port() const { return port_; }
    // Present and not closed; waits while an exchange holds the channel.
    bool alive();

    // Held for the whole of one exchange.
    std::mutex channel_lock;
    std::unique_ptr<HttpChannel> channel;  // guarded by channel_lock

private:
    std::string credential_;
    std::filesystem::path evidence_dir_;
    uint16_t port_ = 0;
};

using ConnectionPtr = std::shared_ptr<RuntimeConnection>;
using StartResult = std::expected<ConnectionPtr, std::string>;

// One start attempt's result, completed once; later completions are dropped.
class StartToken {
public:
    void complete(StartResult result);
    bool completed();
    StartResult wait();

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::optional<StartResult> slot_;
};

// TALLOWMERE_API_PORT's value (nullptr: unset) as a port: an optional "+" and
// decimal digits only, 1 to 65535; none otherwise.
std::optional<uint16_t> parse_api_port(const char* value);

// TALLOWMERE_RESOURCE_DIR when set and not empty, else the folder of the
// running executable (the install's libexec/tallowmere, or the build folder).
std::optional<std::filesystem::path> runtime_resource_dir();

class ReviewRuntime {
public:
    // The port from TALLOWMERE_API_PORT (unset: 18765).
    ReviewRuntime();
    explicit ReviewRuntime(std::optional<uint16_t> port);
    ~ReviewRuntime();
    ReviewRuntime(const ReviewRuntime&) = delete;
    ReviewRuntime& operator=(const ReviewRuntime&) = delete;

    std::optional<uint16_t> port() const { return port_; }

    // Held for the whole of one evidence import, so that imports run one at a time.
    std::mutex import_lock;

    // From Idle only: a start attempt handed to `submit` (the blocking pool),
    // not waited for; it resolves the resource and data folders itself.
    void start_in_background(const std::function<void(std::function<void()>)>& submit);

    // The live connection, starting or reusing the runtime when there is none
    // (or waiting for the start under way).
    StartResult connection(const std::optional<std::filesystem::path>& resource_dir,
                           const std::filesystem::path& data_dir);
    // The same with the folders resolved as the program resolves them.
    StartResult connection();

    // Back to Idle when the state holds this very connection.
    void forget_connection(const ConnectionPtr& connection);

    // Stopped for good: a pending start fails, the launched process is asked
    // to end (standard input closed), killed after 5 s, and waited for.
    void shutdown();

    // The start sequence of one attempt; `connection` and the background job
    // call it.
    StartResult start(const std::shared_ptr<StartToken>& token, const std::optional<std::filesystem::path>& resource_dir,
                      const std::filesystem::path& data_dir);

    // Starts the runtime process unless the one launched earlier is still
    // supervised. Nothing on success, else "DESKTOP_RUNTIME_SPAWN_FAILED" or
    // "DESKTOP_RUNTIME_START_CANCELLED".
    std::optional<std::string> launch_runtime_process(const std::optional<std::filesystem::path>& resource_dir,
                                                      const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& evidence_dir, uint16_t port);
    // A launched process is still supervised.
    bool runtime_process_running();

private:
    struct Idle {};
    struct Starting {
        std::shared_ptr<StartToken> token;
    };
    struct Ready {
        ConnectionPtr connection;
    };
    struct Stopped {};
    using State = std::variant<Idle, Starting, Ready, Stopped>;

    // The launched process's supervising thread and the means to stop it.
    struct Supervisor {
        std::thread thread;
        int stop_fd = -1;  // closing it asks the thread to stop the process
        std::shared_ptr<std::atomic<bool>> finished;
        ~Supervisor();
    };
    enum class SlotKind { Empty, Running, Closed };

    StartResult run_start(const std::shared_ptr<StartToken>& token,
                          const std::optional<std::filesystem::path>& resource_dir,
                          const std::filesystem::path& data_dir);

    const std::optional<uint16_t> port_;
    std::mutex state_lock_;
    State state_ = Idle{};
    std::mutex child_lock_;
    SlotKind slot_ = SlotKind::Empty;
    std::unique_ptr<Supervisor> supervisor_;  // guarded by child_lock_
};

// The program's one ReviewRuntime, made on first use.
ReviewRuntime& review_runtime();
// The same, or nullptr when nothing has asked for it yet.
ReviewRuntime* review_runtime_if_created();

}  // namespace tallow
