/*
 * Turns the packed asset table and script hashes into a lookup context and answers page requests
 * from it. A request's path is decoded and tried against a few keys; the asset found is
 * decompressed, typed by its extension or first bytes and, when it is HTML, given a policy and, if
 * asked for, an injected script. One nonce ties these two together: it must be the same in the
 * script tag and in the policy, or the browser refuses the script. The asset map holds views and
 * pointers into the table, which must therefore outlive the context.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "shell/log.hpp"

namespace tallow {

AppContext build_app_context() {
    AppContext ctx;
    for (const auto& a : packed_assets()) ctx.assets.emplace(a.key, &a);
    for (auto h : script_hashes()) ctx.script_hashes.emplace_back(h);
    return ctx;
}

std::string content_security_policy(const AppContext& ctx, std::string_view connect_src, std::string_view nonce) {
    std::string script_src = "'self'";
    // Hashes are joined as they stand, so each must already carry its single quotes; only the
    // nonce is quoted here.
    for (const auto& h : ctx.script_hashes) script_src += " " + h;
    if (!nonce.empty()) script_src += " 'nonce-" + std::string(nonce) + "'";
    return "default-src 'self'; script-src " + script_src +
           "; style-src 'self' 'unsafe-inline'; connect-src " + std::string(connect_src) +
           "; img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
           "object-src 'none'; base-uri 'none'";
}

std::string unpack_asset(const PackedAsset& asset) {
    std::string out(asset.size, '\0');
    // In and out: the room in the buffer before the call, the bytes written after it. Data longer
    // than the table says fails to decode, shorter data fails the size test.
    size_t size = out.size();
    const auto res = BrotliDecoderDecompress(asset.packed_size, packed_asset_blob() + asset.offset, &size,
                                             reinterpret_cast<uint8_t*>(out.data()));
    // The table is made at build time from files that all decode: a failure here
    // means the program itself is damaged.
    if (res != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        throw std::runtime_error("embedded asset " + std::string(asset.key) + " is damaged");
    return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test comes first because the subtraction would wrap around for a key shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string fresh_nonce() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a nonce");
    // 16 bytes encode to 24 Base64 characters plus a closing NUL, 25 in all; the returned count
    // leaves the NUL out.
    char out[32];
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), raw, sizeof raw);
    return std::string(out, static_cast<size_t>(n));
}

// Puts the shell's own script first in the document's head, so that it runs
// before any script of the page.
std::string inject_script(std::string html, std::string_view script, std::string_view nonce) {
    // The script goes in unescaped, so it must not contain "</script", which would end the element
    // early.
    const std::string tag = "<script nonce=\"" + std::string(nonce) + "\">" + std::string(script) + "</script>";
    // Stays 0, the very front, when no head tag is found. In "<!doctype html><head>" the tag
    // starts at 15 and closes at 20, so the script goes in at 21.
    size_t at = 0;
    auto head = html.find("<head");
    if (head != std::string::npos) {
        auto close = html.find('>', head);
        if (close != std::string::npos) at = close + 1;
    }
    html.insert(at, tag);
    return html;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A malformed or cut-off escape such as "%zz" or "%4" is copied as it stands. Decoding is
        // a single pass: "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr Ext kByExtension[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"},
    };
    for (const auto& e : kByExtension)
        if (ends_with(key, e.ext)) return std::string(e.type);
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    // The explicit length 4 is needed: read as a C string, the literal would end at its first zero
    // byte and match everything.
    if (bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) || bytes.starts_with("true"))
        return "application/font-sfnt";
    return "application/octet-stream";
}

const PackedAsset* find_page_asset(const AppContext& ctx, std::string_view url_path) {
    std::string_view raw = url_path;
    // One trailing slash goes before decoding, so an encoded "%2F" at the end is kept as part of
    // the name.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // "/docs/" is tried as "/docs", "/docs.html", "/docs/index.html", then "/index.html". Keys
    // must match exactly, case included.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (size_t i = 0; i < std::size(candidates); ++i) {
        auto it = ctx.assets.find(candidates[i]);
        if (it != ctx.assets.end()) return it->second;
        if (i + 1 < std::size(candidates))
            log_debug("asset " + candidates[i] + " not found, trying " + candidates[i + 1]);
    }
    return nullptr;
}

std::string asset_content_type(const PackedAsset& asset) {
    // The signatures need no more than the first few bytes: only those are decoded.
    char head[8] = {};
    size_t avail_in = asset.packed_size;
    const uint8_t* next_in = packed_asset_blob() + asset.offset;
    size_t avail_out = sizeof head;
    auto* next_out = reinterpret_cast<uint8_t*>(head);
    if (BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
        // The result is ignored because stopping with a full buffer is the normal case here. What
        // counts is avail_out: a 3-byte asset leaves 5, so 3 bytes are examined; without a decoder
        // it stays 8 and the extension alone decides.
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        BrotliDecoderDestroyInstance(st);
    }
    return content_type_for(asset.key, std::string_view(head, sizeof head - avail_out));
}

PageResponse page_response(const AppContext& ctx, const PackedAsset& asset, const PageOptions& opts) {
    PageResponse r;
    r.key = std::string(asset.key);
    r.body = unpack_asset(asset);
    r.content_type = content_type_for(r.key, r.body);
    if (r.content_type == "text/html") {
        std::string nonce;
        if (!opts.injected_script.empty()) {
            nonce = fresh_nonce();
            r.body = inject_script(std::move(r.body), opts.injected_script, nonce);
        }
        r.csp = content_security_policy(ctx, opts.connect_src, nonce);
    }
    return r;
}

std::optional<PageResponse> serve_page_request(const AppContext& ctx, std::string_view url_path,
                                               const PageOptions& opts) {
    const PackedAsset* found = find_page_asset(ctx, url_path);
    if (!found) return std::nullopt;
    return page_response(ctx, *found, opts);
}

}  // namespace tallow
