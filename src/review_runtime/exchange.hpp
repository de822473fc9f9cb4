// One request to the review runtime and its reply, on the channel of a
// verified connection: exactly the headers Host, Origin, Authorization (and
// Content-Type with a body), a reply head and body each under the time limit,
// a body no longer than the route's limit. A transport failure closes the
// channel for good and is logged once; every reply status is a successful
// exchange, judged by the caller.
//
// The review run's stream goes through send_runtime_stream_request: a reply
// of newline-delimited events, each handed on as soon as its line is complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "review_runtime/review_runtime.hpp"
#include "util/uuid.hpp"

namespace tallow {

struct RuntimeReply {
    uint16_t status = 0;
    std::string body;
};

// Reply limits and time limits of the routes.
inline constexpr uint64_t kLargeReplyLimit = 167772160;  // 160 MiB
inline constexpr uint64_t kSmallReplyLimit = 1052672;    // 1 MiB + 4 KiB
inline constexpr uint64_t kModelReplyLimit = 32768;
inline constexpr uint64_t kImportReplyLimit = 262144;
inline constexpr uint64_t kBenchmarkListLimit = 3145728;
inline constexpr uint64_t kExchangeSeconds = 25;
inline constexpr uint64_t kImportSeconds = 150;
inline constexpr std::string_view kSnapshotsPrefix = "/v1/evidence/snapshots/";

// The result is "REVIEW_RUNTIME_UNAVAILABLE" on any failure.
std::expected<RuntimeReply, std::string> send_runtime_request(RuntimeConnection& connection, std::string_view method,
                                                              std::string_view path, std::string_view body,
                                                              uint64_t reply_limit, uint64_t seconds);

// Where the run's progress goes: one compact JSON message per call.
using ProgressSend = std::function<void(std::string)>;

// The stream of one review run. Nothing when the run reported its
// completion; otherwise the code: the runtime's (normalized) for an error
// event or an error status, "REVIEW_SERVICE_UPGRADE_REQUIRED" for 405, or
// "REVIEW_RUNTIME_UNAVAILABLE" after a transport failure (channel closed,
// one diagnostics line).
std::expected<void, std::string> send_runtime_stream_request(RuntimeConnection& connection, std::string_view method,
                                                             std::string_view path, std::string_view body,
                                                             std::chrono::seconds head_limit, const UuidBytes& run_id,
                                                             const ProgressSend* progress);

}  // namespace tallow
