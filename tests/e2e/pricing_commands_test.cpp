// pricing_status and refresh_pricing through tallowmere-call, with both price
// catalogues served on 127.0.0.1.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "e2e/call_runner.hpp"
#include "support/catalog_server.hpp"

namespace fs = std::filesystem;
using tmtest::CatalogServer;

namespace {

// Compared by address in the PricingHome constructor, so its text is never read. The default
// argument passes this same pointer, and a test that sets its own answers passes nullptr.
const char* kHeld = "held";

// A scratch home and a local server joined by two environment variables. Both base addresses name
// the same server, so the request path alone tells the catalogues apart: /api/models for the
// first, /api.json for the second. Each call on home sees the cache files left by earlier ones.
struct PricingHome {
    tme2e::CallHome home;
    CatalogServer server;
    explicit PricingHome(const char* answers = kHeld) {
        home.set_env("TALLOWMERE_PRICING_PRIMARY_BASE", server.base());
        home.set_env("TALLOWMERE_PRICING_SECONDARY_BASE", server.base());
        if (answers == kHeld) {
            server.set("/api/models", {200, "", false, true});
            server.set("/api.json", {200, "", false, true});
        }
    }
    fs::path pricing() const { return home.data_dir() / "pricing"; }
    // Writes the envelope with a timestamp counted back from now, so age_secs 60 means a cache
    // stored one minute ago. data is pasted in as raw JSON, which lets a case store malformed
    // entries. An empty folder means the normal pricing folder.
    void cache(const std::string& name, int64_t age_secs, const std::string& data, fs::path folder = {}) const {
        if (folder.empty()) folder = pricing();
        tmtest::write_bytes(folder / name, R"({"timestamp_secs":)" + std::to_string(std::time(nullptr) - age_secs) +
                                               R"(,"data":)" + data + "}");
    }
    std::string status() const {
        auto r = home.call("pricing_status");
        EXPECT_TRUE(r.ok) << r.stdout_text << r.stderr_text;
        // The reply's own bytes, keys in their order.
        const std::string head = "{\"ok\":true,\"value\":";
        // A reply of another shape is returned whole, so the caller's comparison fails and shows
        // it. Otherwise the head and the two closing characters, the brace and the newline, are
        // cut off.
        if (!r.stdout_text.starts_with(head) || !r.stdout_text.ends_with("}\n")) return r.stdout_text;
        return r.stdout_text.substr(head.size(), r.stdout_text.size() - head.size() - 2);
    }
};

// Builds n entries named m0, m1 and so on; costs(0) gives an empty object. The distinct counts
// used by the cases show which cache file was loaded.
std::string costs(int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i)
        out += std::string(i ? "," : "") + "\"m" + std::to_string(i) +
               R"(":{"input":1e-06,"output":2e-06,"cache_write":0.0,"cache_read":0.0,"context":0})";
    return out + "}";
}

// Key order and spacing matter here, because the result is compared with the reply's bytes.
// lastError is fixed to null, so this fits only states without a recorded failure.
std::string status_text(bool loaded, bool fetching, int models, int generation) {
    return std::string(R"({"loaded":)") + (loaded ? "true" : "false") + R"(,"fetching":)" +
           (fetching ? "true" : "false") + R"(,"lastError":null,"modelCount":)" + std::to_string(models) +
           R"(,"generation":)" + std::to_string(generation) + "}";
}

}  // namespace

