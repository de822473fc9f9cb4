// The review runtime service as the desktop runs it, for tests: the real
// executable started with a piped standard input, and a client that sends
// the desktop's headers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "review_runtime/probe.hpp"
#include "support/fake_runtime.hpp"
#include "support/secret_service.hpp"
#include "support/test_support.hpp"

namespace tallow {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service started as the desktop starts it, standard input a pipe.
class RuntimeProcess {
public:
    // `extra`: more "NAME=value" lines of its environment (the session bus of
    // a test's own keyring, a test's setting).
    RuntimeProcess(const fs::path& data, int port, const std::vector<std::string>& extra = {}) : port_(port) {
        spawn(data, extra);
    }
    // Started on a port free a moment ago and waited for until it proves
    // itself ready. A parallel test can take that port before the runtime
    // binds it (any client's connection may be given it); the runtime then
    // ends at once, and it is started again on another port.
    struct AnyFreePort {};
    RuntimeProcess(const fs::path& data, AnyFreePort, const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = tmtest::free_loopback_port();
            spawn(data, extra);
            if (wait_until_ready(data / "evidence") || !status_) return;
            close_stdin();
            status_.reset();
        }
    }
    int port() const { return port_; }
    ~RuntimeProcess() {
        close_stdin();
        if (!status_ && !exit_within(5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The exit code once the process has ended within `limit` (asked at
    // least once, so a zero limit says whether it has ended already).
    std::optional<int> exit_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (std::chrono::steady_clock::now() >= end) break;
            else std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    void spawn(const fs::path& data, const std::vector<std::string>& extra) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env = {"TALLOWMERE_STOP_ON_STDIN_EOF=1", "TALLOWMERE_DATA_DIR=" + data.string(),
                                        "TALLOWMERE_API_PORT=" + std::to_string(port_)};
        env.insert(env.end(), extra.begin(), extra.end());
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(TM_REVIEW_RUNTIME_BINARY), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, TM_REVIEW_RUNTIME_BINARY, &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        stdin_ = fds[1];
    }
    // Whether it proved itself ready before it ended or a generous deadline
    // passed (a sanitizer build under load starts slowly).
    bool wait_until_ready(const fs::path& evidence) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!exit_within(0ms) && std::chrono::steady_clock::now() < deadline) {
            if (probe_runtime(evidence, static_cast<uint16_t>(port_)).kind == ProbeOutcome::Kind::Verified)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_ = -1;
    std::optional<int> status_;
};

// Probes until the runtime proves itself ready. A runtime that listens but is
// slow to answer (a sanitizer build under load) is asked again; the deadline
// is generous because a ready runtime ends the wait at once.
inline ProbeOutcome probe_until_ready(const fs::path& evidence, int port) {
    ProbeOutcome o;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    do {
        o = probe_runtime(evidence, static_cast<uint16_t>(port));
        if (o.kind == ProbeOutcome::Kind::Verified) return o;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return o;
}

// A client of a ready runtime with the desktop's Host, Origin and bearer.
class Api {
public:
    Api(const fs::path& data, int port) : client_("127.0.0.1", port) {
        EXPECT_EQ(probe_until_ready(data / "evidence", port).kind, ProbeOutcome::Kind::Verified);
        headers_ = {{"Host", "127.0.0.1:" + std::to_string(port)},
                    {"Origin", "tallowmere://localhost"},
                    {"Authorization", "Bearer " + tmtest::read_file(data / "evidence/local-api.token")}};
        client_.set_read_timeout(60, 0);
        client_.set_url_encode(false);  // paths go as written, like the desktop's
    }
    httplib::Result get(const std::string& path) { return client_.Get(path, headers_); }
    httplib::Result post(const std::string& path, const std::string& body,
                         const char* type = "application/json") {
        return client_.Post(path, headers_, body, type);
    }
    httplib::Result put(const std::string& path, const std::string& body) {
        return client_.Put(path, headers_, body, "application/json");
    }
    // A streamed POST whose lines go to `on_line` as they arrive; a false
    // from it drops the connection.
    httplib::Result stream(const std::string& path, const std::string& body,
                           const std::function<bool(const std::string&)>& on_line, std::string* type = nullptr) {
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.headers = headers_;
        req.headers.emplace("Content-Type", "application/json");
        req.body = body;
        std::string pending;
        req.response_handler = [type](const httplib::Response& r) {
            if (type) *type = r.get_header_value("Content-Type");
            return true;
        };
        req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
            pending.append(data, n);
            for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (!on_line(line)) return false;
            }
            return true;
        };
        return client_.send(req);
    }

private:
    httplib::Client client_;
    httplib::Headers headers_;
};

// The environment lines that hand a runtime the test's own keyring.
inline std::vector<std::string> keyring_env(const tmtest::SecretService& keyring) {
    return {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address()};
}

// A running runtime of a fresh data folder with its client, its model key
// kept in a keyring of the test's own.
struct RuntimeFixture {
    tmtest::SecretService keyring;
    tmtest::TempDir dir;
    fs::path data = dir.path() / "data";
    RuntimeProcess process{data, RuntimeProcess::AnyFreePort{}, keyring_env(keyring)};
    int port = process.port();
    Api api{data, port};
};

}  // namespace tallow
