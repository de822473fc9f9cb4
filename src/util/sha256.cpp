#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace tallow {

namespace {

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

EVP_MD_CTX* new_ctx() {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) std::abort();
    return c;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}

Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(as_ctx(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(as_ctx(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, std::size_t size) {
    if (!ctx_) ctx_ = new_ctx();
    if (size) EVP_DigestUpdate(as_ctx(ctx_), data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
    if (!ctx_) ctx_ = new_ctx();
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &len);
    EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr);
    return d;
}

Sha256Digest Sha256::peek() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy) std::abort();
    if (ctx_)
        EVP_MD_CTX_copy_ex(copy, as_ctx(ctx_));
    else
        EVP_DigestInit_ex(copy, EVP_sha256(), nullptr);
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, d.data(), &len);
    EVP_MD_CTX_free(copy);
    return d;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string to_hex(const Sha256Digest& d) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tallow
