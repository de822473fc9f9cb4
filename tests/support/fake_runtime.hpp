// A stand-in for the review runtime service in tests: an HTTP server on
// 127.0.0.1 that writes a credential into the evidence folder and answers the
// status route with a proof (right, upper-case or missing), a status and a
// body chosen by the test. It can wait to listen until a marker file appears,
// so that a script launched as the runtime "opens" the port when it runs.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "review_runtime/protocol.hpp"

namespace tmtest {

// The address of `port` on 127.0.0.1 (0: any port the kernel gives).
inline sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A loopback port bound (not listening) for as long as this lives: a connect
// to it is refused, as to a free port, yet no other test's server can take it
// in the meantime. Tests that wait a long time on "nothing answers" need this;
// a port that was merely free a moment ago can be taken by a parallel test.
class HeldLoopbackPort {
public:
    HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback_address(0);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Holds `port` again once what used it has let it go. A port whose last
    // connections still linger (TIME_WAIT) cannot be bound plainly: it is then
    // bound with SO_REUSEADDR, which still keeps the kernel from handing it to
    // a server that asks for any free port.
    explicit HeldLoopbackPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
        sockaddr_in a = loopback_address(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~HeldLoopbackPort() { ::close(fd_); }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A loopback port that was free a moment ago (nothing listens on it). It is
// drawn at random from outside the range the kernel hands out to client
// connections and to servers that ask for any port: a port from inside that
// range can be given to a parallel test's connection before the caller's
// server binds it, which then fails to start.
inline int free_loopback_port() {
    int low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
    int from = std::max(1024, low - 16384), to = low - 1;
    if (to - from < 1000) from = high + 1, to = 65535;
    static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int tries = 0; to - from >= 1000 && tries < 200; ++tries) {
        const int port = std::uniform_int_distribution<int>(from, to)(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback_address(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    // No such range on this machine: any port the kernel gives.
    return HeldLoopbackPort().port();
}

inline constexpr const char* kTestCredential = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline void write_credential(const std::filesystem::path& evidence, const std::string& text = kTestCredential) {
    std::filesystem::create_directories(evidence);
    std::ofstream(evidence / "local-api.token", std::ios::binary | std::ios::trunc) << text;
}

class FakeRuntime {
public:
    enum class Proof { Right, UpperCase, Missing };
    FakeRuntime(std::filesystem::path evidence, int port) : evidence_(std::move(evidence)), port_(port) {
        server_.Get(std::string(tallow::runtime_protocol::kStatusPath),
                    [this](const httplib::Request& req, httplib::Response& res) {
                        const std::string challenge = req.get_header_value("X-Tallowmere-Challenge");
                        {
                            std::lock_guard lock(mutex_);
                            challenges_.push_back(challenge);
                            origins_.push_back(req.get_header_value("Origin"));
                        }
                        auto proof = tallow::runtime_protocol::runtime_proof(kTestCredential,
                                                                             static_cast<uint16_t>(port_), challenge);
                        if (proof && proof_ == Proof::UpperCase)
                            for (char& c : *proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        if (proof && proof_ != Proof::Missing) res.set_header("X-Tallowmere-Proof", *proof);
                        res.status = status_;
                        res.set_content(body_, "application/json");
                    });
    }
    ~FakeRuntime() { stop(); }

    FakeRuntime& proof(Proof p) { proof_ = p; return *this; }
    FakeRuntime& status(int s) { status_ = s; return *this; }
    FakeRuntime& body(std::string b) { body_ = std::move(b); return *this; }
    // Each connection carries one exchange, then the server closes it.
    FakeRuntime& one_exchange_per_connection() { server_.set_keep_alive_max_count(1); return *this; }

    // Writes the credential and listens now.
    void start() {
        write_credential(evidence_);
        if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("fake runtime: port taken");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Listens once `marker` exists (written by the script run as the runtime).
    void start_when(std::filesystem::path marker) {
        waiter_ = std::thread([this, marker] {
            while (!stopping_ && !std::filesystem::exists(marker))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!stopping_) start();
        });
    }
    void stop() {
        stopping_ = true;
        if (waiter_.joinable()) waiter_.join();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> challenges() {
        std::lock_guard lock(mutex_);
        return challenges_;
    }
    std::vector<std::string> origins() {
        std::lock_guard lock(mutex_);
        return origins_;
    }

private:
    std::filesystem::path evidence_;
    int port_;
    httplib::Server server_;
    std::thread thread_, waiter_;
    std::atomic<bool> stopping_{false};
    Proof proof_ = Proof::Right;
    int status_ = 200;
    std::string body_ = R"({"status":"READY"})";
    std::mutex mutex_;
    std::vector<std::string> challenges_, origins_;
};

}  // namespace tmtest
