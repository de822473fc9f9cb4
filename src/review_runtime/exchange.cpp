/*
 * Carries requests to the review runtime over the connection's one HTTP channel, either as a plain
 * request and reply or as a review run whose events arrive as a stream of JSON lines. Both ways
 * check the target, build the headers, take the channel lock and hold it until the exchange ends,
 * so exchanges on a connection run one at a time. A transport failure drops the channel, and later
 * calls then fail at once. An error the runtime itself reports on a stream leaves the channel in
 * place and comes back as a code.
 */
#include "review_runtime/exchange.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "review_runtime/codes.hpp"
#include "review_runtime/diagnostics.hpp"
#include "review_runtime/messages.hpp"
#include "review_runtime/protocol.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTransportFailed = "DESKTOP_RUNTIME_TRANSPORT_FAILED";
// Counts the bytes of one event line, its line feed included.
constexpr uint64_t kStreamLineLimit = 1052672;
constexpr uint64_t kStreamErrorBodyLimit = 1052672;
// Between two frames of the stream, and for a refused stream's body (our
// bound: a runtime that never finishes it must not hold the run forever).
constexpr auto kStreamGap = 150s;
constexpr auto kStreamErrorBodyLimitTime = 150s;

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kRuntimeUnavailable)); }

// A target HTTP can carry as it is: visible ASCII, no spaces.
bool sendable_target(std::string_view path) {
    // Refusing spaces and control bytes keeps a path from ending the request line early or adding
    // header lines.
    if (path.empty() || path.front() != '/') return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> request_headers(const RuntimeConnection& connection,
                                                                 std::string_view path, std::string_view body) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(connection.port())},
        {"Origin", std::string(runtime_protocol::kOrigin)},
        {"Authorization", "Bearer " + connection.credential()},
    };
    // Only a request with a body names a type: raw bytes for paths under the snapshots prefix,
    // JSON for the others.
    if (!body.empty())
        headers.emplace_back("Content-Type", path.size() >= kSnapshotsPrefix.size() && path.starts_with(kSnapshotsPrefix)
                                                 ? "application/octet-stream"
                                                 : "application/json");
    return headers;
}

// The channel goes for good and the failure is logged once; callers hold the
// channel lock.
std::unexpected<std::string> transport_failed(RuntimeConnection& connection) {
    // With the channel gone, later requests stop at their null check and return the same code
    // without logging again.
    connection.channel.reset();
    append_diagnostic(connection.evidence_dir(), kTransportFailed);
    return unavailable();
}

enum class StreamEnd { Finished, ServiceError, TransportFailure };
struct StreamOutcome {
    // Failure is the default, so an outcome nobody filled in counts as a broken transport.
    StreamEnd end = StreamEnd::TransportFailure;
    std::string code;
};

bool ndjson_media_type(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    const size_t semi = value.find(';');
    // Parameters are ignored, so "application/x-ndjson; charset=utf-8" passes. The comparison is
    // exact, case included; without a semicolon the whole value is compared.
    return value.substr(0, semi) == "application/x-ndjson";
}

