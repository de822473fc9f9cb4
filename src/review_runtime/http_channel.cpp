/*
 * Opens a non-blocking TCP socket to the loopback address and runs HTTP/1.1 exchanges over it one
 * after another. An exchange goes send_request, read_head, then either read_body for the whole
 * body or start_body with next_frame until it yields none. Received bytes gather in buf_, and each
 * reader takes from its front just what belongs to it, so a body left half read would be parsed as
 * the next head. A failed send or read closes the socket, since the place in the stream is lost,
 * while reusable_ lets the current body finish but bars another request.
 */
#include "review_runtime/http_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>


namespace tallow {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

// Rounds down, so less than 1 ms left counts as 0 and poll returns at once. The cap of 1 << 30 ms
// (about 12 days) keeps the value inside int; a negative one would make poll wait without limit.
int millis_left(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Recomputes the time left on each turn, so repeated signals cannot stretch the wait. After the
// deadline poll still looks once, and a descriptor that is ready now gives true.
bool wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, millis_left(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        return true;  // ready, or an error/hang-up the next call reports
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The socket stays non-blocking for its whole life: the deadlines in send_request and fill rely on
// EAGAIN instead of a blocked call.
std::expected<UniqueFd, ConnectError> connect_loopback(uint16_t port, Deadline deadline) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(ConnectError::Other);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno == ECONNREFUSED) return std::unexpected(ConnectError::Refused);
        if (errno != EINPROGRESS) return std::unexpected(ConnectError::Other);
        if (!wait_for(fd.get(), POLLOUT, deadline)) return std::unexpected(ConnectError::Other);
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means that the attempt has ended, well or badly; SO_ERROR holds the
        // outcome, so a late refusal is still told apart as Refused.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(ConnectError::Other);
        if (err == ECONNREFUSED) return std::unexpected(ConnectError::Refused);
        if (err != 0) return std::unexpected(ConnectError::Other);
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The view points into headers, so it is valid only while this head lives unchanged.
std::optional<std::string_view> HttpReplyHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool HttpChannel::send_request(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                               Deadline deadline) {
    if (fd_.get() < 0 || !reusable_) return false;
    std::string out;
    out.reserve(256 + body.size());
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    // A POST or PUT without content still says so: HTTP/1.1 servers may
    // refuse such a request without a length (the runtime service does).
    if (!body.empty() || method == "POST" || method == "PUT")
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n");
    out.append(body);
    std::string_view rest = out;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end
        // the process. A send may take only part of the data, so rest keeps what is still to go.
        const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_.get(), POLLOUT, deadline)) continue;
        // Part of the request may already be out, and another one sent after it would be read as
        // its continuation.
        close();
        return false;
    }
    return true;
}

// Tries recv before looking at the clock, so bytes that have already arrived are taken even after
// the deadline. One call adds at most 16 KiB, so callers loop until they have enough.
bool HttpChannel::fill(Deadline deadline) {
    peer_closed_ = false;
    if (fd_.get() < 0) return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            peer_closed_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && millis_left(deadline) > 0 &&
            wait_for(fd_.get(), POLLIN, deadline))
            continue;
        return false;  // an error, or the deadline passed
    }
}

// Takes the line and its CRLF out of buf_ and returns it without the CRLF. Closing the channel on
// failure is left to the caller.
std::optional<std::string> HttpChannel::read_line(Deadline deadline, size_t max) {
    for (;;) {
        const size_t nl = buf_.find("\r\n");
        if (nl != std::string::npos) {
            if (nl > max) return std::nullopt;
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            return line;
        }
        if (buf_.size() > max || !fill(deadline)) return std::nullopt;
    }
}

