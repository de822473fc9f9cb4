// A scripted stand-in for the review runtime service: a raw HTTP/1.1 server on
// 127.0.0.1 (a port of its own) that writes the test credential into the
// evidence folder, proves itself on the status route, records every other
// request exactly as it came (method, target, headers in order, body) and
// answers each route with the replies scripted for it, in order (the last one
// repeats). A reply is sent with a Content-Length, or chunked frame by frame
// with pauses; anything not scripted gets 404 with an empty body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "review_runtime/protocol.hpp"

namespace tmtest {

// Tests script replies from their own thread while one thread accepts connections and a further
// thread per connection reads requests and answers them. A request passes from serve(), which cuts
// it out of the byte stream, to answer(), which records it, picks its reply and sends it. The
// threads meet in the script, the record and the release flag, which one mutex guards. Sockets and
// threads are kept until the destructor, which stops them in a fixed order.
class ScriptRuntime {
public:
    // answer() looks at `raw` first, then at `frames`, and uses `body` when neither is set.
    struct Reply {
        int status = 200;
        std::string body;
        std::optional<std::string> content_type = "application/json";
        // Sent chunked, one frame each, `gap` before each, when not empty.
        std::vector<std::string> frames;
        // The pause also comes before the first frame: three frames with a gap of 100 ms take at
        // least 300 ms.
        std::chrono::milliseconds gap{0};
        // Frames from this index on wait for release() (at most two minutes),
        // so that a test decides when the stream goes on, whatever the speed.
        std::optional<size_t> hold_at;
        // Bytes sent as they are instead of any of the above.
        std::optional<std::string> raw;
    };
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool has_header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (lower(k) == lower(name)) return true;
            return false;
        }
        // Gives the first match, whatever the case of the name. An absent header and an empty one
        // both give an empty string; has_header() tells them apart.
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (lower(k) == lower(name)) return v;
            return {};
        }
    };

    static inline const std::string kCredential =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    explicit ScriptRuntime(const std::filesystem::path& evidence) {
        std::filesystem::create_directories(evidence);
        // The temporary stream is closed at the end of this statement, so the credential is on
        // file before the port listens.
        std::ofstream(evidence / "local-api.token", std::ios::binary | std::ios::trunc) << kCredential;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is left 0, so the kernel picks one and getsockname() reads it
        // back. The socket listens before the acceptor thread starts, so a client may connect as
        // soon as the constructor returns.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("script runtime: cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptRuntime() {
        {
            std::lock_guard lock(mu_);
            // Set under the lock so that a worker about to wait on a held frame can't miss the
            // notification that follows.
            stopping_ = true;
        }
        released_cv_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Once the acceptor has ended, nothing adds to workers_ or open_ any more, so the loops
        // below see the full lists.
        acceptor_.join();
        {
            std::lock_guard lock(mu_);
            // Wakes workers blocked in recv() or send(). The descriptors are closed after the
            // joins, as a number closed earlier could be reused while a worker still holds it.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        for (int fd : open_) ::close(fd);
    }
    ScriptRuntime(const ScriptRuntime&) = delete;
    ScriptRuntime& operator=(const ScriptRuntime&) = delete;

    uint16_t port() const { return port_; }

    // Lets held frames (Reply::hold_at) go.
    void release() {
        {
            std::lock_guard lock(mu_);
            // Stays set for good: a held frame reached later goes out without waiting.
            released_ = true;
        }
        released_cv_.notify_all();
    }

    // Scripts the next reply of "METHOD target" (the target with its query).
    ScriptRuntime& on(const std::string& method, const std::string& target, Reply reply) {
        std::lock_guard lock(mu_);
        // Replies queue up per route: 500 then 200 gives one 500 and then 200 for each later
        // request. A reply added after the last one was already served comes after one more repeat
        // of that one. A GET of the status route never gets here, as answer() handles it first.
        script_[method + " " + target].push_back(std::move(reply));
        return *this;
    }
    ScriptRuntime& on(const std::string& method, const std::string& target, int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return on(method, target, std::move(r));
    }

    // A copy, taken under the lock. A request is recorded before its reply is sent, so a client
    // that has its answer finds its request here; status requests are not recorded.
    std::vector<Request> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        // Goes through requests() without locking here, since the mutex is not recursive.
        for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Counts accepted connections, status checks included; two requests over one kept-alive
    // connection count as one.
    int connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            ++connections_;
            // The socket stays open after serve() returns; the destructor closes it.
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool send_all(int fd, std::string_view s) {
        while (!s.empty()) {
            // send() may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
            // turns a closed peer into an error instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        // Outlives each request: bytes read past the end of one are the start of the next.
        std::string buf;
        char chunk[65536];
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buf.append(chunk, static_cast<size_t>(n));
            }
            Request req;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4, query included.
            const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            size_t length = 0;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                // The head was cut before its blank line, so the last header has no line end of
                // its own.
                if (e == std::string::npos) e = head.size();
                const std::string line = head.substr(pos, e - pos);
                const size_t colon = line.find(':');
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers.emplace_back(line.substr(0, colon), value);
                if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(value);
                pos = e + 2;
            }
            // Part or all of the body may have arrived with the head. Without a Content-Length the
            // length is 0 and nothing is awaited.
            while (buf.size() < length) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buf.append(chunk, static_cast<size_t>(n));
            }
            req.body = buf.substr(0, length);
            buf.erase(0, length);
            if (!answer(fd, req)) return;
        }
    }

    bool answer(int fd, const Request& req) {
        if (req.method == "GET" && req.target == tallow::runtime_protocol::kStatusPath) {
            const auto proof = tallow::runtime_protocol::runtime_proof(kCredential, port_,
                                                                       req.header("X-Tallowmere-Challenge"));
            const std::string body = R"({"status":"READY"})";
            return send_all(fd, "HTTP/1.1 200 OK\r\nX-Tallowmere-Proof: " + proof.value_or("") +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        Reply reply;
        reply.status = 404;
        reply.content_type.reset();
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            auto it = script_.find(req.method + " " + req.target);
            if (it != script_.end() && !it->second.empty()) {
                // Copied under the lock and sent after it, so a slow or held reply doesn't block
                // other connections or the test.
                reply = it->second.front();
                if (it->second.size() > 1) it->second.pop_front();
            }
        }
        if (reply.raw) return send_all(fd, *reply.raw);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        if (reply.content_type) head += "Content-Type: " + *reply.content_type + "\r\n";
        if (reply.frames.empty()) {
            if (reply.status != 204) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            return send_all(fd, head + "\r\n" + reply.body);
        }
        if (!send_all(fd, head + "Transfer-Encoding: chunked\r\n\r\n")) return false;
        for (size_t i = 0; i < reply.frames.size(); ++i) {
            const std::string& frame = reply.frames[i];
            if (reply.hold_at && i == *reply.hold_at) {
                std::unique_lock lock(mu_);
                // Stopping ends the wait too, so the destructor need not sit out the two minutes.
                released_cv_.wait_for(lock, std::chrono::minutes(2), [this] { return released_ || stopping_; });
            }
            std::this_thread::sleep_for(reply.gap);
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes give "1a". An empty frame would read as the
            // end of the body, so frames must hold something.
            std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
            if (!send_all(fd, std::string(size) + frame + "\r\n")) return false;
        }
        return send_all(fd, "0\r\n\r\n");
    }

    bool released_ = false;
    std::condition_variable released_cv_;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Atomic because accept_loop() reads it without the lock.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::map<std::string, std::deque<Reply>> script_;
    std::vector<Request> requests_;
    int connections_ = 0;
};

}  // namespace tmtest
