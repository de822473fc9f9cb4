/*
 * Sorts the runtime's HTTP replies into a value or one fixed error code. A 2xx body is parsed as
 * the value. For other statuses the code is read from the body and narrowed to the known set, so
 * text from the runtime does not reach the caller as it came. A separate pair of checks judges
 * "promptVersion" texts. The functions share no changing state.
 */
#include "review_runtime/codes.hpp"

#include <array>

#include "review_runtime/messages.hpp"
#include "review_runtime/probe.hpp"
#include "util/json_strict.hpp"

namespace tallow {
namespace {

// The array size must match the entries: a larger one would leave empty views at the end, and an
// empty code would then be kept.
constexpr std::array<std::string_view, 33> kKeptCodes = {
    "INVALID_REQUEST",
    "REVIEW_NOT_FOUND",
    "REVIEW_CANCELLED",
    "BENCHMARK_CONFLICT",
    "REVIEW_NO_EVIDENCE",
    "REVIEW_IN_PROGRESS",
    "REVIEW_INTERRUPTED",
    "BENCHMARK_NOT_FOUND",
    "REVIEW_INVALID_PLAN",
    "REVIEW_PREVIEW_STALE",
    "REVIEW_MODEL_TIMEOUT",
    "REVIEW_PLATFORM_ERROR",
    "REVIEW_INVALID_OUTPUT",
    "EVIDENCE_STORAGE_ERROR",
    "REVIEW_WINDOW_EXCEEDED",
    "REVIEW_MODEL_NOT_FOUND",
    "REVIEW_REQUEST_CONFLICT",
    "REVIEW_MODEL_AUTH_FAILED",
    "REVIEW_CAPTURE_NOT_FOUND",
    "REVIEW_SUMMARY_TOO_LARGE",
    "REVIEW_MODEL_RATE_LIMITED",
    "REVIEW_MODEL_STORAGE_ERROR",
    "REVIEW_MODEL_SERVICE_ERROR",
    "BENCHMARK_INVALID_SELECTION",
    "REVIEW_MODEL_NOT_CONFIGURED",
    "REVIEW_MODEL_INVALID_CONFIG",
    "REVIEW_MODEL_QUOTA_EXCEEDED",
    "REVIEW_MODEL_PROVIDER_ERROR",
    "REVIEW_MODEL_INVALID_RESPONSE",
    "REVIEW_MODEL_REQUEST_REJECTED",
    "REVIEW_MODEL_CONNECTION_FAILED",
    "REVIEW_MODEL_UNSUPPORTED_PARAMETER",
    "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED",
};

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kRuntimeUnavailable)); }

}  // namespace

std::string normalize_service_code(std::string_view code) {
    for (std::string_view kept : kKeptCodes)
        if (kept == code) return std::string(code);
    if (code == "REVIEW_MATERIAL_MISMATCH") return std::string(kReviewStale);
    return std::string(kRuntimeUnavailable);
}

std::optional<std::string> read_service_problem(std::string_view body) {
    // A repeated key refuses the body, since two "code" members would leave open which one counts.
    auto value = parse_json_strict(body, kRuntimeJsonDepth, DuplicateKeys::Refuse);
    if (!value) return std::nullopt;
    const nlohmann::json* code = nullptr;
    if (value->is_object()) {
        if (auto it = value->find("code"); it != value->end()) code = &*it;
    } else if (value->is_array() && value->size() == 1) {
        // A one-element array such as ["REVIEW_CANCELLED"] is read like the object form.
        code = &(*value)[0];
    }
    if (code == nullptr || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

std::expected<std::string, std::string> service_problem_code(std::string_view body) {
    auto code = read_service_problem(body);
    if (!code) return unavailable();
    return normalize_service_code(*code);
}

std::expected<ModelConfig, std::string> read_model_config_reply(uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) {
        auto config = read_model_config(body);
        if (!config) return unavailable();
        return std::move(*config);
    }
    auto code = service_problem_code(body);
    // Both branches end as the error: a normalized code, or the unavailable code when the body
    // held none.
    return std::unexpected(code ? std::move(*code) : std::move(code.error()));
}

RuntimeResult decode_runtime_reply(uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) {
        // Unlike an error body, a successful one may repeat a key; the last value wins.
        auto value = parse_json_strict(body, kRuntimeJsonDepth, DuplicateKeys::KeepLast);
        if (!value) return unavailable();
        return std::move(*value);
    }
    auto code = service_problem_code(body);
    if (!code) return std::unexpected(std::move(code.error()));
    return std::unexpected(std::move(*code));
}

RuntimeResult map_runtime_error(uint16_t status, std::string_view body) {
    auto result = decode_runtime_reply(status, body);
    // A 404 whose body names a kept code, such as "REVIEW_NOT_FOUND", passes through; only one
    // without a known code is taken for a missing route.
    if (status == 404 && !result && result.error() == kRuntimeUnavailable)
        return std::unexpected(std::string(kUpgradeRequired));
    return result;
}

std::string upgrade_required_code() { return std::string(kUpgradeRequired); }

bool has_execution_prompt(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("promptVersion");
    if (it == value.end() || !it->is_string()) return false;
    const auto& text = it->get_ref<const std::string&>();
    return text.size() >= 10 && text.starts_with("execution-");
}

bool is_supported_prompt_version(std::string_view text) {
    if (!text.starts_with("execution-")) return false;
    std::string_view rest = text.substr(10);
    const size_t dash = rest.find('-');
    // "execution-2" has no second dash and "execution--x" no number, so both are refused.
    if (dash == std::string_view::npos || dash == 0) return false;
    std::string_view number = rest.substr(0, dash);
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return false;
    uint64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the next step starts from at most 4294967295 and reaches at
        // most 42949672959, far inside 64 bits however long the number is. Leading zeros are
        // harmless: "002" gives 2.
        if (value > 4294967295ull) return false;
    }
    return value >= 2;
}

}  // namespace tallow
