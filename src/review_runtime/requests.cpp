/*
 * Carries out the review and model commands as exchanges with the local runtime, giving back JSON
 * text or a code. A command obtains a connection, sends its request and passes the reply through a
 * mapping or decoding step; the first step that fails ends it, its code travelling up as the
 * unexpected value. Starting a review differs in running several requests in order on a connection
 * of its own. Imports are serialized by a lock in the runtime object. Capture ids are pasted into
 * queries and JSON without escaping, so they must already have the form is_capture_id accepts.
 */
#include "review_runtime/requests.hpp"

#include <nlohmann/json.hpp>

#include "review_runtime/codes.hpp"
#include "review_runtime/diagnostics.hpp"
#include "review_runtime/json_answer.hpp"
#include "review_runtime/material_link.hpp"
#include "util/dirs.hpp"
#include "util/sha256.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::unexpected<std::string> code(std::string_view c) { return std::unexpected(std::string(c)); }
std::unexpected<std::string> unavailable() { return code(kRuntimeUnavailable); }

// A reply passed on as the answer: a 2xx body rewritten in the answers' form
// without a tree (it can be 160 MiB), any other status as its code.
std::expected<AnswerJson, std::string> map_runtime_answer(RuntimeReply reply) {
    if (reply.status >= 200 && reply.status <= 299) {
        auto a = answer_json(reply.body, kRuntimeJsonDepth);
        reply.body = std::string();
        if (!a) return unavailable();
        return std::move(*a);
    }
    auto mapped = map_runtime_error(reply.status, reply.body);
    if (mapped) return unavailable();  // only a 2xx status decodes to a value
    return std::unexpected(std::move(mapped.error()));
}

