// The readiness probe: is the listener on the API port this application's own
// review runtime, and is it ready? The runtime writes a random credential into
// "local-api.token" in the evidence folder; the probe sends a fresh challenge
// and checks the runtime's proof before it looks at anything else the listener
// answered. A verified probe hands over its open channel for later requests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "review_runtime/http_channel.hpp"

namespace tallow {

inline constexpr std::string_view kRuntimeUnavailable = "REVIEW_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view kRuntimePortInUse = "REVIEW_RUNTIME_PORT_IN_USE";

struct VerifiedRuntime {
    std::string credential;
    std::filesystem::path evidence_dir;
    std::unique_ptr<HttpChannel> channel;
    uint16_t port = 0;
};

struct ProbeOutcome {
    enum class Kind { NotListening, Verified, Failed };
    Kind kind = Kind::NotListening;
    VerifiedRuntime verified;  // Verified only
    std::string code;          // Failed only: kRuntimeUnavailable or kRuntimePortInUse
};

ProbeOutcome probe_runtime(const std::filesystem::path& evidence_dir, uint16_t port);

// The 64 lower-case hex characters of the credential file, never through a
// link; none for anything else.
std::optional<std::string> read_local_api_credential(const std::filesystem::path& evidence_dir);

// The status exchange on a fresh channel, all of it by the deadline. Nothing
// on success; otherwise kRuntimePortInUse (the listener did not prove itself)
// or kRuntimeUnavailable (it did, but is not ready).
std::expected<void, std::string> check_runtime_status(HttpChannel& channel, uint16_t port,
                                                      std::string_view credential, Deadline deadline);

}  // namespace tallow
