#include "head_gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tallow::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A new connection sends its whole request head within this time.
constexpr auto kFirstHead = 5s;
// Between requests, a connection waits this long for its next head (the
// desktop's one connection idles while the user reads).
constexpr auto kBetweenRequests = 3600s;
constexpr size_t kMaxHead = 64u << 10;
// Connections waiting for a head, at the most.
constexpr size_t kMaxWaiting = 512;
// Requests running at once: each review stream holds one for its whole run.
constexpr size_t kRequestThreads = 64;
// A body read or an answer's write gives up after this long without progress.
constexpr int kIoWaitMs = 5000;

struct Conn {
    int fd = -1;
    uint64_t serial = 0;      // order of acceptance: the oldest is pushed out first
    bool trusted = false;     // a request on it carried the credential
    Clock::time_point deadline;
    std::string head;         // the request head taken off the socket, for the request thread
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
};

bool ready_for(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, kIoWaitMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// What the library reads of one request: its head as the gate took it off
// the socket, then the socket itself for the body. Nothing past the head is
// read ahead, so the next request on the connection stays in the socket.
class RequestStream final : public httplib::Stream {
public:
    explicit RequestStream(Conn& c) : c_(c) {}

    bool is_readable() const override { return at_ < c_.head.size() || ready_for(c_.fd, POLLIN); }
    bool is_writable() const override { return ready_for(c_.fd, POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (at_ < c_.head.size()) {
            const size_t n = std::min(size, c_.head.size() - at_);
            std::memcpy(ptr, c_.head.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            const ssize_t n = ::recv(c_.fd, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && ready_for(c_.fd, POLLIN)) continue;
            return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(c_.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ready_for(c_.fd, POLLOUT)) continue;
            else return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(::getsockname, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    void name_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text))
            return;
        ip = text;
        port = ntohs(a.sin_port);
    }

    Conn& c_;
    size_t at_ = 0;
};

thread_local Conn* current_conn = nullptr;
// The count of requests under way that an ending process waits for, while
// this thread's request is one of them.
thread_local std::atomic<int>* current_answering = nullptr;

}  // namespace

struct HeadGate::State {
    GatedServer& server;
    int epoll = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> answering{0};
    uint64_t accepted = 0;
    bool accepting = true;
    std::vector<char> peek = std::vector<char>(kMaxHead);

    // The gate thread's own.
    std::unordered_map<int, std::unique_ptr<Conn>> waiting;

    std::mutex mutex;
    std::condition_variable ready_cv;
    std::deque<std::unique_ptr<Conn>> ready;     // head taken, for the request threads
    std::deque<std::unique_ptr<Conn>> returned;  // answered and kept, back to the gate
    std::vector<std::thread> threads;

    explicit State(GatedServer& s) : server(s) {}
    ~State() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }

    void wake_up() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    bool interest(int fd, uint32_t events, int op) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(epoll, op, fd, &ev) == 0;
    }

    // Edge-triggered: the head is only looked at (MSG_PEEK) until it is
    // whole, so a level-triggered wait would wake at once again.
    static constexpr uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

    void loop() {
        const int listening = server.listening_socket();
        epoll_event events[64];
        while (!stopping) {
            const int n = ::epoll_wait(epoll, events, 64, 250);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
                } else if (fd == listening) {
                    accept_all(listening);
                } else if (auto it = waiting.find(fd); it != waiting.end()) {
                    look(it);
                }
            }
            take_returned();
            sweep(listening);
        }
        waiting.clear();
    }

    // A bounded number of new connections per round, so that a flood's burst
    // cannot push out a connection whose head came before it was looked at.
    void accept_all(int listening) {
        for (int taken = 0; taken < 16; ++taken) {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: taken again at the next sweep.
                    interest(listening, 0, EPOLL_CTL_MOD);
                    accepting = false;
                }
                return;
            }
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->serial = ++accepted;
            conn->deadline = Clock::now() + kFirstHead;
            admit(std::move(conn));
        }
    }

    // Into the waiting set (room made when it is full), then looked at at once:
    // its head may be there already.
    void admit(std::unique_ptr<Conn> conn) {
        if (waiting.size() >= kMaxWaiting && !push_out_oldest_untrusted()) return;
        if (!interest(conn->fd, kConnEvents, EPOLL_CTL_ADD)) return;
        look(waiting.emplace(conn->fd, std::move(conn)).first);
    }

    // The oldest connection that never carried the credential is looked at
    // once more (its head may have come since) and closed if it still waits.
    bool push_out_oldest_untrusted() {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (!it->second->trusted && (oldest == waiting.end() || it->second->serial < oldest->second->serial))
                oldest = it;
        if (oldest == waiting.end()) return false;
        const size_t before = waiting.size();
        look(oldest);
        if (waiting.size() < before) return true;  // handed on, or gone
        drop(oldest);
        return true;
    }

    void drop(std::unordered_map<int, std::unique_ptr<Conn>>::iterator it) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        waiting.erase(it);
    }

    // Hands the connection on once its whole head has come; closes it when
    // its peer has gone or its head is too long.
    void look(std::unordered_map<int, std::unique_ptr<Conn>>::iterator it) {
        Conn& conn = *it->second;
        ssize_t n;
        do n = ::recv(conn.fd, peek.data(), peek.size(), MSG_PEEK);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(it);
        const std::string_view seen(peek.data(), static_cast<size_t>(n));
        const size_t end = seen.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (seen.size() >= kMaxHead) drop(it);
            return;
        }
        conn.head.resize(end + 4);
        size_t got = 0;
        while (got < conn.head.size()) {
            const ssize_t r = ::recv(conn.fd, conn.head.data() + got, conn.head.size() - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return drop(it);
            got += static_cast<size_t>(r);
        }
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
        std::unique_ptr<Conn> taken = std::move(it->second);
        waiting.erase(it);
        {
            std::lock_guard lock(mutex);
            ready.push_back(std::move(taken));
        }
        ready_cv.notify_one();
    }

    void take_returned() {
        std::deque<std::unique_ptr<Conn>> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (auto& conn : back) {
            conn->deadline = Clock::now() + kBetweenRequests;
            admit(std::move(conn));
        }
    }

    void sweep(int listening) {
        const auto now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            auto next = std::next(it);
            if (it->second->deadline <= now) drop(it);
            it = next;
        }
        if (!accepting && interest(listening, EPOLLIN, EPOLL_CTL_MOD)) accepting = true;
    }

    void request_loop() {
        for (;;) {
            std::unique_ptr<Conn> conn;
            {
                std::unique_lock lock(mutex);
                ready_cv.wait(lock, [&] { return stopping || !ready.empty(); });
                if (stopping) return;
                conn = std::move(ready.front());
                ready.pop_front();
            }
            RequestStream strm(*conn);
            current_conn = conn.get();
            answering.fetch_add(1);
            current_answering = &answering;
            bool closed = false;
            const bool ok = server.process_request(strm, false, closed, nullptr);
            if (current_answering) current_answering->fetch_sub(1);
            current_answering = nullptr;
            current_conn = nullptr;
            if (!ok || closed || stopping) continue;
            conn->head.clear();
            {
                std::lock_guard lock(mutex);
                returned.push_back(std::move(conn));
            }
            wake_up();
        }
    }
};

