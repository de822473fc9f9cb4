// Every runtime-backed command ends with a JSON result or one upper-case code
// the interface translates. This turns the runtime's replies into one or the
// other, decides which of the runtime's own codes pass on, and judges the
// "promptVersion" texts that tell whether a runtime is recent enough.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallow {

inline constexpr std::string_view kUpgradeRequired = "REVIEW_SERVICE_UPGRADE_REQUIRED";
inline constexpr std::string_view kReviewStale = "REVIEW_STALE";
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr size_t kRuntimeJsonDepth = 128;

using RuntimeResult = std::expected<nlohmann::json, std::string>;

// One code as the interface may see it: one of the 33 kept codes unchanged,
// "REVIEW_MATERIAL_MISMATCH" as "REVIEW_STALE", anything else
// "REVIEW_RUNTIME_UNAVAILABLE".
std::string normalize_service_code(std::string_view code);

// The code of a failed reply's body {"code": "…"} as sent; none when the body
// is not such a record.
std::optional<std::string> read_service_problem(std::string_view body);

// The same code normalized; "REVIEW_RUNTIME_UNAVAILABLE" (as the error) when
// the body is not such a record.
std::expected<std::string, std::string> service_problem_code(std::string_view body);

// 2xx: the body as one JSON value (any kind); otherwise the body's code.
// Anything unreadable gives "REVIEW_RUNTIME_UNAVAILABLE".
RuntimeResult decode_runtime_reply(uint16_t status, std::string_view body);

// decode_runtime_reply, but a 404 that would give "REVIEW_RUNTIME_UNAVAILABLE"
// gives "REVIEW_SERVICE_UPGRADE_REQUIRED": the runtime lacks the route.
RuntimeResult map_runtime_error(uint16_t status, std::string_view body);

struct ModelConfig;
// decode_runtime_reply with a ModelConfig in place of the JSON value.
std::expected<ModelConfig, std::string> read_model_config_reply(uint16_t status, std::string_view body);

std::string upgrade_required_code();

// An object whose "promptVersion" is text of at least 10 bytes beginning with
// "execution-".
bool has_execution_prompt(const nlohmann::json& value);

// "execution-", a number of at least 2 (an optional "+", decimal digits, at
// most 2^32-1), then "-" and anything.
bool is_supported_prompt_version(std::string_view text);

}  // namespace tallow
