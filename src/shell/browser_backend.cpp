#include "shell/browser_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/local_file.hpp"
#include "shell/log.hpp"

namespace tallow {

namespace {

std::string random_token() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header, or empty.
std::string cookie_value(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// Whether an Accept-Encoding header admits brotli ("br" listed, its q not 0).
bool accepts_brotli(std::string_view header) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const size_t semi = item.find(';');
        std::string_view name = trim(item.substr(0, semi));
        if (name.size() != 2 || (name[0] | 0x20) != 'b' || (name[1] | 0x20) != 'r') continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trim(item.substr(semi + 1));
        if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
        // q=0, q=0.0, q=0.000 refuse it; any other weight admits it.
        std::string_view q = param.substr(2);
        return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

// The header under which a request's Accept-Encoding is kept once taken
// from the HTTP library (see the pre-routing handler).
constexpr const char* kAcceptedEncodings = "Tallowmere-Accept-Encoding";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A new connection sends its whole request head within this time, or is
// closed: a head that trickles in must not keep anything waiting.
constexpr auto kHeadDeadline = 3s;
// A kept connection waits this long for its next request head.
constexpr auto kIdleDeadline = 5s;
// After a refusal whose body is left unread, the body is drained this long so
// that the answer is not lost to a reset.
constexpr auto kDrainDeadline = 1s;
constexpr size_t kDrainBytes = 1u << 20;
constexpr size_t kMaxHeadBytes = 64u << 10;
// Connections waiting for a head. Past this many, a newcomer takes the place
// of one that never carried the token (make_room): a flood of connections that
// send nothing or part of a head then only pushes out its own kind, and the
// page's connections (kept between its requests, or new ones whose head comes
// at once) are served.
constexpr size_t kMaxWaiting = 256;
// Threads that run requests whose head has arrived.
constexpr size_t kRequestThreads = 16;
// A request's body reads and its answer's writes give up after this long without progress.
constexpr int kIoTimeoutMs = 5000;
// An event stream whose reader falls this far behind is ended.
constexpr size_t kMaxEventBacklog = 16u << 20;
constexpr auto kEventKeepAlive = 15s;
constexpr auto kStopGrace = 5s;

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// A connection between requests: its socket and the bytes read from it that
// no request has taken yet.
struct Conn {
    enum class State { Head, Drain };
    int fd = -1;
    std::string in;
    size_t head_end = 0;  // just past the blank line ending the head in `in`, once found
    State state = State::Head;
    bool trusted = false;  // a request on it carried the token
    Clock::time_point deadline;
    size_t drained = 0;

    ~Conn() { close_fd(fd); }
    int release() { return std::exchange(fd, -1); }

    // Looks for the end of the head among the bytes held.
    bool head_complete() {
        const size_t at = in.find("\r\n\r\n");
        if (at == std::string::npos) return false;
        head_end = at + 4;
        return true;
    }
};

// One request's view of its connection for the HTTP library: the bytes held
// first, then the socket, the body counted against its limit.
class ConnStream final : public httplib::Stream {
public:
    explicit ConnStream(Conn& c) : c_(c), limit_(c.head_end + BrowserBackend::kMaxBodyBytes + (64u << 10)) {}

    bool close_after = false;   // answered without taking the whole body
    bool over_limit = false;    // the body went past the limit
    bool events = false;        // handed to the event streams
    bool authorised = false;    // the request carried the token
    std::string events_head;

    bool is_readable() const override { return !c_.in.empty() || wait_fd(c_.fd, POLLIN, kIoTimeoutMs); }
    bool is_writable() const override { return events || wait_fd(c_.fd, POLLOUT, kIoTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (read_ >= limit_) {
            over_limit = true;
            close_after = true;
            return -1;
        }
        size = std::min(size, limit_ - read_);
        if (!c_.in.empty()) {
            const size_t n = std::min(size, c_.in.size() - pos_);
            std::memcpy(ptr, c_.in.data() + pos_, n);
            pos_ += n;
            if (pos_ == c_.in.size()) {
                c_.in.clear();
                pos_ = 0;
            }
            read_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            const ssize_t n = ::recv(c_.fd, ptr, size, 0);
            if (n > 0) read_ += static_cast<size_t>(n);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_fd(c_.fd, POLLIN, kIoTimeoutMs)) return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        // Once the connection is an event stream, the library's own answer is dropped.
        if (events) return static_cast<ssize_t>(size);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(c_.fd, POLLOUT, kIoTimeoutMs)) continue;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return c_.fd; }

    // The bytes of a later request already read stay with the connection.
    void keep_rest() {
        if (pos_ > 0) c_.in.erase(0, pos_);
        pos_ = 0;
    }

private:
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) {
            ip = text;
            port = ntohs(a.sin_port);
        }
    }