// Reads the reply of the stream request: the events line by line, each acted
// on as soon as its line feed arrives.
StreamOutcome run_review_stream(HttpChannel& channel, std::chrono::seconds head_limit, const UuidBytes& run_id,
                                const ProgressSend* progress) {
    const StreamOutcome transport{};
    auto head = channel.read_head(Clock::now() + head_limit);
    if (!head) return transport;
    if (head->status < 200 || head->status > 299) {
        // The body is read before the status is judged, so even a 405 counts as a transport
        // failure when its body cannot be read in full.
        auto body = channel.read_body(*head, kStreamErrorBodyLimit, Clock::now() + kStreamErrorBodyLimitTime);
        if (!body) return transport;
        if (head->status == 405) return {StreamEnd::ServiceError, std::string(kUpgradeRequired)};
        auto mapped = map_runtime_error(static_cast<uint16_t>(head->status), *body);
        // A non-2xx status never decodes to a value.
        return {StreamEnd::ServiceError, mapped ? std::string(kRuntimeUnavailable) : std::move(mapped.error())};
    }
    const auto type = head->header("Content-Type");
    if (!type || !ndjson_media_type(*type)) {
        channel.close();
        return transport;
    }
    // Set by the completed or error event, but returned only once the body has ended.
    std::optional<StreamOutcome> terminal;
    std::string line;
    auto cursor = channel.start_body(*head);
    for (;;) {
        // The deadline starts anew for each frame: a long run may go on as long as no gap exceeds
        // the limit.
        auto frame = channel.next_frame(cursor, Clock::now() + kStreamGap);
        if (!frame) return transport;
        if (!*frame) break;  // the end of the body
        std::string_view data = **frame;
        // Frames and lines need not line up. If one frame ends in the middle of an event, its
        // start waits in the line buffer; the next frame may finish it and bring further events.
        while (!data.empty()) {
            const size_t nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
            data.remove_prefix(piece.size());
            if (terminal) return transport;  // nothing may follow the last event
            // Checked before appending, so the buffer never grows past the limit even if no line
            // feed comes.
            if (line.size() + piece.size() > kStreamLineLimit) return transport;
            line.append(piece);
            if (line.back() != '\n') continue;
            auto event = read_review_stream_event(line);
            line.clear();
            if (!event) return transport;
            switch (event->kind) {
                case ReviewStreamEvent::Kind::Extraction:
                    // A total of 0 or a count such as 5 of 4 breaks the protocol and ends the
                    // stream before any progress is sent on.
                    if (event->extraction.total == 0 || event->extraction.completed > event->extraction.total)
                        return transport;
                    // Without a callback the events are still parsed and checked, just not passed
                    // on.
                    if (progress) (*progress)(write_progress_message(event->extraction));
                    break;
                case ReviewStreamEvent::Kind::Assessment:
                    if (progress) (*progress)(write_assessment_message(event->assessment));
                    break;
                case ReviewStreamEvent::Kind::Completed: {
                    // The completed event must name this run; a missing or different id is not
                    // taken as success.
                    const auto named = parse_uuid(event->text);
                    if (!named || *named != run_id) return transport;
                    terminal = StreamOutcome{StreamEnd::Finished, {}};
                    break;
                }
                case ReviewStreamEvent::Kind::Error:
                    terminal = StreamOutcome{StreamEnd::ServiceError, normalize_service_code(event->text)};
                    break;
            }
        }
    }
    if (!terminal) return transport;  // an unfinished last line is dropped with it
    return *terminal;
}

}  // namespace

std::expected<RuntimeReply, std::string> send_runtime_request(RuntimeConnection& connection, std::string_view method,
                                                              std::string_view path, std::string_view body,
                                                              uint64_t reply_limit, uint64_t seconds) {
    // Refused before the lock and without touching the channel, so a bad path costs neither the
    // connection nor a log line.
    if (!sendable_target(path)) return unavailable();
    const auto headers = request_headers(connection, path, body);
    std::lock_guard lock(connection.channel_lock);
    if (!connection.channel) return unavailable();
    HttpChannel& channel = *connection.channel;
    const auto limit = std::chrono::seconds(seconds);
    // Sending, reading the head and reading the body each get the full limit: with 30 seconds the
    // exchange may take up to 90.
    if (!channel.send_request(method, path, headers, body, Clock::now() + limit)) return transport_failed(connection);
    auto head = channel.read_head(Clock::now() + limit);
    // The range check comes before the narrowing to 16 bits, where 65736 would turn into 200.
    if (!head || head->status < 0 || head->status > 65535) return transport_failed(connection);
    auto reply_body = channel.read_body(*head, reply_limit, Clock::now() + limit);
    if (!reply_body) return transport_failed(connection);
    // Any status counts as a reply here, errors too; the caller has to judge it.
    return RuntimeReply{static_cast<uint16_t>(head->status), std::move(*reply_body)};
}

std::expected<void, std::string> send_runtime_stream_request(RuntimeConnection& connection, std::string_view method,
                                                             std::string_view path, std::string_view body,
                                                             std::chrono::seconds head_limit, const UuidBytes& run_id,
                                                             const ProgressSend* progress) {
    if (!sendable_target(path)) return unavailable();
    const auto headers = request_headers(connection, path, body);
    // Held for the whole stream, the progress callbacks included, so a callback must not wait for
    // another request on this connection.
    std::lock_guard lock(connection.channel_lock);
    if (!connection.channel) return unavailable();
    if (!connection.channel->send_request(method, path, headers, body, Clock::now() + head_limit))
        return transport_failed(connection);
    auto outcome = run_review_stream(*connection.channel, head_limit, run_id, progress);
    switch (outcome.end) {
        case StreamEnd::Finished:
            return {};
        // The reply was read to its end, so the channel stays for the next request.
        case StreamEnd::ServiceError:
            return std::unexpected(std::move(outcome.code));
        case StreamEnd::TransportFailure:
            break;
    }
    return transport_failed(connection);
}

}  // namespace tallow
