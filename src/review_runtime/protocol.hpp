// What the desktop and the review runtime service agree on for the readiness
// check: the route, the header names, the origin the desktop sends and the
// byte between the port and the challenge in the proof's message. Both sides
// include this header, so the two can never drift apart.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallow::runtime_protocol {

inline constexpr std::string_view kStatusPath = "/v1/runtime/status";
inline constexpr std::string_view kChallengeHeader = "X-Tallowmere-Challenge";
inline constexpr std::string_view kProofHeader = "X-Tallowmere-Proof";
// The embedded interface's own origin (the window's scheme and host).
inline constexpr std::string_view kOrigin = "tallowmere://localhost";
inline constexpr char kProofSeparator = '\n';
inline constexpr std::string_view kCredentialFile = "local-api.token";
inline constexpr std::string_view kReadyStatus = "READY";
inline constexpr uint16_t kDefaultPort = 18765;

// The variables the desktop hands the service it launches.
inline constexpr const char* kStopOnStdinEofVar = "TALLOWMERE_STOP_ON_STDIN_EOF";
inline constexpr const char* kDataDirVar = "TALLOWMERE_DATA_DIR";
inline constexpr const char* kPortVar = "TALLOWMERE_API_PORT";

}  // namespace tallow::runtime_protocol

#include <optional>
#include <string>

namespace tallow::runtime_protocol {

// The proof for one challenge: HMAC-SHA-256 keyed with the credential's 32
// bytes over the port in decimal, the separator and the challenge, as 64
// lower-case hex characters. None when the credential is not 64 lower-case
// hex characters.
std::optional<std::string> runtime_proof(std::string_view credential_hex, uint16_t port, std::string_view challenge);

// Whether `proof` is the right proof, compared in constant time; a proof that
// is not exactly 64 lower-case hex characters is never right.
bool proof_matches(std::string_view proof, std::string_view credential_hex, uint16_t port,
                   std::string_view challenge);

}  // namespace tallow::runtime_protocol
