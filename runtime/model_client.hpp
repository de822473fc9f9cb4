// The user's review model: an OpenAI-compatible service reached with one
// POST {baseUrl}/chat/completions per question. Checks the service address,
// sends the request without optional parameters, and turns every failure into
// one of the codes the settings page and the review panel explain.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Client;
}

namespace tallow::runtime {

// A service address as stored: trimmed, without trailing "/", an absolute
// http or https URL with a host and without user name, password, query or
// fragment; plain http only to a loopback host (an API key must not cross a
// network in the clear). None when refused.
std::optional<std::string> normalize_model_address(std::string_view text);

struct ModelEndpoint {
    std::string baseUrl;  // normalized
    std::string modelId;
    std::optional<std::string> apiKey;
};

// One chat completion that another thread may stop (a cancelled review).
class ModelCall {
public:
    ModelCall() = default;
    ModelCall(const ModelCall&) = delete;
    ModelCall& operator=(const ModelCall&) = delete;

    // The assistant's text, or a "REVIEW_…" code. `limit` bounds the whole
    // exchange; a stop makes it answer "REVIEW_CANCELLED".
    std::expected<std::string, std::string> complete(const ModelEndpoint& endpoint, std::string_view system,
                                                     std::string_view user, std::chrono::seconds limit);
    void stop();

private:
    std::mutex mutex_;
    httplib::Client* client_ = nullptr;
    bool stopped_ = false;
};

// The code for a failed reply with this status and body.
std::string model_failure_code(int status, std::string_view body);

}  // namespace tallow::runtime
