// SHA-256 through OpenSSL: an incremental state for streamed input (the watch
// digest, message identities), a one-shot form and lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // The digest of everything fed so far. The state then starts over empty.
    Sha256Digest finish();
    // The digest of everything fed so far, leaving the state to be fed further.
    Sha256Digest peek() const;
    // Takes the state of `other` (everything fed to it so far), to be fed further.
    void copy_state(const Sha256& other);

private:
    void* ctx_;  // SHA256_CTX
};

Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal characters.
std::string to_hex(const Sha256Digest& d);
// The same written to `out`.
void write_hex(const Sha256Digest& d, char (&out)[64]);
// The digest whose to_hex() is `text`, or none.
std::optional<Sha256Digest> from_hex(std::string_view text);
std::string sha256_hex(std::string_view bytes);

}  // namespace tallow