std::optional<HttpReplyHead> HttpChannel::read_head(Deadline deadline) {
    auto fail = [this]() -> std::optional<HttpReplyHead> {
        close();
        return std::nullopt;
    };
    if (fd_.get() < 0 || !reusable_) return fail();
    for (;;) {
        const size_t end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) break;
        if (buf_.size() > kMaxHead || !fill(deadline)) return fail();
    }
    HttpReplyHead head;
    auto status_line = read_line(deadline, kMaxHead);
    if (!status_line) return fail();
    // In "HTTP/1.1 200 OK" index 7 is the minor version, 9 to 11 the status and 12 the space
    // before the reason; a line of exactly 12 characters has no reason and is accepted.
    std::string_view sl = *status_line;
    // "HTTP/1.x NNN reason"
    if (sl.size() < 12 || !sl.starts_with("HTTP/1.") || sl[8] != ' ' || (sl.size() > 12 && sl[12] != ' '))
        return fail();
    const std::string_view code = sl.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return fail();
    std::from_chars(code.data(), code.data() + 3, head.status);
    const bool http10 = sl[7] == '0';
    for (;;) {
        auto line = read_line(deadline, kMaxHead);
        if (!line) return fail();
        if (line->empty()) break;
        const size_t colon = line->find(':');
        if (colon == std::string::npos || colon == 0) return fail();
        const std::string_view l = *line;
        head.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim_ows(l.substr(colon + 1))));
    }
    // Bars later exchanges only: the body readers do not look at reusable_, so this reply can
    // still be read to its end. Nothing sets the flag back to true.
    if (http10) reusable_ = false;
    if (auto c = head.header("Connection"); c && iequals(*c, "close")) reusable_ = false;
    return head;
}

// Transfer-Encoding goes before Content-Length. Codings other than identity and chunked fail here,
// whereas start_body reads them to the close.
std::optional<std::string> HttpChannel::read_body(const HttpReplyHead& head, uint64_t limit, Deadline deadline) {
    auto fail = [this]() -> std::optional<std::string> {
        close();
        return std::nullopt;
    };
    std::string body;
    // No body for 1xx, 204 and 304.
    if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) return body;
    const auto te = head.header("Transfer-Encoding");
    const auto cl = head.header("Content-Length");
    if (te && !iequals(*te, "identity")) {
        if (!iequals(*te, "chunked")) return fail();
        for (;;) {
            auto chunk = read_chunk_size(deadline);
            if (!chunk) return fail();
            const uint64_t size = *chunk;
            if (size == 0) return body;
            // The subtraction cannot wrap, as each earlier chunk passed this test: with a limit of
            // 10 and 6 bytes held, a chunk of 5 fails because 5 > 4.
            if (size > limit - body.size()) return fail();
            // The 2 is the CRLF after the data; left in buf_, it would be taken for the next size
            // line.
            while (buf_.size() < size + 2)
                if (!fill(deadline)) return fail();
            if (buf_.compare(size, 2, "\r\n") != 0) return fail();
            body.append(buf_, 0, size);
            buf_.erase(0, size + 2);
        }
    }
    if (cl) {
        uint64_t size = 0;
        const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), size);
        // The whole value must be decimal digits: a sign, a trailing character or a number beyond
        // 64 bits fails.
        if (cl->empty() || ec != std::errc() || p != cl->data() + cl->size()) return fail();
        if (size > limit) return fail();
        if (size > 0 && buf_.capacity() < size) buf_.reserve(size);
        while (buf_.size() < size)
            if (!fill(deadline)) return fail();
        if (buf_.size() == size) {
            // The usual case: nothing follows, so the buffer is the body (a
            // reply can be 160 MiB; it is not copied).
            body = std::move(buf_);
            buf_.clear();
            return body;
        }
        body.assign(buf_, 0, size);
        buf_.erase(0, size);
        return body;
    }
    // Neither: the body runs to the close.
    reusable_ = false;
    // A body of exactly limit bytes still gets the fill that sees the close; one byte more ends
    // the loop and fails below.
    while (buf_.size() <= limit && fill(deadline)) {
    }
    if (!peer_closed_ || buf_.size() > limit) return fail();
    body = std::move(buf_);
    buf_.clear();
    close();
    return body;
}

