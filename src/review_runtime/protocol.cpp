/*
 * Computes and checks the keyed hash by which a holder of the credential answers a challenge. Both
 * public functions share one private computation: one writes its 32 bytes as hex, the other
 * decodes the given proof and compares raw bytes. A malformed credential or proof is turned away
 * before any hashing.
 */
#include "review_runtime/protocol.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tallow::runtime_protocol {
namespace {

bool is_lower_hex(std::string_view s, size_t size) {
    if (s.size() != size) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Right only for characters is_lower_hex has passed: 'b' is past '9', so it gives 98 - 97 + 10 =
// 11.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Raw bytes of lower-case hex already checked.
std::string hex_bytes(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    return out;
}

std::optional<std::array<unsigned char, 32>> proof_bytes(std::string_view credential_hex, uint16_t port,
                                                         std::string_view challenge) {
    if (!is_lower_hex(credential_hex, 64)) return std::nullopt;
    const std::string key = hex_bytes(credential_hex);
    // The separator keeps port and challenge apart: without it, port 1876 with challenge "5x" and
    // port 18765 with "x" would hash the same text.
    std::string message = std::to_string(port);
    message += kProofSeparator;
    message += challenge;
    std::array<unsigned char, 32> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len) ||
        len != mac.size())
        return std::nullopt;
    return mac;
}

}  // namespace

std::optional<std::string> runtime_proof(std::string_view credential_hex, uint16_t port, std::string_view challenge) {
    auto mac = proof_bytes(credential_hex, port, challenge);
    if (!mac) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : *mac) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool proof_matches(std::string_view proof, std::string_view credential_hex, uint16_t port,
                   std::string_view challenge) {
    if (!is_lower_hex(proof, 64)) return false;
    auto mac = proof_bytes(credential_hex, port, challenge);
    if (!mac) return false;
    const std::string given = hex_bytes(proof);
    // Both sides are 32 bytes here, since the check above fixed the proof at 64 digits.
    return CRYPTO_memcmp(given.data(), mac->data(), mac->size()) == 0;
}

}  // namespace tallow::runtime_protocol
