/*
 * Runs the tallowmere-call program for end-to-end tests, either as one child process per call or
 * as one child that answers many. CallHome holds a temporary home and the child's environment;
 * spawn starts a child with its output going to files, and Running waits for it, reads its lines
 * and ends it. CallSession instead keeps pipes to a child started with --lines and trades one line
 * for another. Both ways end in parse_reply, which parts channel messages from the reply. run_sql
 * stands apart and runs statements on a database file directly.
 */
#include "e2e/call_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tme2e {

// Only PATH is taken over from the test's own environment; the child sees nothing that is not in
// env_. The data folder is named here but not created.
CallHome::CallHome() : home_(dir_.path() / "home"), data_(dir_.path() / "data") {
    fs::create_directories(home_);
    const char* path = std::getenv("PATH");
    env_["PATH"] = path ? path : "/usr/bin:/bin";
    env_["HOME"] = home_.string();
    env_["TALLOWMERE_TEST_HOME"] = home_.string();
    env_["TALLOWMERE_DATA_DIR"] = data_.string();
    env_["LANG"] = "C.UTF-8";
    env_["TALLOWMERE_PRICING_PRIMARY_BASE"] = tmtest::kClosedCatalogBase;
    env_["TALLOWMERE_PRICING_SECONDARY_BASE"] = tmtest::kClosedCatalogBase;
}

fs::path CallHome::write(const std::string& rel, const std::string& content) const {
    return dir_.write("home/" + rel, content);
}

CallHome::Spawned CallHome::spawn(const std::string& command, const std::string& json,
                                  const std::vector<std::string>& options) const {
    std::vector<std::string> args{TM_CALL_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(command);
    args.push_back(json);
    std::vector<char*> argv;
    // argv only points into args, so args must be complete before this loop; a later push_back
    // could move the strings and leave dead pointers.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_text = env_lines();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Calls may run from several threads at once (a stream and the calls made
    // while it runs): each gets files of its own.
    static std::atomic<int> counter{0};
    const int n = ++counter;
    Spawned s{-1, dir_.path() / ("out-" + std::to_string(n)), dir_.path() / ("err-" + std::to_string(n))};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    int rc = posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start tallowmere-call");
    return s;
}

CallReply CallHome::call(const std::string& command, const std::string& json,
                         const std::vector<std::string>& options) const {
    return start(command, json, options).finish();
}

CallHome::Running CallHome::start(const std::string& command, const std::string& json,
                                  const std::vector<std::string>& options) const {
    Spawned s = spawn(command, json, options);
    return Running(s.pid, std::move(s.out), std::move(s.err));
}

CallHome::Running::~Running() {
    // kill with a pid of 0 or below would signal more than one process, and a child already reaped
    // must not be signalled. finish then reaps the killed child so that no zombie stays.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        finish();
    }
}

bool CallHome::Running::ended() {
    if (status_) return true;
    int status = 0;
    // WNOHANG gives 0 while the child runs. Success reaps it, which works only once per child, so
    // the status is stored for later calls; death by a signal is stored as -1.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

std::vector<nlohmann::json> CallHome::Running::lines() const {
    const std::string text = tmtest::read_file(out_);
    std::vector<nlohmann::json> out;
    // Only text up to a newline counts, so a line the child is still writing is left for a later
    // look. A line that is not JSON becomes a discarded value, not an exception.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(nlohmann::json::parse(text.substr(start, nl - start), nullptr, false));
    return out;
}

bool CallHome::Running::wait_line(const std::function<bool(const nlohmann::json&)>& test,
                                  std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whether it had ended is taken before the lines: an ended call's
        // lines are all there.
        const bool over = ended();
        // The output is read from its start each round, so test can be handed the same line again.
        // Even a limit of zero allows one look.
        for (const auto& line : lines())
            if (test(line)) return true;
        if (over || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CallHome::Running::kill(int signal) {
    // Asking ended first matters: a reaped pid may already belong to another process.
    if (!ended()) ::kill(pid_, signal);
}

CallReply CallHome::Running::finish() {
    if (!status_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return parse_reply(*status_, tmtest::read_file(out_), tmtest::read_file(err_));
}

std::vector<std::string> CallHome::env_lines() const {
    std::vector<std::string> out;
    // An entry without a value is left out, so the child does not have that variable at all.
    for (const auto& [k, v] : env_)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

CallReply parse_reply(int exit_code, std::string stdout_text, std::string stderr_text) {
    CallReply r;
    r.exit_code = exit_code;
    r.stdout_text = std::move(stdout_text);
    r.stderr_text = std::move(stderr_text);
    // Output that is a single JSON text, even one spread over lines, is taken whole. With channel
    // messages it does not parse as one and is split: {"n":1} and then {"ok":true,"value":2} give
    // one channel entry and the value 2.
    auto parsed = nlohmann::json::parse(r.stdout_text, nullptr, false);
    if (parsed.is_discarded()) {
        // Channel lines first, one message each, then the reply line.
        size_t start = 0;
        while (start < r.stdout_text.size()) {
            const size_t nl = r.stdout_text.find('\n', start);
            const std::string line =
                r.stdout_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            start = nl == std::string::npos ? r.stdout_text.size() : nl + 1;
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains("ok") && value.size() <= 3 &&
                (value.contains("value") || value.contains("error"))) {
                parsed = std::move(value);
                break;
            }
            r.channel.push_back(std::move(value));
        }
    }
    if (parsed.is_object() && parsed.contains("ok")) {
        // Only the boolean true counts as ok. Indexing a missing key gives null here, so a good
        // reply without a value yields null.
        r.ok = parsed["ok"] == true;
        if (r.ok)
            r.value = parsed["value"];
        else if (parsed["error"].is_string())
            r.error = parsed["error"].get<std::string>();
    }
    return r;
}

CallSession::CallSession(const CallHome& home) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ended fails the write instead
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the children. A child that held the write
    // end of its own input would never see that input end. The dup2 copies on 0 and 1 do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args{TM_CALL_BINARY, "--lines"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = home.env_lines();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, home.home().c_str());
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's two ends are closed by now. Were out[1] still open here, reading from_ would
    // block instead of reporting that the child has gone.
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start tallowmere-call");
}

CallSession::~CallSession() {
    ::close(to_);
    ::close(from_);
    // The pipes are closed before this wait, because the child may be reading its input and only
    // sees the end of it once to_ is closed.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
    }
}

// The newline ends the request, so json must be a single line. Calls must take turns, as replies
// are matched to requests by order alone.
CallReply CallSession::call(const std::string& command, const std::string& json) {
    std::string line = command + " " + json + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("tallowmere-call went away");
        done += static_cast<size_t>(n);
    }
    for (;;) {
        // A read can bring half a reply or more than one; what follows the newline stays in
        // buffered_ for the next call.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string reply = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return parse_reply(0, std::move(reply), "");
        }
        char buf[65536];
        const ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("tallowmere-call ended early");
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string run_sql(const std::filesystem::path& db, const std::string& statements) {
    sqlite3* h = nullptr;
    // sqlite3_open usually hands back a handle even when it fails, so it is closed here too, after
    // the message has been copied out of it.
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
        std::string error = h ? sqlite3_errmsg(h) : "cannot open " + db.string();
        sqlite3_close(h);
        return error;
    }
    char* err = nullptr;
    std::string error;
    // Statements run in turn up to the first failure, and those before it stay done unless the
    // text opened a transaction. An empty result means success.
    if (sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err) != SQLITE_OK) error = err ? err : "failed";
    sqlite3_free(err);
    sqlite3_close(h);
    return error;
}

}  // namespace tme2e
