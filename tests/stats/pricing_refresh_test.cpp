/*
 * Checks the way prices take from a downloaded catalogue to the table in use. extract_price_table
 * turns the JSON into prices per token, fetch_catalog gets the text over HTTP, and
 * refresh_pricing_catalog joins the two: it tries a first and then a second source, installs the
 * result and writes the cache file. Local servers play both sources and count their requests. The
 * table, the last error and the running flag are process-wide, so the refresh test resets them
 * before and after itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "stats/fetch/catalog_fetch.hpp"
#include "stats/pricing_cache.hpp"
#include "stats/pricing_refresh.hpp"
#include "support/catalog_server.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using tmtest::CatalogServer;
using tmtest::ScopedEnv;

namespace {

// The second argument is raw text placed after the cost object, so it must bring its own leading
// comma.
std::string model(const std::string& cost, const std::string& more = "") {
    return R"({"cost":)" + cost + more + "}";
}

// Puts the process-wide state back as a fresh process has it.
struct CleanPrices {
    // The destructor also removes the fetcher, so that no later test goes to the network through
    // one installed here.
    CleanPrices() { reset(); }
    ~CleanPrices() {
        reset();
        set_catalog_fetcher(nullptr);
    }
    static void reset() {
        install_pricing_table({});
        set_pricing_error(std::nullopt);
        // A flag left set would make the next refresh in this process fail at once as already
        // running.
        pricing_refresh_running() = false;
    }
};

}  // namespace

// Catalogue prices are per million tokens and table prices per token, so an input of 3 becomes
// 3e-06.
TEST(PricingRefresh, ExtractsTheProviderGroups) {
    const std::string two = R"({"openai":{"models":{"a":)" + model(R"({"input":3,"output":15})") + R"(,"b":)" +
                            model(R"({"input":0.5,"output":1,"cache_write":2,"cache_read":-1})",
                                  R"(,"limit":{"context":200000})") +
                            "}}}";
    auto table = extract_price_table(two);
    ASSERT_TRUE(table) << table.error();
    ASSERT_EQ(table->size(), 2u);
    // The expected output price is the double that 15 * 1e-6 gives; dividing 15 by a million gives
    // 1.5e-05, and this exact comparison would fail.
    EXPECT_EQ(table->at("a"), (ModelCosts{3e-06, 1.4999999999999999e-05, 0, 0, 0}));
    EXPECT_EQ(table->at("a").output, 15 * 1e-6);
    // A negative cache price only becomes 0, whereas a negative input or output price drops the
    // model.
    EXPECT_EQ(table->at("b"), (ModelCosts{0.5e-6, 1e-6, 2e-6, 0, 200000}));

    const std::string priced = model(R"({"input":1,"output":1})");
    // The two prices differ so that, where two providers list the same model "x", its input price
    // tells whose entry was kept.
    const std::string dearer = model(R"({"input":9,"output":9})");
    struct Case {
        std::string doc;
        std::vector<std::string> keys;  // empty: no table
        // Zero means that the price is not checked, for cases that are about the keys alone.
        double input_of_x = 0;
    } cases[] = {
        // Skipped models: a negative, missing or mistyped price, no cost at all.
        {R"({"openai":{"models":{"x":)" + priced + R"(,"n":)" + model(R"({"input":-1,"output":1})") + R"(,"o":)" +
             model(R"({"input":1})") + R"(,"s":)" + model(R"({"input":"1","output":1})") + R"(,"c":{}}}})",
         {"x"}, 1e-6},
        // A later primary provider replaces, an auxiliary one does not.
        {R"({"anthropic":{"models":{"x":)" + dearer + R"(}},"openai":{"models":{"x":)" + priced + "}}}", {"x"}, 1e-6},
        {R"({"opencode":{"models":{"x":)" + dearer + R"(}},"openai":{"models":{"x":)" + priced + "}}}", {"x"}, 1e-6},
        {R"({"opencode":{"models":{"x":)" + priced + R"(}},"opencode-go":{"models":{"x":)" + dearer + "}}}", {"x"}, 1e-6},
        // Secondary providers: keyed by provider, text output required when listed.
        {R"({"deepseek":{"models":{"a":)" + model(R"({"input":1,"output":1})", R"(,"modalities":{"output":["image"]})") +
             R"(,"b":)" + model(R"({"input":1,"output":1})", R"(,"modalities":{"output":["image","text"]})") +
             R"(,"c":)" + model(R"({"input":1,"output":1})", R"(,"modalities":{"output":[]})") + R"(,"d":)" + priced +
             R"(,"e":)" + model(R"({"input":1,"output":1})", R"(,"modalities":{"output":"image"})") + "}}}",
         {"deepseek/b", "deepseek/d", "deepseek/e"}},
        {R"({"openai":{"models":{"x":)" + model(R"({"input":1,"output":1})", R"(,"modalities":{"output":[]})") +
             R"(}},"unknown":{"models":{"y":)" + priced + "}}}",
         {"x"}, 1e-6},
        // Nothing usable, or not a catalogue at all.
        {R"({"openai":{"models":{"x":{"name":"no cost"}}},"xai":{"models":[]}})", {}},
        {"[1]", {}},
        {R"({"openai":)", {}},
    };
    for (const auto& c : cases) {
        auto t = extract_price_table(c.doc);
        if (c.keys.empty()) {
            ASSERT_FALSE(t) << c.doc;
            // The same message covers valid JSON without a usable price, a document that is not an
            // object, and text that breaks off.
            EXPECT_EQ(t.error(), "parse: empty or malformed");
            continue;
        }
        ASSERT_TRUE(t) << c.doc;
        std::vector<std::string> keys;
        for (const auto& [k, v] : *t) keys.push_back(k);
        // The expected lists are in sorted order, so the comparison does not depend on how the
        // table orders its entries.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys) << c.doc;
        if (c.input_of_x) EXPECT_EQ(t->at("x").input, c.input_of_x) << c.doc;
    }

    // Context: a plain non-negative integer below 2^32, else 0.
    for (auto [limit, context] : std::vector<std::pair<std::string, uint32_t>>{
             {"4294967295", 4294967295u}, {"4294967296", 0}, {"1e3", 0}, {"1000.0", 0}, {"-1", 0}, {"\"9\"", 0}}) {
        // The limit is pasted in as it is written, so 1e3 and 1000.0 reach the parser in a
        // non-integer form. A limit that cannot be used leaves the model in the table with a
        // context of 0.
        auto t = extract_price_table(R"({"xai":{"models":{"x":)" +
                                     model(R"({"input":1,"output":1})", R"(,"limit":{"context":)" + limit + "}") + "}}}");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->at("x").context, context) << limit;
    }

    auto bad = extract_price_table("{\"openai\":\"\xff\"}");
    ASSERT_FALSE(bad);
    // The bytes {"openai":" take up indexes 0 to 10, which puts the bad byte at 11.
    EXPECT_EQ(bad.error(), "price catalog is not UTF-8: invalid utf-8 sequence of 1 bytes from index 11");
}

TEST(PricingRefresh, TriesTheSecondCatalogueAndKeepsTheTableOnFailure) {
    // Gives the test its own folders, so the cache file that a refresh writes is not the user's.
    tmtest::IsolatedEnv env;
    CleanPrices clean;
    CatalogServer first, second;
    ScopedEnv a("TALLOWMERE_PRICING_PRIMARY_BASE", first.base().c_str());
    ScopedEnv b("TALLOWMERE_PRICING_SECONDARY_BASE", second.base().c_str());
    use_network_catalog_fetch();
    const std::string one = R"({"openai":{"models":{"m":{"cost":{"input":1,"output":2}}}}})";
    // The two documents hold one and two models, so the count alone tells which of them was
    // installed.
    const std::string two = R"({"xai":{"models":{"m":{"cost":{"input":1,"output":2}},"n":{"cost":{"input":1,"output":2}}}}})";

    // The first answers: the second is not asked.
    first.set("/api/models", {200, two});
    install_pricing_table({{"old", ModelCosts{}}});
    const uint64_t generation = pricing_generation();
    auto count = refresh_pricing_catalog();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(second.hits("/api.json"), 0);
    PricingStatus s = read_pricing_status();
    EXPECT_EQ(s.modelCount, 2u);  // nothing of the old table kept
    // One more than before: a refresh installs its table once, and a reader can notice the change
    // by the number.
    EXPECT_EQ(s.generation, generation + 1);
    EXPECT_FALSE(s.fetching);
    auto cached = load_pricing_cache(*pricing_cache_path());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->table.size(), 2u);

    // The first fails: the second's table, gzip-encoded.
    first.set("/api/models", {404, two});
    second.set("/api.json", {200, one, true});
    count = refresh_pricing_catalog();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);

    // Both fail: the message names both, the table and the file stay, and the
    // next refresh is not refused.
    const std::string before = tmtest::read_file(*pricing_cache_path());
    // One source fails by its status and the other by its content, so the message must carry a
    // different reason for each. The redirect counts as a failure and is not followed.
    first.set("/api/models", {301, ""});
    second.set("/api.json", {200, "{not json"});
    const std::string message =
        "all pricing sources failed (main catalog: unexpected HTTP 301; backup catalog: parse: empty or malformed)";
    count = refresh_pricing_catalog();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), message);
    s = read_pricing_status();
    EXPECT_EQ(s.lastError, message);
    // The single model is from the second source's earlier answer, still in place after the
    // failure.
    EXPECT_EQ(s.modelCount, 1u);
    EXPECT_FALSE(s.fetching);
    // Comparing the bytes covers the timestamp too: a failed refresh must not make old prices look
    // newly fetched.
    EXPECT_EQ(tmtest::read_file(*pricing_cache_path()), before);

    // A success clears the error; a refresh while one runs is refused and
    // changes nothing.
    second.set("/api.json", {200, one});
    // That this call runs at all shows that the failed one cleared the running flag.
    ASSERT_TRUE(refresh_pricing_catalog());
    EXPECT_EQ(read_pricing_status().lastError, std::nullopt);
    set_pricing_error("earlier");
    // Stands for a refresh in progress without needing a second thread. The refused call must
    // leave the flag set, since it belongs to the run that is under way, and must not replace that
    // run's error with its own.
    pricing_refresh_running() = true;
    count = refresh_pricing_catalog();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "Pricing refresh is already running");
    EXPECT_TRUE(read_pricing_status().fetching);
    EXPECT_EQ(read_pricing_status().lastError, "earlier");
}

TEST(PricingRefresh, FetchFailures) {
    CatalogServer server;
    // A decoded body of exactly 32 MiB is taken, one byte more is not.
    std::string body(size_t(kMaxPricingBytes), ' ');
    server.set("/exact", {200, body, true});
    server.set("/over", {200, body + " ", true});
    server.set("/moved", {302, "{}"});
    auto exact = fetch_catalog(server.base(), "/exact");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), body.size());
    EXPECT_EQ(fetch_catalog(server.base(), "/over").error(), "pricing response too large");
    EXPECT_EQ(fetch_catalog(server.base(), "/moved").error(), "unexpected HTTP 302");

    // Addresses refused before any connection.
    for (const char* base : {"http://example.org", "http://127.0.0.1.example.org", "ftp://127.0.0.1",
                             "https://127.0.0.1/path", "http://127.0.0.1:", "http://[::1", ""}) {
        auto r = fetch_catalog(base, "/api.json");
        ASSERT_FALSE(r) << base;
        // Only the prefix is compared, as the words after it depend on the cause.
        EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
    }
    EXPECT_EQ(server.hits("/api.json"), 0);
    auto closed = fetch_catalog(tmtest::kClosedCatalogBase, "/api.json");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("network: ")) << closed.error();
}

TEST(PricingRefresh, RefusesAnUntrustedCertificate) {
    tmtest::TempDir dir;
    const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    // The certificate is self-signed and names the IP address as its subject alternative name, so
    // the host matches and the only thing wrong with it is that no known authority vouches for it.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
    // Created only after the command has succeeded, because it needs both files.
    CatalogServer server(cert, key);
    server.set("/api.json", {200, R"({"openai":{"models":{"m":{"cost":{"input":1,"output":2}}}}})"});
    auto r = fetch_catalog(server.base(), "/api.json");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
    // The handshake fails before a request is sent, so the server has seen none.
    EXPECT_EQ(server.hits("/api.json"), 0);

    // The same server is trusted once its certificate is in the store the
    // system's default paths name.
    ScopedEnv trust("SSL_CERT_FILE", cert.c_str());
    auto trusted = fetch_catalog(server.base(), "/api.json");
    EXPECT_TRUE(trusted) << trusted.error();
}
