// The program as built embeds exactly what web/dist holds: every file is served
// with its own bytes, unknown paths answer the page, and the policy lists one
// hash per script, each the SHA-256 of a served script.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

#include "shell/shell_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string dist_sha256_b64(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, sizeof md);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(EmbeddedDist, ServesEveryFileOfWebDistWithMatchingScriptHashes) {
    const fs::path dist = fs::path(TM_SOURCE_DIR) / "web" / "dist";
    ASSERT_TRUE(fs::exists(dist / "index.html"));
    tmtest::TempDir dir;
    auto env = tmtest::scratch_env(dir.path());
    tmtest::Process shell({TM_PROGRAM_BINARY, "--browser"}, env, dir.path(), "tallowmere");
    ASSERT_TRUE(shell.wait_output("?token=", tmtest::kProgramBound)) << shell.err();
    std::smatch m;
    const std::string printed = shell.out();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")));
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    const httplib::Headers auth = {{"Cookie", "tallowmere_token_" + m[1].str() + "=" + m[2].str()}};

    std::multiset<std::string> script_hashes;
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path().filename().string().starts_with(".")) continue;
        const std::string key = "/" + fs::relative(it->path(), dist).generic_string();
        if (key == "/index.html") continue;  // served with the bridge put in
        SCOPED_TRACE(key);
        auto res = c.Get(key.c_str(), auth);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, tmtest::read_file(it->path()));
        const auto ext = it->path().extension();
        if (ext == ".js" || ext == ".mjs") {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
            script_hashes.insert("'sha256-" + dist_sha256_b64(res->body) + "'");
        }
    }
    auto page = c.Get("/no/such/asset", auth);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    const std::string csp = page->get_header_value("Content-Security-Policy");
    std::smatch script_src;
    ASSERT_TRUE(std::regex_search(csp, script_src, std::regex("script-src 'self'([^;]*)")));
    std::multiset<std::string> in_policy;
    const std::string sources = script_src[1];
    const std::regex hash_re("'sha256-[A-Za-z0-9+/=]+'");
    for (auto h = std::sregex_iterator(sources.begin(), sources.end(), hash_re); h != std::sregex_iterator(); ++h)
        in_policy.insert(h->str());
    EXPECT_EQ(in_policy, script_hashes);
}

}  // namespace