// Reads "1a;x=y" as 26: the part from the semicolon on is dropped and the rest must be hexadecimal
// throughout. The CRLF after the chunk's data is left to the caller.
std::optional<uint64_t> HttpChannel::read_chunk_size(Deadline deadline) {
    auto size_line = read_line(deadline, 1024);
    if (!size_line) return std::nullopt;
    std::string_view s = *size_line;
    if (const size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
    s = trim_ows(s);
    uint64_t size = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (size == 0) {
        // Trailers up to the empty line, skipped.
        for (;;) {
            auto t = read_line(deadline, kMaxHead);
            if (!t) return std::nullopt;
            if (t->empty()) break;
        }
    }
    return size;
}

// Chooses how next_frame finds the end and reads nothing from the socket. There is no limit as in
// read_body, so a caller that needs one has to count the pieces.
HttpChannel::BodyCursor HttpChannel::start_body(const HttpReplyHead& head) {
    BodyCursor c;
    if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) return c;
    const auto te = head.header("Transfer-Encoding");
    const auto cl = head.header("Content-Length");
    if (te && !iequals(*te, "identity")) {
        c.mode = iequals(*te, "chunked") ? BodyCursor::Mode::Chunked : BodyCursor::Mode::ToClose;
        if (c.mode == BodyCursor::Mode::ToClose) reusable_ = false;
        return c;
    }
    if (cl) {
        uint64_t size = 0;
        const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), size);
        if (!cl->empty() && ec == std::errc() && p == cl->data() + cl->size()) {
            c.mode = BodyCursor::Mode::Length;
            c.remaining = size;
            return c;
        }
    }
    c.mode = BodyCursor::Mode::ToClose;
    reusable_ = false;
    return c;
}

// Once the end is reached, further calls go on yielding none. The cursor's remaining counts what
// is left of the body in Length mode and of the current chunk in Chunked mode.
std::expected<std::optional<std::string>, bool> HttpChannel::next_frame(BodyCursor& c, Deadline deadline) {
    auto fail = [this]() -> std::expected<std::optional<std::string>, bool> {
        close();
        return std::unexpected(false);
    };
    using Mode = BodyCursor::Mode;
    switch (c.mode) {
        case Mode::Done:
            return std::optional<std::string>();
        case Mode::Length: {
            if (c.remaining == 0) {
                c.mode = Mode::Done;
                return std::optional<std::string>();
            }
            if (buf_.empty() && !fill(deadline)) return fail();
            // With 10 bytes remaining and 4 buffered this hands on 4 and leaves 6; with 12
            // buffered it hands on 10, and the other 2 stay for the next reply.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(c.remaining, buf_.size()));
            std::string piece = buf_.substr(0, n);
            buf_.erase(0, n);
            c.remaining -= n;
            return std::optional<std::string>(std::move(piece));
        }
        case Mode::ToClose: {
            if (!buf_.empty()) return std::optional<std::string>(std::exchange(buf_, {}));
            if (fill(deadline)) return std::optional<std::string>(std::exchange(buf_, {}));
            // Only the peer's close is a proper end here; without this test an error or a timeout
            // would pass for a complete body.
            if (!peer_closed_) return fail();
            c.mode = Mode::Done;
            close();
            return std::optional<std::string>();
        }
        case Mode::Chunked: {
            if (c.remaining == 0) {
                // Between chunks: the next size line (the end of the one before
                // was taken with its data).
                auto size = read_chunk_size(deadline);
                if (!size) return fail();
                if (*size == 0) {
                    c.mode = Mode::Done;
                    return std::optional<std::string>();
                }
                c.remaining = *size;
            }
            // What has come of the chunk so far: a huge chunk is never held whole.
            if (buf_.empty() && !fill(deadline)) return fail();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(c.remaining, buf_.size()));
            std::string piece = buf_.substr(0, n);
            buf_.erase(0, n);
            c.remaining -= n;
            // The last piece of a chunk waits until its CRLF has come, so that the next call
            // starts at a size line. If only "he" of a 5-byte "hello" has arrived, "he" goes out
            // first and 3 remain.
            if (c.remaining == 0) {
                while (buf_.size() < 2)
                    if (!fill(deadline)) return fail();
                if (buf_.compare(0, 2, "\r\n") != 0) return fail();
                buf_.erase(0, 2);
            }
            return std::optional<std::string>(std::move(piece));
        }
    }
    return fail();
}

// A zero timeout makes poll look without waiting, and no bytes are taken. POLLRDHUP has to be
// asked for and shows a peer that has stopped sending; the other three are reported unasked.
bool HttpChannel::alive() const {
    if (fd_.get() < 0 || !reusable_) return false;
    pollfd p{fd_.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace tallow