TEST(PricingCommands, StartUpInstallsTheCacheAndRefreshesWhenItIsOld) {
    struct Case {
        const char* what;
        void (*prepare)(const PricingHome&);
        std::string status;
    } cases[] = {
        // (86,399 s: a few seconds' margin for the time between writing and reading.)
        {"fresh", [](const PricingHome& h) { h.cache("model-pricing-v5.json", 86'390, costs(1)); },
         status_text(true, false, 1, 1)},
        {"a day old", [](const PricingHome& h) { h.cache("model-pricing-v5.json", 86'400, costs(1)); },
         status_text(true, true, 1, 1)},
        {"older version, a minute old", [](const PricingHome& h) { h.cache("model-pricing-v3.json", 60, costs(3)); },
         status_text(true, true, 3, 1)},
        {"v4 before v3",
         [](const PricingHome& h) {
             // Both files are equally old, so age cannot decide between them. The expected count
             // of 2 shows that v4 was taken, as v3 would give 3.
             h.cache("model-pricing-v3.json", 60, costs(3));
             h.cache("model-pricing-v4.json", 60, costs(2));
         },
         status_text(true, true, 2, 1)},
        {"fresh and empty", [](const PricingHome& h) { h.cache("model-pricing-v5.json", 10, "{}"); },
         status_text(false, false, 0, 1)},
        {"an entry without cache_read",
         [](const PricingHome& h) {
             // The entry lacks one key, and the expected generation 0 shows that the cache was not
             // installed at all, unlike the fresh and empty one, which counts as generation 1.
             h.cache("model-pricing-v5.json", 10, R"({"m":{"input":1,"output":1,"cache_write":1}})");
         },
         status_text(false, true, 0, 0)},
        {"pricing is a link",
         [](const PricingHome& h) {
             // The file behind the link is fresh and well formed, so the link itself is the only
             // reason left for it not to load.
             h.cache("model-pricing-v5.json", 10, costs(1), h.home.data_dir() / "elsewhere");
             fs::create_directory_symlink(h.home.data_dir() / "elsewhere", h.pricing());
         },
         status_text(false, true, 0, 0)},
        {"no cache", [](const PricingHome&) {}, status_text(false, true, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PricingHome h;
        c.prepare(h);
        // "fetching" says whether start-up began a refresh (the call may end
        // before that refresh has reached the server).
        EXPECT_EQ(h.status(), c.status);
        // The hit count is checked just for cases that expect no refresh; for the others it would
        // depend on timing.
        if (c.status.find(R"("fetching":false)") != std::string::npos) EXPECT_EQ(h.server.hits("/api/models"), 0);
    }
}

TEST(PricingCommands, RefreshStoresWhatTheFirstCatalogueAnswers) {
    PricingHome h(nullptr);
    h.cache("model-pricing-v5.json", 10, costs(1));  // fresh: no refresh at start-up
    // Three models are offered, but c has a negative input price, so the command reports 2.
    h.server.set("/api/models", {200, R"({"openai":{"models":{"a":{"cost":{"input":3,"output":15}},)"
                                      R"("b":{"cost":{"input":1,"output":2}},"c":{"cost":{"input":-1,"output":2}}}}})"});
    auto r = h.home.call("refresh_pricing");
    ASSERT_TRUE(r.ok) << r.stdout_text;
    EXPECT_EQ(r.stdout_text, "{\"ok\":true,\"value\":2}\n");
    EXPECT_EQ(h.server.hits("/api.json"), 0);
    // The next start loads the new cache, fresh.
    EXPECT_EQ(h.status(), status_text(true, false, 2, 1));
    EXPECT_EQ(h.server.hits("/api/models"), 1);
}

TEST(PricingCommands, FailedRefreshNamesBothCataloguesAndKeepsTheCache) {
    PricingHome h(nullptr);
    h.cache("model-pricing-v5.json", 10, costs(1));
    const std::string before = tmtest::read_file(h.pricing() / "model-pricing-v5.json");
    // In the second case the bad byte follows {"openai":"caf, which is 14 bytes long, hence index
    // 14 in the message. A catalogue that parses but holds no models gives the same text as one
    // that is not JSON.
    struct Case {
        CatalogServer::Answer first, second;
        std::string error;
    } cases[] = {
        {{301, "{}"}, {200, "not json"},
         "all pricing sources failed (main catalog: unexpected HTTP 301; backup catalog: parse: empty or malformed)"},
        {{200, "{\"openai\":\"caf\xe9\"}"}, {200, R"({"openai":{"models":{}}})"},
         "all pricing sources failed (main catalog: price catalog is not UTF-8: invalid utf-8 sequence of 1 bytes "
         "from index 14; backup catalog: parse: empty or malformed)"},
    };
    for (const auto& c : cases) {
        h.server.set("/api/models", c.first);
        h.server.set("/api.json", c.second);
        auto r = h.home.call("refresh_pricing");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // Compared byte for byte after each failure, so even a rewritten timestamp would show.
        EXPECT_EQ(tmtest::read_file(h.pricing() / "model-pricing-v5.json"), before);
    }
    EXPECT_EQ(h.status(), status_text(true, false, 1, 1));
}

TEST(PricingCommands, RefreshWhileStartUpRefreshes) {
    PricingHome h;  // no cache: start-up asks a catalogue that holds its answer
    // Start-up and the command run in the same call. The held answer keeps the first refresh open,
    // so the command meets it and is refused.
    auto r = h.home.call("refresh_pricing");
    EXPECT_EQ(r.error, "Pricing refresh is already running");
}