// The common path of the commands that answer with the reply itself. The connection is resolved
// anew on each call, so the call may first wait for the runtime to start. A failed exchange does
// not forget the connection here; the liveness check in ReviewRuntime::connection drops a dead one
// on a later call.
std::expected<AnswerJson, std::string> shared_answer(ReviewRuntime& runtime, std::string_view method,
                                                     const std::string& target, std::string_view body,
                                                     uint64_t limit) {
    auto connection = shared_runtime_connection(runtime);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto reply = send_runtime_request(**connection, method, target, body, limit, kExchangeSeconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return map_runtime_answer(std::move(*reply));
}

// For callers that accept any kind of JSON value: kind, prompt version and elements are dropped
// unchecked.
BodyResult answer_text(std::expected<AnswerJson, std::string> a) {
    if (!a) return std::unexpected(std::move(a.error()));
    return std::move(a->text);
}

// The prefix alone decides: the bare ten characters "execution-" pass, and an absent version does
// not.
bool execution_prompt(const std::optional<std::string>& prompt) {
    return prompt && prompt->size() >= 10 && prompt->starts_with("execution-");
}

// For segment 2 without selection the query ends in "&segment=2&selection=false". The id goes in
// unescaped.
std::string background_target(const std::string& capture_id, uint64_t segment, bool selection) {
    return "/api/reviews/background?captureId=" + capture_id + "&segment=" + std::to_string(segment) +
           "&selection=" + (selection ? "true" : "false");
}

std::expected<PendingMaterial, std::string> background_page(ReviewRuntime& runtime, RuntimeConnection& connection,
                                                            const std::string& target) {
    (void)runtime;
    auto reply = send_runtime_request(connection, "GET", target, {}, kLargeReplyLimit, kExchangeSeconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A value here means a 2xx reply. If it then cannot be read as material, the answer is the
    // general unavailable code, while an error status keeps the code it was mapped to.
    auto value = map_runtime_error(reply->status, reply->body);
    if (!value) return std::unexpected(std::move(value.error()));
    auto material = read_pending_material(*value);
    if (!material) return unavailable();
    return material;
}

// Segments 2 to `total` of a capture whose first page held one segment, each
// of the same session and holding exactly one segment.
std::expected<void, std::string> fetch_segment_backgrounds(ReviewRuntime& runtime, PendingMaterial& material,
                                                           uint64_t total, const std::string& capture_id,
                                                           RuntimeConnection& connection) {
    // A first page with no segment or several is taken as it stands, and nothing more is fetched.
    if (material.segments.size() != 1) return {};
    // The test for 0 ends the loop when `total` is the largest 64-bit value: after that segment
    // ++n wraps to 0, which would still be <= total. A total of 0 or 1 fetches nothing.
    for (uint64_t n = 2; n <= total && n != 0; ++n) {
        auto page = background_page(runtime, connection, background_target(capture_id, n, false));
        if (!page) return std::unexpected(std::move(page.error()));
        // Pages are separate requests, so each is compared with the first before its segment is
        // joined on. One mismatch discards the whole result, so segments of two sessions are never
        // mixed.
        if (page->agent != material.agent || page->sessionPath != material.sessionPath || page->segments.size() != 1)
            return code(kReviewStale);
        material.segments.push_back(std::move(page->segments.front()));
    }
    return {};
}

// The array without the entries of other review procedures, in order.
void keep_execution_reviews(AnswerJson& list) {
    // The elements hold offsets into list.text, so the result is built in a second string and
    // swapped in at the end; afterwards the offsets no longer fit the text. With entries A, B, C
    // and B of another procedure the result is "[A,C]"; with none kept it is "[]".
    std::string kept = "[";
    for (const auto& e : list.elements) {
        if (!execution_prompt(e.promptVersion)) continue;
        // A size above 1 means an entry already follows the bracket, so a comma is due.
        if (kept.size() > 1) kept += ',';
        kept.append(list.text, e.begin, e.end - e.begin);
    }
    kept += ']';
    list.text = std::move(kept);
}

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The unsigned type matters for bytes from 0x80 up: a negative char would give a negative
    // index into kHex. The two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

}  // namespace

// This is also the form of the digest an import is stored under. Its characters need no escaping
// in a query or a JSON string, which the builders in this namespace rely on.
bool is_capture_id(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string review_history_target(const std::optional<std::string>& agent,
                                  const std::optional<std::string>& session_path, std::optional<uint32_t> offset,
                                  std::optional<uint32_t> limit) {
    std::string query;
    auto pair = [&query](std::string_view name, std::string_view value) {
        if (!query.empty()) query += '&';
        append_form_encoded(query, name);
        query += '=';
        append_form_encoded(query, value);
    };
    // Half a pair is left out silently, so giving only one of the two lists without that filter.
    if (agent && session_path) {
        pair("agent", *agent);
        pair("sessionPath", *session_path);
    }
    // Presence is tested, not the value, so an offset of 0 is still sent. Agent "a b", path "/x"
    // and offset 0 give "/api/reviews?agent=a+b&sessionPath=%2Fx&offset=0".
    if (offset) pair("offset", std::to_string(*offset));
    if (limit) pair("limit", std::to_string(*limit));
    return query.empty() ? std::string("/api/reviews") : "/api/reviews?" + query;
}

// Both folders are resolved before the runtime is asked, so a folder that cannot be found gives
// unavailable even while a connection is ready.
std::expected<ConnectionPtr, std::string> shared_runtime_connection(ReviewRuntime& runtime) {
    auto resource = runtime_resource_dir();
    if (!resource) return unavailable();
    auto data = app_data_dir();
    if (!data) return unavailable();
    return runtime.connection(resource, *data);
}

std::expected<ReviewReceipt, std::string> import_evidence_snapshot(ReviewRuntime& runtime, std::string material) {
    auto connection = shared_runtime_connection(runtime);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Taken after the connection is resolved, so a slow start of the runtime does not hold up the
    // lock; from here it is held until the function returns, covering the whole upload.
    std::lock_guard lock(runtime.import_lock);
    // The digest is part of the target and is later compared with the receipt, so it must be
    // computed before `material` is given up.
    const std::string digest = sha256_hex(material);
    auto reply = send_runtime_request(**connection, "POST", std::string(kSnapshotsPrefix) + digest, material,
                                      kImportReplyLimit, kImportSeconds);
    material = std::string();  // the desktop keeps no copy, whatever the outcome
    if (!reply) {
        // After a failed exchange the connection is not used again: the next caller has to probe
        // or start afresh. The exchange's own code is replaced by the general one.
        runtime.forget_connection(*connection);
        return unavailable();
    }
    const auto& evidence = (*connection)->evidence_dir();
    // These statuses are read as a runtime that does not know the upload route, not as a fault of
    // the material.
    if (reply->status == 404 || reply->status == 405) return code(kUpgradeRequired);
    if (reply->status == 200) {
        auto receipt = read_review_receipt(reply->body);
        // A receipt counts only if it names the digest just sent; one for other content is treated
        // like an unreadable one.
        if (!receipt || receipt->captureId != digest) {
            append_diagnostic(evidence, "DESKTOP_RUNTIME_INVALID_RECEIPT");
            return code("REVIEW_IMPORT_FAILED");
        }
        return receipt;
    }
    if (reply->status == 413) return code("REVIEW_TOO_LARGE");
    append_diagnostic(evidence, "DESKTOP_RUNTIME_IMPORT_REJECTED");
    // Only these two codes reach the caller as the service gave them. Any other problem, or a body
    // without one, becomes the general import failure.
    auto problem = read_service_problem(reply->body);
    if (problem && (*problem == "REVIEW_INVALID_PLAN" || *problem == "INVALID_CAPTURE"))
        return std::unexpected(std::move(*problem));
    return code("REVIEW_IMPORT_FAILED");
}

// Runs four steps that each need the one before: fetch the material, derive the texts, stream the
// run to its end, then read the finished report. The shared connection is resolved first because
// that starts the runtime if needed and supplies the port and evidence folder for the probe.
BodyResult run_review_start(ReviewRuntime& runtime, const ReviewStartArgs& args, const ProgressSend* progress) {
    auto shared = shared_runtime_connection(runtime);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // The run has a connection of its own: its stream must not hold the
    // shared channel, which progress and cancel of this very run need.
    auto probe = probe_runtime((*shared)->evidence_dir(), (*shared)->port());
    if (probe.kind == ProbeOutcome::Kind::NotListening) return unavailable();
    if (probe.kind == ProbeOutcome::Kind::Failed) return std::unexpected(std::move(probe.code));
    RuntimeConnection run(std::move(probe.verified));
    // The targets use the text made from the parsed UUID, while the request body carries
    // args.requestId as it was given.
    const std::string id = uuid_text(args.requestUuid);

    auto reply = send_runtime_request(run, "GET",
                                      "/api/reviews/material?captureId=" + args.captureId + "&requestId=" + id +
                                          "&resume=" + (args.resume ? "true" : "false"),
                                      {}, kLargeReplyLimit, kExchangeSeconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != 200) {
        auto mapped = map_runtime_error(reply->status, reply->body);
        // Another success status carries no material to review.
        if (mapped) return unavailable();
        return std::unexpected(std::move(mapped.error()));
    }
    auto material = read_pending_material_text(reply->body);
    reply->body = std::string();
    if (!material) return unavailable();

    auto texts = review_texts_for(std::move(*material));
    if (!texts) return std::unexpected(std::move(texts.error()));
    // The values are matched by position, so their order must follow the fields of ReviewRequest.
    // Reordering either side can still compile where the types agree.
    ReviewRequest request{args.captureId, args.modelVersion, args.promptVersion, args.requestId,
                          args.resume,    args.question,     std::move(*texts)};
    const std::string body = write_review_request(request);
    // The texts are now inside `body`, so the map's copies are released before the long stream
    // begins.
    request.texts.clear();

    auto streamed = send_runtime_stream_request(run, "POST", "/api/reviews/stream", body, 150s, args.requestUuid,
                                                progress);
    if (!streamed) return std::unexpected(std::move(streamed.error()));

    // The stream's result tells only whether the run went through; the answer is fetched by a
    // request of its own on the same connection.
    auto report = send_runtime_request(run, "GET", "/api/reviews/" + id, {}, kLargeReplyLimit, kExchangeSeconds);
    if (!report) return std::unexpected(std::move(report.error()));
    auto value = map_runtime_answer(std::move(*report));
    if (!value) return std::unexpected(std::move(value.error()));
    // A report without an execution prompt version is not passed on, even though the run itself
    // succeeded.
    if (value->kind != AnswerJson::Kind::Object || !execution_prompt(value->promptVersion))
        return code(kUpgradeRequired);
    return std::move(value->text);
}

BodyResult run_review_preview(ReviewRuntime& runtime, const std::string& capture_id) {
    auto value = shared_answer(runtime, "POST", "/api/reviews/preview", "{\"captureId\":\"" + capture_id + "\"}",
                               kLargeReplyLimit);
    if (!value) return std::unexpected(std::move(value.error()));
    // Wider than the check on a finished review: each version is_supported_prompt_version accepts
    // will do, not only those with the execution prefix.
    if (value->kind != AnswerJson::Kind::Object || !value->promptVersion ||
        !is_supported_prompt_version(*value->promptVersion))
        return code(kUpgradeRequired);
    return std::move(value->text);
}

BodyResult fetch_review_detail(ReviewRuntime& runtime, const UuidBytes& id) {
    auto value = shared_answer(runtime, "GET", "/api/reviews/" + uuid_text(id), {}, kLargeReplyLimit);
    if (!value) return std::unexpected(std::move(value.error()));
    // A review of another procedure is reported as absent, which agrees with the history list,
    // where such entries are left out.
    if (value->kind != AnswerJson::Kind::Object || !execution_prompt(value->promptVersion))
        return code("REVIEW_NOT_FOUND");
    return std::move(value->text);
}

BodyResult fetch_review_history(ReviewRuntime& runtime, const std::string& target) {
    auto value = shared_answer(runtime, "GET", target, {}, kLargeReplyLimit);
    if (!value) return std::unexpected(std::move(value.error()));
    // The filter below works on array elements, so another kind of value is refused first.
    if (value->kind != AnswerJson::Kind::Array) return unavailable();
    keep_execution_reviews(*value);
    return std::move(value->text);
}

BodyResult fetch_review_progress(ReviewRuntime& runtime, const UuidBytes& id) {
    // Progress is passed on whatever its kind; no prompt version is checked here.
    return answer_text(shared_answer(runtime, "GET", "/api/reviews/" + uuid_text(id) + "/progress", {}, kLargeReplyLimit));
}

BodyResult cancel_review_run(ReviewRuntime& runtime, const UuidBytes& id) {
    auto connection = shared_runtime_connection(runtime);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto reply = send_runtime_request(**connection, "POST", "/api/reviews/" + uuid_text(id) + "/cancel", {},
                                      kSmallReplyLimit, kExchangeSeconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A 204 carries no body, so it is answered before the mapping, which wants one to decode.
    // Another 2xx value is decoded and dropped; both give the JSON text "null".
    if (reply->status == 204) return std::string("null");
    auto value = map_runtime_error(reply->status, reply->body);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::string("null");
}

BodyResult fetch_review_background(ReviewRuntime& runtime, const std::string& capture_id,
                                   std::optional<uint64_t> segment, std::optional<uint64_t> total_segments) {
    auto connection = shared_runtime_connection(runtime);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto material =
        background_page(runtime, **connection, background_target(capture_id, segment.value_or(1), !segment));
    if (!material) return std::unexpected(std::move(material.error()));
    if (!segment && total_segments) {
        auto more = fetch_segment_backgrounds(runtime, *material, *total_segments, capture_id, **connection);
        if (!more) return std::unexpected(std::move(more.error()));
    }
    return background_plan_json(std::move(*material));
}

namespace {

// One exchange of the review model's routes on the shared connection.
std::expected<RuntimeReply, std::string> model_exchange(ReviewRuntime& runtime, std::string_view method,
                                                        const std::string& target, std::string_view body) {
    auto connection = shared_runtime_connection(runtime);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return send_runtime_request(**connection, method, target, body, kModelReplyLimit, kExchangeSeconds);
}

BodyResult model_config_answer(std::expected<RuntimeReply, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The decoder gets the status too, so it sorts out errors itself. The answer is then written
    // from the decoded config rather than copied from the reply.
    auto config = read_model_config_reply(reply->status, reply->body);
    if (!config) return std::unexpected(std::move(config.error()));
    return write_model_config(*config);
}

}  // namespace

BodyResult run_get_review_model_config(ReviewRuntime& runtime) {
    return model_config_answer(model_exchange(runtime, "GET", "/v1/review-model/config", {}));
}

BodyResult run_save_review_model_config(ReviewRuntime& runtime, const ModelDraft& draft) {
    // The answer is the config the service replies with, not the draft that was sent.
    return model_config_answer(model_exchange(runtime, "PUT", "/v1/review-model/config", write_model_draft(draft)));
}

BodyResult run_test_review_model_connection(ReviewRuntime& runtime, const ModelDraft& draft) {
    auto reply = model_exchange(runtime, "POST", "/v1/review-model/test", write_model_draft(draft));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An error status gives the code found in the body; if there is none, the reader's own error
    // stands in for it.
    if (reply->status < 200 || reply->status > 299) {
        auto problem = service_problem_code(reply->body);
        return std::unexpected(problem ? std::move(*problem) : std::move(problem.error()));
    }
    auto test = read_connection_test(reply->body);
    // A 2xx reply is not enough: the body must also say the test went well. The answer is a fixed
    // text, so nothing else from the reply passes through.
    if (!test || !test->ok) return unavailable();
    return std::string("{\"ok\":true}");
}

BodyResult run_benchmark_request(ReviewRuntime& runtime, std::string_view method, const std::string& target,
                                 const std::string& body, uint64_t reply_limit) {
    // Shares the path of the review commands, so an error status becomes a code here as well.
    return answer_text(shared_answer(runtime, method, target, body, reply_limit));
}

}  // namespace tallow