    Conn& c_;
    size_t pos_ = 0;
    size_t read_ = 0;
    size_t limit_;
};

// The request being run on this thread, for the handlers that act on its connection.
thread_local ConnStream* current_request = nullptr;

// The declared body length when it is beyond what any command takes.
bool body_too_large(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty()) return false;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    return ec == std::errc::result_out_of_range || (ec == std::errc() && n > BrowserBackend::kMaxBodyBytes);
}

bool declares_body(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// The library parses and routes each request and writes its answer; the
// connections themselves are kept here.
class HttpServer final : public httplib::Server {
public:
    int listening_socket() const { return svr_sock_; }
    void close_listening_socket() { close_fd(svr_sock_.exchange(INVALID_SOCKET)); }
    // Runs one request whose head is held by the stream.
    bool run_request(httplib::Stream& strm, bool& closed) { return process_request(strm, false, closed, nullptr); }
};

struct EventStream {
    int fd = -1;
    std::string out;
    size_t sent = 0;
    bool writing = false;  // waiting for room in the socket
};

}  // namespace

struct BrowserBackend::Serving {
    HttpServer server;
    int epoll = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};

    // The waiting thread's own: connections waiting for a head or being drained.
    std::unordered_map<int, std::unique_ptr<Conn>> waiting;
    Clock::time_point next_keep_alive = Clock::now() + kEventKeepAlive;
    bool accepting = true;

    // Handed between threads.
    std::mutex mutex;
    std::condition_variable ready_cv;
    std::deque<std::unique_ptr<Conn>> ready;     // heads arrived, for the request threads
    std::deque<std::unique_ptr<Conn>> returned;  // back from the request threads
    std::unordered_map<int, EventStream> streams;
    std::vector<int> running;  // sockets of the requests being run
    std::condition_variable running_cv;

    std::thread waiter;
    std::vector<std::thread> request_threads;

    ~Serving() {
        close_fd(epoll);
        close_fd(wake);
    }

    void wake_up() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    bool start() {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        const int listening = server.listening_socket();
        if (epoll < 0 || wake < 0 || listening < 0) return false;
        ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
        // The library listens with a backlog of 5: a burst of connections (a
        // page's assets, many tabs) beyond it waits a second for a retry.
        ::listen(listening, SOMAXCONN);
        if (!watch(wake, EPOLLIN) || !watch(listening, EPOLLIN)) return false;
        waiter = std::thread([this] { wait_loop(); });
        for (size_t i = 0; i < kRequestThreads; ++i) request_threads.emplace_back([this] { request_loop(); });
        return true;
    }

    void stop() {
        {
            std::unique_lock lock(mutex);
            if (stopping.exchange(true)) return;
            // Requests under way get a moment to send their answers (the
            // answer to the call that ends the program among them); one still
            // waiting on its client then gives up at once.
            running_cv.wait_for(lock, kStopGrace, [&] { return running.empty(); });
            for (int fd : running) ::shutdown(fd, SHUT_RDWR);
        }
        ready_cv.notify_all();
        wake_up();
        for (auto& t : request_threads) t.join();
        if (waiter.joinable()) waiter.join();
        server.close_listening_socket();
        std::lock_guard lock(mutex);
        ready.clear();
        returned.clear();
    }

    bool watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(epoll, op, fd, &ev) == 0;
    }

    // ---- the waiting thread

    void wait_loop() {
        const int listening = server.listening_socket();
        std::vector<epoll_event> events(256);
        while (!stopping) {
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 250);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
                } else if (fd == listening) {
                    accept_all(listening);
                } else if (auto it = waiting.find(fd); it != waiting.end()) {
                    on_waiting(it);
                } else {
                    on_stream(fd, events[i].events);
                }
            }
            take_returned();
            flush_streams();
            sweep(listening);
        }
        // Stopping: every connection and event stream ends here.
        for (auto& [fd, conn] : waiting) ::shutdown(fd, SHUT_RDWR);
        waiting.clear();
        std::lock_guard lock(mutex);
        for (auto& [fd, stream] : streams) {
            ::shutdown(fd, SHUT_RDWR);
            close_fd(fd);
        }
        streams.clear();
    }

    // Takes a bounded number of new connections per round, so that the
    // heads of those already waiting are read between bursts of a flood and
    // make_room can tell a partial head from a connection not yet read.
    void accept_all(int listening) {
        for (int taken = 0; taken < 16; ++taken) {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: stop taking connections until the next sweep.
                    watch(listening, 0, EPOLL_CTL_MOD);
                    accepting = false;
                }
                return;
            }
            if (waiting.size() >= kMaxWaiting && !make_room()) {
                close_fd(fd);
                continue;
            }
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->deadline = Clock::now() + kHeadDeadline;
            if (!watch(fd, EPOLLIN | EPOLLRDHUP)) continue;
            // A client's head is usually there already: taken now, it cannot
            // be pushed out by the connections accepted after it.
            on_waiting(waiting.emplace(fd, std::move(conn)).first);
        }
    }

    void on_waiting(std::unordered_map<int, std::unique_ptr<Conn>>::iterator it) {
        Conn& conn = *it->second;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (conn.state == Conn::State::Drain) {
                    conn.drained += static_cast<size_t>(n);
                    if (conn.drained > kDrainBytes) break;
                    continue;
                }
                conn.in.append(buf, static_cast<size_t>(n));
                if (conn.head_complete()) {
                    to_request_threads(it);
                    return;
                }
                if (conn.in.size() > kMaxHeadBytes) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // closed by the peer, or failed
        }
        forget(it);
    }

    // Closes one waiting connection that never carried the token; false when
    // every one did. Those holding part of a head go first, oldest first: a
    // client sends its head right after connecting, while a flood's partial
    // heads never end, and a connection accepted in the same burst as many
    // others has not been read yet. One that has sent nothing is read before
    // it is closed: a head that came meanwhile is served instead.
    bool make_room() {
        auto pick = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            const Conn& c = *it->second;
            if (c.trusted) continue;
            if (pick == waiting.end()) {
                pick = it;
                continue;
            }
            const Conn& p = *pick->second;
            if (c.in.empty() != p.in.empty() ? !c.in.empty() : c.deadline < p.deadline) pick = it;
        }
        if (pick == waiting.end()) return false;
        if (pick->second->in.empty()) {
            const size_t before = waiting.size();
            on_waiting(pick);
            if (waiting.size() < before) return true;  // served, or closed by its peer
        }
        forget(pick);
        return true;
    }

    void forget(std::unordered_map<int, std::unique_ptr<Conn>>::iterator it) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        waiting.erase(it);
    }

    void to_request_threads(std::unordered_map<int, std::unique_ptr<Conn>>::iterator it) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        std::unique_ptr<Conn> conn = std::move(it->second);
        waiting.erase(it);
        {
            std::lock_guard lock(mutex);
            ready.push_back(std::move(conn));
        }
        ready_cv.notify_one();
    }

    // Connections back from a request: kept for the next head, or drained before closing.
    void take_returned() {
        std::deque<std::unique_ptr<Conn>> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& conn : back) {
            const int fd = conn->fd;
            if (conn->state == Conn::State::Head && conn->head_complete()) {
                {
                    std::lock_guard lock(mutex);
                    ready.push_back(std::move(conn));
                }
                ready_cv.notify_one();
                continue;
            }
            if (waiting.size() >= kMaxWaiting && !(conn->trusted && make_room())) continue;
            if (!watch(fd, EPOLLIN | EPOLLRDHUP)) continue;
            conn->deadline = Clock::now() + (conn->state == Conn::State::Drain ? kDrainDeadline : kIdleDeadline);
            auto [it, inserted] = waiting.emplace(fd, std::move(conn));
            on_waiting(it);  // bytes may have come while it was away
        }
    }

    void sweep(int listening) {
        const auto now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second->deadline <= now) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (!accepting && watch(listening, EPOLLIN, EPOLL_CTL_MOD)) accepting = true;
        if (now >= next_keep_alive) {
            next_keep_alive = now + kEventKeepAlive;
            std::lock_guard lock(mutex);
            for (auto& [fd, stream] : streams) stream.out += ": keep-alive\n\n";
        }
    }

    // ---- event streams

    void add_stream(std::unique_ptr<Conn> conn, std::string head) {
        const int fd = conn->release();
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                EventStream& s = streams[fd];
                s.fd = fd;
                s.out = std::move(head);
                if (watch(fd, EPOLLIN | EPOLLRDHUP)) {
                    wake_up();
                    return;
                }
                streams.erase(fd);
            }
        }
        close_fd(fd);
    }

    void end_stream(std::unordered_map<int, EventStream>::iterator it) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        close_fd(it->first);
        streams.erase(it);
    }

    void on_stream(int fd, uint32_t events) {
        std::lock_guard lock(mutex);
        auto it = streams.find(fd);
        if (it == streams.end()) return;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            // A reader sends nothing more; anything it does is its leaving.
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                end_stream(it);
                return;
            }
        }
    }

    void post(const std::string& json) {
        {
            std::lock_guard lock(mutex);
            for (auto& [fd, stream] : streams) {
                if (stream.out.size() - stream.sent > kMaxEventBacklog) continue;  // ended at the next flush
                stream.out += "data: ";
                stream.out += json;
                stream.out += "\n\n";
            }
        }
        wake_up();
    }

    void flush_streams() {
        std::lock_guard lock(mutex);
        for (auto it = streams.begin(); it != streams.end();) {
            EventStream& s = it->second;
            bool failed = s.out.size() - s.sent > kMaxEventBacklog;
            while (!failed && s.sent < s.out.size()) {
                const ssize_t n = ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    s.sent += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    failed = true;
                }
            }
            if (failed) {
                auto gone = it++;
                end_stream(gone);
                continue;
            }
            if (s.sent == s.out.size()) {
                s.out.clear();
                s.sent = 0;
            }
            const bool want_room = !s.out.empty();
            if (want_room != s.writing) {
                s.writing = want_room;
                watch(s.fd, EPOLLIN | EPOLLRDHUP | (want_room ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
            }
            ++it;
        }
    }

    // ---- the request threads

    void request_loop() {
        for (;;) {
            std::unique_ptr<Conn> conn;
            {
                std::unique_lock lock(mutex);
                ready_cv.wait(lock, [&] { return stopping || !ready.empty(); });
                if (stopping) return;
                conn = std::move(ready.front());
                ready.pop_front();
                running.push_back(conn->fd);
            }
            ConnStream strm(*conn);
            current_request = &strm;
            bool closed = false;
            const bool ok = server.run_request(strm, closed);
            current_request = nullptr;
            {
                std::lock_guard lock(mutex);
                std::erase(running, conn->fd);
            }
            running_cv.notify_all();
            strm.keep_rest();
            if (strm.authorised) conn->trusted = true;
            if (strm.events) {
                add_stream(std::move(conn), std::move(strm.events_head));
                continue;
            }
            if (stopping) continue;
            if (strm.close_after) {
                ::shutdown(conn->fd, SHUT_WR);
                conn->state = Conn::State::Drain;
                conn->in.clear();
            } else if (!ok || closed) {
                continue;
            }
            conn->head_end = 0;
            {
                std::lock_guard lock(mutex);
                returned.push_back(std::move(conn));
            }
            wake_up();
        }
    }
};