HeadGate::HeadGate(GatedServer& server) : state_(std::make_unique<State>(server)) {}

HeadGate::~HeadGate() {
    stop();
    state_->ready_cv.notify_all();
    for (auto& t : state_->threads) t.join();
}

bool HeadGate::serve() {
    State& s = *state_;
    s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int listening = s.server.listening_socket();
    if (s.epoll < 0 || s.wake < 0 || listening < 0) return false;
    ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
    // The library listens with a backlog of 5; a burst waits in the kernel instead.
    ::listen(listening, SOMAXCONN);
    if (!s.interest(s.wake, EPOLLIN, EPOLL_CTL_ADD) || !s.interest(listening, EPOLLIN, EPOLL_CTL_ADD)) return false;
    for (size_t i = 0; i < kRequestThreads; ++i) s.threads.emplace_back([&s] { s.request_loop(); });
    s.loop();
    return true;
}

void HeadGate::stop() {
    State& s = *state_;
    if (s.stopping.exchange(true)) return;
    const int listening = s.server.listening_socket();
    if (listening >= 0) ::shutdown(listening, SHUT_RDWR);
    s.ready_cv.notify_all();
    if (s.wake >= 0) s.wake_up();
}

void HeadGate::wait_for_answers(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (state_->answering.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(2ms);
}

void HeadGate::trust_current_connection() {
    if (current_conn) current_conn->trusted = true;
}

void HeadGate::current_request_runs_long() {
    if (current_answering) current_answering->fetch_sub(1);
    current_answering = nullptr;
}

}  // namespace tallow::runtime
