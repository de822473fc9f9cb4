// A small HTTP/1.1 client on one loopback TCP connection, kept open for many
// exchanges. It sends exactly the headers it is given (plus the body's length),
// reads the reply head and then the body under deadlines, and tells a refused
// connect from other connect errors. Its liveness is read from the socket
// without any input or output of the exchange itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/regular_file.hpp"

namespace tallow {

using Deadline = std::chrono::steady_clock::time_point;

enum class ConnectError { Refused, Other };

// A connected socket to 127.0.0.1:port, or why there is none. Gives up at the deadline.
std::expected<UniqueFd, ConnectError> connect_loopback(uint16_t port, Deadline deadline);

struct HttpReplyHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    // The value of the first header with this name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

class HttpChannel {
public:
    explicit HttpChannel(UniqueFd fd) : fd_(std::move(fd)) {}

    // Sends one request; the headers go out in the order given, then a
    // Content-Length when the body is not empty. False when it could not be
    // sent whole by the deadline.
    bool send_request(std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                      Deadline deadline);
    // Reads the reply head (status line and headers, at most 64 KiB). None when
    // the peer closes, answers something that is not HTTP/1.x, or the deadline passes.
    std::optional<HttpReplyHead> read_head(Deadline deadline);
    // Reads the body that belongs to `head` (by length, chunked, or to the
    // close), refusing one longer than `limit`. None on a read failure, a
    // longer body or the deadline passing; the channel is then closed.
    std::optional<std::string> read_body(const HttpReplyHead& head, uint64_t limit, Deadline deadline);

    // The body of `head` frame by frame, for a reader that acts on each piece
    // as it comes: a chunk of a chunked body, or what has arrived of any other.
    struct BodyCursor {
        enum class Mode { Length, Chunked, ToClose, Done } mode = Mode::Done;
        uint64_t remaining = 0;  // Length only
    };
    BodyCursor start_body(const HttpReplyHead& head);
    // The next piece of data (possibly empty), or none at the end of the body
    // (trailers skipped). Unexpected when the body fails or the deadline
    // passes; the channel is then closed.
    std::expected<std::optional<std::string>, bool> next_frame(BodyCursor& cursor, Deadline deadline);

    // Present, not closed by us, and the peer has not hung up.
    bool alive() const;
    void close() { fd_ = UniqueFd(); }

private:
    bool fill(Deadline deadline);  // reads more into buf_; false on close, error or deadline
    std::optional<std::string> read_line(Deadline deadline, size_t max);
    // The size of the next chunk; at the last one (0) its trailers are read too.
    std::optional<uint64_t> read_chunk_size(Deadline deadline);
    UniqueFd fd_;
    std::string buf_;  // received and not yet used
    bool reusable_ = true;
    bool peer_closed_ = false;  // the last fill() ended at the peer's close
};

}  // namespace tallow