BrowserBackend::BrowserBackend(const AppContext& ctx, ShellApp& app) : ctx_(ctx), app_(app) {}

Result<std::unique_ptr<BrowserBackend>> BrowserBackend::start(const AppContext& ctx, ShellApp& app) {
    std::unique_ptr<BrowserBackend> b(new BrowserBackend(ctx, app));
    b->token_ = random_token();
    if (b->token_.empty()) return std::unexpected(std::string("no random bytes for the access token"));
    b->serving_ = std::make_unique<Serving>();
    auto& srv = b->serving_->server;
    srv.set_payload_max_length(kMaxBodyBytes);
    // The library's default socket options set SO_REUSEPORT in some of its
    // versions, which would let another program of this user bind the same
    // loopback port and be handed some of the page's connections (and its
    // token): the options are ours. Address reuse alone still lets a restart
    // take a port whose old connections linger.
    srv.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    b->port_ = srv.bind_to_any_port("127.0.0.1");
    if (b->port_ <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
    b->cookie_name_ = "tallowmere_token_" + std::to_string(b->port_);
    BrowserBackend* self = b.get();

    // The HTTP library brotlis every text response at its highest quality,
    // on each request, when the client accepts it (over a minute for a
    // 22 MB reply). Encodings are decided here instead: the library never
    // sees the header, the handlers read it under a name of ours. (The
    // request is the server's own, not a constant.)
    const auto take_encodings = [](const httplib::Request& req) {
        auto& mutable_req = const_cast<httplib::Request&>(req);
        const std::string accepted = req.get_header_value("Accept-Encoding");
        mutable_req.headers.erase("Accept-Encoding");
        mutable_req.headers.erase(kAcceptedEncodings);
        if (!accepted.empty()) mutable_req.headers.emplace(kAcceptedEncodings, accepted);
    };
    // Refuses a request before its body is read: a refused body is never taken.
    const auto refuse = [](const httplib::Request& req, httplib::Response& res, int status, const char* text) {
        res.status = status;
        res.set_content(text, "text/plain");
        if (declares_body(req)) {
            res.set_header("Connection", "close");
            if (current_request) current_request->close_after = true;
        }
    };
    const auto check = [self, refuse](const httplib::Request& req, httplib::Response& res, bool* from_query) {
        // One Host only: with two, a check of the first would let the second through.
        if (req.get_header_value_count("Host") != 1 ||
            !self->authorised(req.get_header_value("Host"), req.get_header_value("Origin"),
                              req.get_param_value("token"), req.get_header_value("Cookie"), from_query)) {
            log_debug("browser backend refused " + req.method + " " + req.path);
            refuse(req, res, 403, "Forbidden");
            return false;
        }
        if (current_request) current_request->authorised = true;
        if (body_too_large(req)) {
            refuse(req, res, 413, "Payload Too Large");
            return false;
        }
        return true;
    };
    // A client that waits for leave to send its body gets the same answers first.
    srv.set_expect_100_continue_handler([check, take_encodings](const httplib::Request& req, httplib::Response& res) {
        take_encodings(req);
        bool from_query = false;
        return check(req, res, &from_query) ? 100 : res.status;
    });
    // A body cut off at the limit as it is read (one sent without its length) is too large as well.
    srv.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!current_request || !current_request->over_limit) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 413;
        res.set_content("Payload Too Large", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }));

    srv.set_pre_routing_handler([self, check, take_encodings](const httplib::Request& req, httplib::Response& res) {
        take_encodings(req);
        bool from_query = false;
        if (!check(req, res, &from_query)) return httplib::Server::HandlerResponse::Handled;
        if (from_query) {
            res.set_header("Set-Cookie", self->cookie_name_ + "=" + self->token_ +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            if (req.method == "GET") {
                // The token leaves the address bar; the cookie carries it on.
                res.status = 303;
                res.set_header("Location", req.path.empty() ? "/" : req.path);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    srv.Post(R"(/ipc/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        std::string command = req.matches[1];
        // Commands are dispatched on the main loop, one at a time, as in the window.
        post_to_main([self, command, body = req.body, promise]() mutable {
            dispatch_ipc(self->app_, std::move(command), std::move(body),
                         // The authenticated page plays the window "main" on the app origin.
                         CallingWindow{std::string(kMainWindowLabel), std::string(kAppOrigin) + "/"},
                         [promise](Reply r) { promise->set_value(std::move(r)); }, true);
        });
        while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (self->serving_->stopping) {
                res.status = 503;
                return;
            }
        }
        Reply reply = answer.get();
        res.status = reply_status(reply);
        // Replies on loopback go uncompressed: compressing costs more than it
        // saves.
        if (reply.ok && reply.writer) {
            // Sent as it is written (chunked), so that the page has its
            // first rows before the whole reply is made.
            auto shared = std::make_shared<Reply>(std::move(reply));
            res.set_chunked_content_provider("application/json", [shared](size_t, httplib::DataSink& sink) {
                bool open = true;
                // A page gone away leaves the rest unsent (the writer still
                // runs to its end: it cannot stop in the middle).
                write_reply_value(*shared, [&](std::string_view piece) {
                    if (open && !piece.empty()) open = sink.write(piece.data(), piece.size());
                });
                if (open) sink.done();
                shared->writer.reset();
                return open;
            });
            return;
        }
        // The text is handed over, not copied (set_content copies).
        res.body = reply_body(std::move(reply));
        res.set_header("Content-Type", "application/json");
    });

    // The browser's window is the browser's own: window operations do nothing,
    // and zoom is refused, so that the page zooms its own body instead.
    srv.Post(R"(/__window/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "set_zoom") {
            res.status = 501;
            res.set_content("\"The browser zooms its own page\"", "application/json");
            return;
        }
        res.set_content("null", "application/json");
    });

    srv.Get(std::string(kLocalFileRoute), [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Security-Policy", std::string(kLocalFileCsp));
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        std::expected<LocalFile, LocalFileRefusal> file = std::unexpected(LocalFileRefusal::notFound);
        if (req.has_param("path")) file = serve_local_file(req.get_param_value("path"));
        if (!file) {
            const LocalFileRefused refused = local_file_refused(file.error());
            res.status = refused.status;
            res.set_content(refused.body, "text/plain");
            return;
        }
        auto open = std::make_shared<LocalFile>(std::move(*file));
        res.set_content_provider(open->size, open->content_type,
                                 [open](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string chunk;
                                     read_local_file_chunk(*open, offset, length, chunk);
                                     // A file cut short since it was opened ends the answer.
                                     return !chunk.empty() && sink.write(chunk.data(), chunk.size());
                                 });
    });

    // The stream is written by the waiting thread from here on: it holds no request thread.
    srv.Get(R"(/events)", [](const httplib::Request&, httplib::Response& res) {
        if (!current_request) {
            res.status = 500;
            return;
        }
        current_request->events = true;
        current_request->events_head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n: connected\n\n";
    });

    srv.Get(R"(.*)", [self](const httplib::Request& req, httplib::Response& res) {
        const PackedAsset* asset = find_page_asset(self->ctx_, req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "no-store");
        const std::string type = asset_content_type(*asset);
        // Static assets go out as the build compressed them, when the browser
        // takes brotli; the page is made per request (its nonce) and goes plain.
        if (type != "text/html") {
            res.set_header("Vary", "Accept-Encoding");
            if (accepts_brotli(req.get_header_value(kAcceptedEncodings))) {
                res.set_header("Content-Encoding", "br");
                res.set_content(reinterpret_cast<const char*>(packed_asset_blob()) + asset->offset, asset->packed_size,
                                type);
                return;
            }
        }
        PageResponse page = page_response(self->ctx_, *asset, {"'self'", bridge_script(BridgeMode::Browser)});
        if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
        res.set_content(std::move(page.body), page.content_type);
    });

    if (!b->serving_->start()) return std::unexpected(std::string("cannot serve on 127.0.0.1"));
    return b;
}

bool BrowserBackend::authorised(const std::string& host, const std::string& origin, const std::string& query_token,
                                const std::string& cookies, bool* token_from_query) const {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    if (host != authority) return false;
    if (!origin.empty() && origin != "http://" + authority) return false;
    if (same_secret(query_token, token_)) {
        *token_from_query = true;
        return true;
    }
    return same_secret(cookie_value(cookies, cookie_name_), token_);
}

std::string BrowserBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void BrowserBackend::post_message(std::string json) { serving_->post(json); }

void BrowserBackend::stop() { serving_->stop(); }

BrowserBackend::~BrowserBackend() {
    if (serving_) stop();
}

}  // namespace tallow
