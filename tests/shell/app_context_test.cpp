// The embedded asset table and the page-request algorithm.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>
#include <set>

#include "shell/app_context.hpp"

namespace tallow {
namespace {

// Base64 of the raw 32-byte digest, not of its hex form, as a policy's hash source needs. 32 bytes
// encode to 44 characters; EVP_EncodeBlock also writes a terminating NUL, which the 64-byte buffer
// holds and the returned length leaves out.
std::string sha256_b64(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, sizeof md);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Built on first use and then shared by the tests here; const, so no test can change what a later
// one sees.
const AppContext& ctx() {
    static const AppContext c = build_app_context();
    return c;
}

TEST(AppContext, PagePathsAndUnknownPathsAnswerTheIndexWithPolicy) {
    PageOptions opts{"tallowmere://localhost", ""};
    // "%69" is an escaped "i", so the last path names the index only after decoding; the missing
    // .js gets the page too, not an error.
    for (const char* path : {"/", "", "/index.html", "/index.html/", "/index", "/no/such/asset.js", "/%69ndex.html"}) {
        SCOPED_TRACE(path);
        auto r = serve_page_request(ctx(), path, opts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->key, "/index.html");
        EXPECT_EQ(r->content_type, "text/html");
        EXPECT_EQ(r->csp, content_security_policy(ctx(), "tallowmere://localhost", ""));
        EXPECT_NE(r->body.find("<div id=\"app\">"), std::string::npos);
    }
}

TEST(AppContext, ScriptHashesAreExactlyTheServedScripts) {
    // A multiset, so two scripts with equal bytes need two entries in the policy's list; a set
    // would hide the difference.
    std::multiset<std::string> served;
    for (const auto& [key, asset] : ctx().assets) {
        auto r = serve_page_request(ctx(), key, {"'self'", ""});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->key, key);
        if (r->content_type == "text/javascript") {
            // The single quotes belong to the policy's syntax, and the entries of script_hashes
            // are compared with them included.
            served.insert("'sha256-" + sha256_b64(r->body) + "'");
        } else if (r->content_type != "text/html") {
            EXPECT_TRUE(r->csp.empty()) << key;
        }
    }
    // With no scripts served, an empty hash list would pass the comparison below.
    ASSERT_FALSE(served.empty());
    std::multiset<std::string> in_policy(ctx().script_hashes.begin(), ctx().script_hashes.end());
    EXPECT_EQ(served, in_policy);
    // The multisets sort both sides, so the order of the list itself has to be checked here.
    EXPECT_TRUE(std::is_sorted(ctx().script_hashes.begin(), ctx().script_hashes.end()));
    const std::string csp = content_security_policy(ctx(), "'self'", "");
    for (const auto& h : ctx().script_hashes) EXPECT_NE(csp.find(h), std::string::npos);
}

TEST(AppContext, PolicyKeepsEveryDirectiveInOrder) {
    const std::string csp = content_security_policy(ctx(), "tallowmere://localhost", "abc");
    std::string hashes;
    // The space goes before each hash, so the joined text follows 'self' directly and an empty
    // list would add nothing.
    for (const auto& h : ctx().script_hashes) hashes += " " + h;
    EXPECT_EQ(csp, "default-src 'self'; script-src 'self'" + hashes +
                       " 'nonce-abc'; style-src 'self' 'unsafe-inline'; connect-src tallowmere://localhost; "
                       "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
                       "object-src 'none'; base-uri 'none'");
}

TEST(AppContext, InjectedScriptComesFirstWithAFreshNonce) {
    PageOptions opts{"'self'", "window.x=1;"};
    auto a = serve_page_request(ctx(), "/", opts);
    // The same options again: only something made per request can make the two policies differ
    // below.
    auto b = serve_page_request(ctx(), "/", opts);
    ASSERT_TRUE(a && b);
    std::smatch m;
    const std::regex nonce_re("<script nonce=\"([A-Za-z0-9+/=]+)\">window\\.x=1;</script>");
    ASSERT_TRUE(std::regex_search(a->body, m, nonce_re));
    EXPECT_LT(a->body.find(m[0].str()), a->body.find("<script type=\"module\""));
    // The nonce in the tag must be the one in this reply's policy, or a browser would block the
    // inline script.
    EXPECT_NE(a->csp.find("'nonce-" + m[1].str() + "'"), std::string::npos);
    EXPECT_NE(a->csp, b->csp);
}

TEST(AppContext, ContentTypes) {
    struct Case {
        // The bytes are a std::string because content can hold NULs: the .ttf row passes its
        // length, 8, since its literal begins with one.
        std::string key, bytes, type;
    } cases[] = {
        {"/a.html", "", "text/html"},
        {"/assets/x-1.js", "", "text/javascript"},
        {"/a.css", "", "text/css"},
        {"/app-icon.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/f.woff2", "wOF2....", "application/font-woff"},
        {"/f.woff", "wOFF....", "application/font-woff"},
        {"/f.ttf", std::string("\x00\x01\x00\x00rest", 8), "application/font-sfnt"},
        {"/blob", "??", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key, c.bytes), c.type) << c.key;
}

TEST(AppContext, PercentDecoding) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    // Three escapes give the three UTF-8 bytes of one character.
    EXPECT_EQ(percent_decode("/%E4%BD%A0"), "/\xE4\xBD\xA0");
    // Malformed escapes stay as written: "zz" is not hex, and "%4" ends one digit short.
    EXPECT_EQ(percent_decode("/bad%zz%4"), "/bad%zz%4");
}

}  // namespace
}  // namespace tallow
