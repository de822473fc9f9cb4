#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHandover = 1 << 20;
constexpr size_t kMaxAnswer = 4096;

std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Waits for fd to be readable, at most ms milliseconds.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// What the peer sends until it stops writing, is silent for a second, or
// `limit` bytes have come.
std::string read_until_end(int fd, size_t limit) {
    std::string text;
    char buf[4096];
    while (text.size() < limit && wait_readable(fd, 1000)) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Sends the arguments and returns the running instance's answer (empty when
// it had nothing to say or could not be reached).
std::string hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return {};
    std::error_code ec;
    nlohmann::json msg = {{"cwd", fs::current_path(ec).string()}, {"args", args}};
    const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first instance may hold the lock and not listen yet: try for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            size_t off = 0;
            while (off < text.size()) {
                ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // The first instance answers and closes once it has taken the message.
            std::string answer = read_until_end(fd, kMaxAnswer);
            ::close(fd);
            return answer;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return {};
        ::usleep(50 * 1000);
    }
}

}  // namespace

Result<fs::path> runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return fs::path(xdg);
    fs::path dir = fs::temp_directory_path() / ("tallowmere-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string(), errno));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(dir.string(), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected(dir.string() + ": not a private folder of this user");
    return dir;
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const std::string& key,
                                                              const std::vector<std::string>& args,
                                                              Handover on_handover, std::string* answer) {
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    const fs::path lock_path = *dir / (key + ".lock");
    const fs::path socket_path = *dir / (key + ".sock");

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(errno_text(lock_path.string(), errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK) return std::unexpected(errno_text(lock_path.string(), err));
        std::string said = hand_over(socket_path, args);
        if (answer) *answer = std::move(said);
        return std::unique_ptr<InstanceGuard>();
    }

    std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
    guard->lock_fd_ = lock_fd;
    guard->socket_path_ = socket_path;
    guard->on_handover_ = std::move(on_handover);

    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return std::unexpected(socket_path.string() + ": path too long for a socket");
    ::unlink(socket_path.c_str());  // left by an instance that did not end cleanly; we hold the lock
    guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard->listen_fd_ < 0) return std::unexpected(errno_text("socket", errno));
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old_mask);
    if (bound != 0) return std::unexpected(errno_text(socket_path.string(), bind_err));
    if (::listen(guard->listen_fd_, 8) != 0) return std::unexpected(errno_text(socket_path.string(), errno));
    guard->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (guard->stop_fd_ < 0) return std::unexpected(errno_text("eventfd", errno));
    guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
    return guard;
}

void InstanceGuard::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string text = read_until_end(fd, kMaxHandover);
        // The running instance ignores what it is given; a message it cannot
        // read still counts as a later start.
        std::vector<std::string> args;
        std::string cwd;
        // Only two levels are ever sent; deeper values are dropped while parsing,
        // so no deep tree is built from what arrives on the socket.
        auto msg = nlohmann::json::parse(
            text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 2; }, false);
        if (msg.is_object()) {
            if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
            if (msg.contains("args") && msg["args"].is_array())
                for (const auto& a : msg["args"])
                    if (a.is_string()) args.push_back(a.get<std::string>());
        }
        const std::string reply = on_handover_ ? on_handover_(std::move(args), std::move(cwd)) : std::string();
        // The later start waits at most a second for this; it is never held longer.
        size_t off = 0;
        while (off < reply.size()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

InstanceGuard::~InstanceGuard() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

}  // namespace tallow
