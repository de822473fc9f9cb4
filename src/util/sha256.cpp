/*
 * Keeps a running SHA-256 in a heap context owned by a move-only object, with hex conversion both
 * ways beside it. Bytes fed through update gather in the context until finish closes it and starts
 * it over, while peek and copy_state work from a copy of the struct. Moving leaves the source with
 * a null context, and the members that use the context take null as the empty state.
 */
#include "util/sha256.hpp"

// The one-digest interface of libcrypto: a program that links the library's
// archive then takes in the SHA-256 code alone, not the tables of every
// algorithm that the generic digest interface reaches (which a short-lived
// program would relocate on every start).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

namespace tallow {

namespace {

SHA256_CTX* as_ctx(void* p) { return static_cast<SHA256_CTX*>(p); }

SHA256_CTX* new_ctx() {
    auto* c = new SHA256_CTX;
    // Aborts because a constructor that went on would hash from an uninitialised state.
    if (SHA256_Init(c) != 1) std::abort();
    return c;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}

Sha256::~Sha256() { delete as_ctx(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        delete as_ctx(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    // After a move the context is null; allocating only on the next use lets the moves be
    // noexcept.
    if (!ctx_) ctx_ = new_ctx();
    // An empty view may carry a null data pointer, so it is not handed to the library.
    if (size) SHA256_Update(as_ctx(ctx_), data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    if (!ctx_) ctx_ = new_ctx();
    Sha256Digest d{};
    SHA256_Final(d.data(), as_ctx(ctx_));
    // SHA256_Final leaves a padded, used-up state; without this the next update would feed into
    // it.
    SHA256_Init(as_ctx(ctx_));
    return d;
}

Sha256Digest Sha256::peek() const {
    // Finalising pads and alters the context, so it is done on a stack copy that ctx_ never sees.
    SHA256_CTX copy;
    if (ctx_) copy = *as_ctx(ctx_);
    else SHA256_Init(&copy);
    Sha256Digest d{};
    SHA256_Final(d.data(), &copy);
    return d;
}

void Sha256::copy_state(const Sha256& other) {
    if (!ctx_) ctx_ = new_ctx();
    if (other.ctx_) *as_ctx(ctx_) = *as_ctx(other.ctx_);
    else SHA256_Init(as_ctx(ctx_));
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

void write_hex(const Sha256Digest& d, char (&out)[64]) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < d.size(); ++i) {
        // High half first: byte 0xA7 becomes 'a' then '7'.
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 0xF];
    }
}

std::string to_hex(const Sha256Digest& d) {
    char out[64];
    write_hex(d, out);
    return std::string(out, sizeof out);
}

std::optional<Sha256Digest> from_hex(std::string_view text) {
    // Upper-case digits give -1, since to_hex never writes them.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest d;
    if (text.size() != 2 * d.size()) return std::nullopt;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return d;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tallow
