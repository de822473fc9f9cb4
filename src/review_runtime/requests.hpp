// The bodies of the runtime-backed commands: each resolves the shared
// connection (starting the runtime when needed), makes its requests and
// turns the replies into the command's answer, the JSON text of a value
// (objects' keys in byte order), or one upper-case code. The command layer
// checks the arguments and the calling window before any of them runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "review_runtime/exchange.hpp"
#include "review_runtime/messages.hpp"
#include "review_runtime/review_runtime.hpp"
#include "util/uuid.hpp"

namespace tallow {

// The JSON text of the answer, or the code.
using BodyResult = std::expected<std::string, std::string>;

// 64 characters 0-9 a-f.
bool is_capture_id(std::string_view text);

// "/api/reviews", then "?" and the form-encoded pairs agent and sessionPath
// (both or neither), offset, limit, each only when given.
std::string review_history_target(const std::optional<std::string>& agent,
                                  const std::optional<std::string>& session_path, std::optional<uint32_t> offset,
                                  std::optional<uint32_t> limit);

// The shared connection, with the folders resolved as the program resolves them.
std::expected<ConnectionPtr, std::string> shared_runtime_connection(ReviewRuntime& runtime);

// Uploads the material under its SHA-256 and checks the receipt; one import at a time.
std::expected<ReviewReceipt, std::string> import_evidence_snapshot(ReviewRuntime& runtime, std::string material);

struct ReviewStartArgs {
    std::string captureId;
    std::string promptVersion;
    std::string requestId;
    UuidBytes requestUuid{};
    std::optional<std::string> question;
    uint64_t modelVersion = 0;
    bool resume = false;
};
BodyResult run_review_start(ReviewRuntime& runtime, const ReviewStartArgs& args, const ProgressSend* progress);
BodyResult run_review_preview(ReviewRuntime& runtime, const std::string& capture_id);
BodyResult fetch_review_detail(ReviewRuntime& runtime, const UuidBytes& id);
BodyResult fetch_review_history(ReviewRuntime& runtime, const std::string& target);
BodyResult fetch_review_progress(ReviewRuntime& runtime, const UuidBytes& id);
BodyResult cancel_review_run(ReviewRuntime& runtime, const UuidBytes& id);
BodyResult fetch_review_background(ReviewRuntime& runtime, const std::string& capture_id,
                                   std::optional<uint64_t> segment, std::optional<uint64_t> total_segments);

BodyResult run_get_review_model_config(ReviewRuntime& runtime);
BodyResult run_save_review_model_config(ReviewRuntime& runtime, const ModelDraft& draft);
BodyResult run_test_review_model_connection(ReviewRuntime& runtime, const ModelDraft& draft);

// Any benchmark request: the method, target, body and reply limit are the
// command's; the reply is passed on as JSON.
BodyResult run_benchmark_request(ReviewRuntime& runtime, std::string_view method, const std::string& target,
                                 const std::string& body, uint64_t reply_limit);

}  // namespace tallow
