/*
 * Keeps one shared connection to a local runtime process, reusing one that already answers on the
 * port or spawning one and probing until it is verified. The state goes from Idle to Starting,
 * then to Ready or back to Idle; Stopped is final. Whoever moves it to Starting does the work, and
 * the others wait on the same token. state_lock_ guards that state and child_lock_ the process
 * slot, and neither is held while probing. A supervising thread owns the child: closing its stop
 * pipe makes it end and reap the process, which shutdown waits for.
 */
#include "review_runtime/review_runtime.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <vector>

#include "review_runtime/diagnostics.hpp"
#include "review_runtime/protocol.hpp"
#include "util/dirs.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checked between probes, so a probe begun just before the deadline can run past it.
constexpr auto kReadyWait = 15s;
constexpr auto kProbeInterval = 100ms;
constexpr auto kStopGrace = 5s;
constexpr auto kWatchInterval = 100ms;
constexpr std::string_view kSpawnFailed = "DESKTOP_RUNTIME_SPAWN_FAILED";
constexpr std::string_view kStartCancelled = "DESKTOP_RUNTIME_START_CANCELLED";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kRuntimeUnavailable)); }

// Used when there is no evidence folder to write diagnostics into. The newline is added first so
// that text and line end go out in one write; a failure has nowhere to be reported.
void line_to_stderr(std::string_view code) {
    std::string line(code);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The data folder must not be a link; its "evidence" folder is made (0700,
// holding the credential) and must be a real folder. The evidence folder, or
// none when either is refused.
std::optional<fs::path> prepare_evidence_dir(const fs::path& data_dir) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A missing folder is fine,
    // because it is created below.
    if (::lstat(data_dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    const fs::path evidence = data_dir / "evidence";
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return std::nullopt;
    // EEXIST says only that something has the name, perhaps a file or a link, so the next line
    // looks at what is really there.
    if (::mkdir(evidence.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (::lstat(evidence.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return evidence;
}

// realpath needs the path to exist, so the data folder must be made before this is called;
// prepare_evidence_dir does that earlier in a start.
std::optional<fs::path> canonical_dir(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return strip_verbatim_prefix(fs::path(buf));
}

// Asks without blocking whether the process has ended: its status, none while
// it runs, or the error of the question.
std::expected<std::optional<int>, int> try_reap(pid_t pid) {
    // Once this has returned a status the process is reaped and its pid may be given to another.
    // After that, the pid must not be waited for or killed again.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return std::unexpected(errno);
    }
}

// Watches the process until it ends or a stop is asked for (the stop pipe
// closes); a stop closes its standard input, gives it 5 s, then kills it.
// The exit status, or the error that kept it from being known.
std::expected<int, int> wait_runtime_process(pid_t pid, int& stdin_fd, int stop_fd, const fs::path& evidence_dir) {
    for (;;) {
        auto r = try_reap(pid);
        if (!r) return std::unexpected(r.error());
        if (*r) return **r;
        pollfd p{stop_fd, POLLIN, 0};
        // The poll is also the pause between two checks. Nobody needs to write to the pipe: when
        // its writing end closes, poll reports the hang-up even though only POLLIN was asked for.
        // With a timeout the result is 0 and the loop checks the process again.
        const int rc = ::poll(&p, 1, static_cast<int>(kWatchInterval.count()));
        if (rc > 0) break;
        // If poll itself fails, the process could no longer be told to stop, so this is handled as
        // a stop request.
        if (rc < 0 && errno != EINTR) break;
    }
    // The end of input is the polite request to stop; the child is started with the variable named
    // for it set to 1. Writing -1 to the caller's variable keeps the caller from closing the
    // descriptor a second time.
    if (stdin_fd >= 0) {
        ::close(stdin_fd);
        stdin_fd = -1;
        const auto end = std::chrono::steady_clock::now() + kStopGrace;
        while (std::chrono::steady_clock::now() < end) {
            auto r = try_reap(pid);
            if (!r) return std::unexpected(r.error());
            if (*r) return **r;
            std::this_thread::sleep_for(kWatchInterval);
        }
    }
    // The process may have ended during the last pause, so it is asked once more before being
    // killed and reported as forced.
    auto r = try_reap(pid);
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
    append_diagnostic(evidence_dir, "DESKTOP_RUNTIME_FORCE_STOP");
    if (::kill(pid, SIGKILL) != 0) {
        // Saved at once, because the waitpid in try_reap can overwrite errno. An exit status found
        // now still counts as a normal result.
        const int kill_error = errno;
        auto again = try_reap(pid);
        if (!again) return std::unexpected(again.error());
        if (*again) return **again;
        return std::unexpected(kill_error);
    }
    // A blocking wait is enough here, since SIGKILL cannot be caught or ignored; only an
    // interrupted call is repeated.
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// Owns the strings that the argument and environment arrays point into, so it has to outlive the
// spawn call.
struct ProcessDescription {
    std::string executable;
    std::string working_dir;
    std::vector<std::string> env;
};

// Spawns the runtime with exactly the environment given, its standard input a
// pipe whose writing end stays here (close-on-exec, so that no other child
// inherits it and keeps the runtime from seeing the end of its input), and its
// output discarded. The pid and the writing end, or the error.
std::expected<std::pair<pid_t, int>, int> spawn_runtime(const ProcessDescription& d) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 0 does not carry close-on-exec, so the child keeps it while the
    // two original ends close.
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The executable path comes from a canonical folder and is absolute, so changing the working
    // folder does not affect finding it.
    posix_spawn_file_actions_addchdir_np(&fa, d.working_dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec. Resetting both keeps the settings of this
    // program, or of the calling thread, from reaching the runtime.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(d.executable.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : d.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, which is why `rc` and not errno is handed on
    // below.
    const int rc = ::posix_spawn(&pid, d.executable.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return std::unexpected(rc);
    }
    return std::pair{pid, fds[1]};
}

}  // namespace

// ---- connection and start token ------------------------------------------

RuntimeConnection::RuntimeConnection(VerifiedRuntime v)
    : channel(std::move(v.channel)),
      credential_(std::move(v.credential)),
      evidence_dir_(std::move(v.evidence_dir)),
      port_(v.port) {}

// Waits for whoever holds channel_lock, so it must not be called by a thread that already does. A
// missing channel counts as dead.
bool RuntimeConnection::alive() {
    std::lock_guard lock(channel_lock);
    return channel && channel->alive();
}

void StartToken::complete(StartResult result) {
    // Both start and shutdown can complete the same token, so the value is set once and later ones
    // are ignored.
    std::lock_guard lock(lock_);
    if (slot_) return;  // the first completion holds
    slot_ = std::move(result);
    done_.notify_all();
}

bool StartToken::completed() {
    std::lock_guard lock(lock_);
    return slot_.has_value();
}

StartResult StartToken::wait() {
    std::unique_lock lock(lock_);
    // The condition covers a result set before the wait began as well as wake-ups without one.
    // Each waiter gets a copy, since several can share a token.
    done_.wait(lock, [&] { return slot_.has_value(); });
    return *slot_;
}

// ---- port and folders -----------------------------------------------------

std::optional<uint16_t> parse_api_port(const char* value) {
    // An unset variable gives the default port, but one that is set and unusable gives none, with
    // no fallback.
    if (!value) return runtime_protocol::kDefaultPort;
    std::string_view v = value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint32_t port = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so the sum cannot overflow: it is at most 65535 * 10 + 9 before
        // the test. "+8080" gives 8080, "0080" gives 80 and "70000" stops at its fifth digit.
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return static_cast<uint16_t>(port);
}

std::optional<fs::path> runtime_resource_dir() {
    if (auto dir = env_value("TALLOWMERE_RESOURCE_DIR")) return fs::path(*dir);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    // readlink adds no terminating zero, so the length it returned marks the end of the path.
    const fs::path self(std::string(buf, static_cast<size_t>(n)));
    if (!self.is_absolute()) return std::nullopt;
    return self.parent_path();
}

// ---- the runtime -----------------------------------------------------------

ReviewRuntime::Supervisor::~Supervisor() {
    // The order matters: the thread leaves its loop when this end closes, so joining first would
    // wait for as long as the process runs.
    if (stop_fd >= 0) ::close(stop_fd);
    if (thread.joinable()) thread.join();
}

// The variable is read once, here. An unusable value leaves the port empty, and each later start
// then ends as unavailable.
ReviewRuntime::ReviewRuntime() : ReviewRuntime(parse_api_port(std::getenv(runtime_protocol::kPortVar))) {}

ReviewRuntime::ReviewRuntime(std::optional<uint16_t> port) : port_(port) {}

ReviewRuntime::~ReviewRuntime() { shutdown(); }

// Moves to Starting before the work is handed over, so a connection call arriving in between waits
// for this start instead of making a second one. The task holds a bare `this`, so the object must
// outlive it, and the task must run, since waiters are released only by its result or by shutdown.
void ReviewRuntime::start_in_background(const std::function<void(std::function<void()>)>& submit) {
    std::shared_ptr<StartToken> token;
    {
        std::lock_guard lock(state_lock_);
        if (!std::holds_alternative<Idle>(state_)) return;
        token = std::make_shared<StartToken>();
        state_ = Starting{token};
    }
    submit([this, token] {
        auto data = app_data_dir();
        if (!data) {
            // Without a data folder there is nowhere to start from.
            (void)start(token, std::nullopt, fs::path());
            return;
        }
        (void)start(token, runtime_resource_dir(), *data);
    });
}

StartResult ReviewRuntime::connection() {
    auto data = app_data_dir();
    if (!data) return unavailable();
    return connection(runtime_resource_dir(), *data);
}

// Ready returns the live connection, Idle makes this caller the starter, Starting joins the wait
// and Stopped refuses. A failed start puts the state back to Idle, so those waiting get that
// failure while a later call tries again.
StartResult ReviewRuntime::connection(const std::optional<fs::path>& resource_dir, const fs::path& data_dir) {
    for (;;) {
        std::shared_ptr<StartToken> token;
        ConnectionPtr ready;
        bool start_here = false;
        {
            std::lock_guard lock(state_lock_);
            if (auto* r = std::get_if<Ready>(&state_)) {
                ready = r->connection;
            } else if (std::holds_alternative<Idle>(state_)) {
                token = std::make_shared<StartToken>();
                state_ = Starting{token};
                start_here = true;
            } else if (auto* s = std::get_if<Starting>(&state_)) {
                token = s->token;
            } else {
                return unavailable();
            }
        }
        if (ready) {
            // Done outside state_lock_, because alive can wait for the channel's lock. A dead
            // connection is forgotten and the state read again, as another thread may have begun a
            // start meanwhile.
            if (ready->alive()) return ready;
            forget_connection(ready);
            continue;
        }
        if (start_here) return start(token, resource_dir, data_dir);
        return token->wait();
    }
}

void ReviewRuntime::forget_connection(const ConnectionPtr& connection) {
    std::lock_guard lock(state_lock_);
    // Compares the pointer, so a late caller holding an old connection cannot throw away a newer
    // one.
    if (auto* r = std::get_if<Ready>(&state_); r && r->connection == connection) state_ = Idle{};
}

// Stopped is set first, so no new start can begin. Completing the token then wakes the waiters and
// tells a running start to give up. Last, the slot is closed under child_lock_: a launch in
// progress is waited for, and a later one is refused. Running it twice does no harm, which the
// destructor relies on.
void ReviewRuntime::shutdown() {
    State previous;
    {
        std::lock_guard lock(state_lock_);
        previous = std::exchange(state_, Stopped{});
    }
    if (auto* s = std::get_if<Starting>(&previous)) s->token->complete(unavailable());
    {
        std::lock_guard lock(child_lock_);
        slot_ = SlotKind::Closed;
        // Closing the stop pipe asks the supervising thread to stop the
        // process; the join waits until it has ended.
        supervisor_.reset();
    }
}

StartResult ReviewRuntime::start(const std::shared_ptr<StartToken>& token, const std::optional<fs::path>& resource_dir,
                                 const fs::path& data_dir) {
    StartResult result = run_start(token, resource_dir, data_dir);
    std::lock_guard lock(state_lock_);
    auto* s = std::get_if<Starting>(&state_);
    // The token shows whether the state still belongs to this start. If shutdown replaced it, the
    // token is already completed and the fresh result must not bring the state back to Ready.
    if (!s || s->token != token) return unavailable();  // shutdown came first; the connection goes
    if (result)
        state_ = Ready{*result};
    else
        state_ = Idle{};
    // Completed after the state is set, so a woken waiter finds Ready or Idle and not the old
    // Starting.
    token->complete(result);
    return result;
}

StartResult ReviewRuntime::run_start(const std::shared_ptr<StartToken>& token,
                                     const std::optional<fs::path>& resource_dir, const fs::path& data_dir) {
    if (!port_) return unavailable();
    if (token->completed()) return unavailable();
    // An empty data path is how start_in_background reports a missing folder; it takes the same
    // way out as a refused one.
    const auto evidence = data_dir.empty() ? std::nullopt : prepare_evidence_dir(data_dir);
    if (!evidence) {
        line_to_stderr(kEvidenceDirUnavailable);
        return unavailable();
    }
    auto verified = [](ProbeOutcome& o) { return std::make_shared<RuntimeConnection>(std::move(o.verified)); };
    // Asked before launching, so a runtime already on the port is reused. Only "not listening"
    // goes on to a launch: a listener that fails the probe returns its code and no process is
    // spawned.
    auto first = probe_runtime(*evidence, *port_);
    if (first.kind == ProbeOutcome::Kind::Verified) {
        append_diagnostic(*evidence, "DESKTOP_RUNTIME_REUSED");
        return verified(first);
    }
    if (first.kind == ProbeOutcome::Kind::Failed) {
        append_diagnostic(*evidence, first.code);
        return std::unexpected(first.code);
    }
    std::string code;
    // The probe takes time, so shutdown may have completed the token since the check at the top.
    if (token->completed()) {
        code = kStartCancelled;
    } else if (auto failed = launch_runtime_process(resource_dir, data_dir, *evidence, *port_)) {
        code = *failed;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
        for (;;) {
            // An exit of the child does not end the loop; when the time is up, the slot tells
            // whether the process was slow or gone.
            if (std::chrono::steady_clock::now() >= deadline) {
                code = runtime_process_running() ? "DESKTOP_RUNTIME_READY_TIMEOUT"
                                                 : "DESKTOP_RUNTIME_EXITED_BEFORE_READY";
                break;
            }
            if (token->completed()) {
                code = kStartCancelled;
                break;
            }
            auto probe = probe_runtime(*evidence, *port_);
            if (probe.kind == ProbeOutcome::Kind::Verified) {
                append_diagnostic(*evidence, "DESKTOP_RUNTIME_READY");
                return verified(probe);
            }
            if (probe.kind == ProbeOutcome::Kind::Failed) {
                code = probe.code;
                break;
            }
            std::this_thread::sleep_for(kProbeInterval);
        }
    }
    append_diagnostic(*evidence, code);
    // Of the codes gathered during a launch, only the one for an occupied port reaches the caller;
    // the others stay in the diagnostics.
    if (code == kRuntimePortInUse) return std::unexpected(code);
    return unavailable();
}

bool ReviewRuntime::runtime_process_running() {
    std::lock_guard lock(child_lock_);
    // The slot stays Running after the process ends; the supervisor's flag says whether it really
    // runs.
    return slot_ == SlotKind::Running && supervisor_ && !supervisor_->finished->load();
}

std::optional<std::string> ReviewRuntime::launch_runtime_process(const std::optional<fs::path>& resource_dir,
                                                                 const fs::path& data_dir, const fs::path& evidence_dir,
                                                                 uint16_t port) {
    // Held until the spawn is known to have worked, so two launches cannot overlap and shutdown
    // cannot slip in between the spawn and the storing of its supervisor.
    std::lock_guard lock(child_lock_);
    if (slot_ == SlotKind::Closed) return std::string(kStartCancelled);
    // A child that is still running counts as success, and the caller simply goes on probing it.
    if (slot_ == SlotKind::Running && supervisor_ && !supervisor_->finished->load()) return std::nullopt;
    if (!resource_dir) return std::string(kSpawnFailed);
    append_diagnostic(evidence_dir, "DESKTOP_RUNTIME_LAUNCH");
    const auto resource = canonical_dir(*resource_dir);
    const auto data = canonical_dir(data_dir);
    if (!resource || !data) return std::string(kSpawnFailed);

    ProcessDescription d;
    d.executable = (*resource / kRuntimeExecutable).string();
    d.working_dir = data->string();
    const char* system_root = std::getenv("SystemRoot");
    const char* temp = std::getenv("TEMP");
    const char* tmp = std::getenv("TMP");
    // TEMP falls back to the data folder and TMP to whatever TEMP became: with only TEMP set to /a
    // both are /a, and with neither set both are the data folder.
    const std::string temp_value = temp ? temp : data->string();
    const std::string tmp_value = tmp ? tmp : temp_value;
    if (system_root) d.env.push_back(std::string("SystemRoot=") + system_root);
    d.env.push_back("TEMP=" + temp_value);
    d.env.push_back("TMP=" + tmp_value);
    d.env.push_back(std::string(runtime_protocol::kStopOnStdinEofVar) + "=1");
    d.env.push_back(std::string(runtime_protocol::kDataDirVar) + "=" + data->string());
    d.env.push_back(std::string(runtime_protocol::kPortVar) + "=" + std::to_string(port));
    // The runtime keeps the model's API key in the user's keyring, reached
    // over the session bus: its address (or the folder GLib finds the bus
    // in), copied only when set here.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name)) d.env.push_back(std::string(name) + "=" + value);

    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::string(kSpawnFailed);
    auto next = std::make_unique<Supervisor>();
    next->stop_fd = stop_pipe[1];
    // Shared with the thread, which sets it when the process is gone while runtime_process_running
    // reads it from outside.
    next->finished = std::make_shared<std::atomic<bool>>(false);
    std::promise<bool> ready;
    auto spawned = ready.get_future();
    try {
        // The thread takes its own copies or moved values and touches nothing of this object, so
        // it needs none of its locks.
        next->thread = std::thread([d = std::move(d), stop_read = stop_pipe[0], evidence_dir,
                                    finished = next->finished, ready = std::move(ready)]() mutable {
            // Linux keeps thread names to 15 bytes.
            pthread_setname_np(pthread_self(), "tallowmere-reap");
            auto child = spawn_runtime(d);
            if (!child) {
                ::close(stop_read);
                // Set before the promise, so once the launcher hears of the failure the flag
                // already agrees.
                finished->store(true);
                ready.set_value(false);
                return;
            }
            ready.set_value(true);
            auto [pid, stdin_fd] = *child;
            auto status = wait_runtime_process(pid, stdin_fd, stop_read, evidence_dir);
            append_diagnostic(evidence_dir, status ? "DESKTOP_RUNTIME_EXITED" : "DESKTOP_RUNTIME_REAP_FAILED");
            // Still open when the process ended by itself; after a requested stop it is already
            // -1.
            if (stdin_fd >= 0) ::close(stdin_fd);
            ::close(stop_read);
            finished->store(true);
        });
    } catch (const std::system_error&) {
        ::close(stop_pipe[0]);
        // Only the reading end was closed by hand, because no thread took it over; the writing end
        // belongs to `next`, whose destructor closes it.
        return std::string(kSpawnFailed);
    }
    // Waits for the spawn only, not for the runtime to be ready; the caller's probing finds that
    // out.
    if (!spawned.get()) return std::string(kSpawnFailed);  // `next` joins the ended thread
    supervisor_ = std::move(next);  // an earlier, finished supervisor is let go here
    slot_ = SlotKind::Running;
    return std::nullopt;
}

// ---- the program's one instance ---------------------------------------------

namespace {
// Lets the program reach the instance without bringing it into being, which review_runtime would
// do.
std::atomic<ReviewRuntime*> g_runtime{nullptr};
}

ReviewRuntime& review_runtime() {
    // Never destroyed: shutdown is an explicit step of the program's exit, and
    // threads that may still hold it must not see it go.
    static ReviewRuntime* instance = [] {
        // The initializer of a local static runs once even if several threads arrive together, so
        // there is one instance and one store.
        auto* r = new ReviewRuntime();
        g_runtime.store(r);
        return r;
    }();
    return *instance;
}

// Null until review_runtime has been called for the first time, so the caller must check before
// using it.
ReviewRuntime* review_runtime_if_created() { return g_runtime.load(); }

}  // namespace tallow
