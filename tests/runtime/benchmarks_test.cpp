// Benchmark comparisons kept by the real runtime: stored under their UUID,
// a conflicting second version refused, pages newest first, the review of a
// comparison with its unsaved default; and the route table's 404 and 405.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

using nlohmann::json;

// Drives a real runtime process over HTTP and checks what it answers about stored comparisons. The
// first test is one long story on a single data folder: it fills the store with ids 1 to 40, and
// the paging, review and restart checks all rely on that exact content and posting order. uuid_of
// pads its number to twelve digits, so each comparison can be named by its place in that order.
// The second test needs no stored data and walks a table of method and path pairs.
std::string uuid_of(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

TEST(RuntimeBenchmarks, KeepsComparisonsByIdNewestFirstWithTheirReviews) {
    tmtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    RuntimeProcess process(data, RuntimeProcess::AnyFreePort{});
    Api api(data, process.port());

    EXPECT_EQ(api.get("/api/benchmarks?offset=0&limit=30")->body, "[]");
    const json comparison = {{"id", uuid_of(1)}, {"baseline", {{"agent", "claude"}}}, {"candidate", {{"agent", "codex"}}},
                             {"modelVersion", 1}, {"promptVersion", "execution-2-review"}, {"metricsVersion", 1}};
    auto r = api.post("/api/benchmarks", comparison.dump());
    ASSERT_EQ(r->status, 200);
    // Compared as parsed JSON, so the order of members in the answer does not matter.
    EXPECT_EQ(json::parse(r->body), comparison);
    // The same content again, members in another order: accepted as it is.
    r = api.post("/api/benchmarks", R"({"metricsVersion":1,"promptVersion":"execution-2-review","modelVersion":1,)"
                                    R"("candidate":{"agent":"codex"},"baseline":{"agent":"claude"},"id":")" +
                                        uuid_of(1) + "\"}");
    EXPECT_EQ(r->status, 200);
    // Same id with one value changed. The stored copy must survive the refusal, which the last
    // entry of the second page confirms further down.
    json changed = comparison;
    changed["modelVersion"] = 2;
    r = api.post("/api/benchmarks", changed.dump());
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, R"({"code":"BENCHMARK_CONFLICT"})");
    // In turn: no id, an id that is no UUID, an array instead of an object, and JSON cut short.
    for (const std::string bad : {R"({"baseline":{}})", R"({"id":"not-a-uuid"})", "[1]", "{"}) {
        r = api.post("/api/benchmarks", bad);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(r->body, R"({"code":"INVALID_REQUEST"})") << bad;
    }

    // An id alone is enough to be accepted. With comparison 1 already stored this makes 40.
    for (int n = 2; n <= 40; ++n) ASSERT_EQ(api.post("/api/benchmarks", json{{"id", uuid_of(n)}}.dump())->status, 200);
    json page = json::parse(api.get("/api/benchmarks?offset=0&limit=35")->body);
    ASSERT_EQ(page.size(), 35u);
    EXPECT_EQ(page[0]["id"], uuid_of(40));
    // Newest first, index i holds id 40 - i, so index 34 holds 6. The next page starts at offset
    // 35 with id 5 and has only five entries left, ending with id 1.
    EXPECT_EQ(page[34]["id"], uuid_of(6));
    page = json::parse(api.get("/api/benchmarks?offset=35&limit=30")->body);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page[4], comparison);
    EXPECT_EQ(api.get("/api/benchmarks?offset=x&limit=1")->status, 400);

    const std::string review = "/api/benchmarks/" + uuid_of(1) + "/review";
    EXPECT_EQ(api.get(review)->body, R"({"comparability":"automatic","judgments":{},"taskPairs":{}})");
    const json saved = {{"judgments", {{"T1", "better"}}}, {"comparability", "manual"}, {"taskPairs", json::object()}};
    r = api.put(review, saved.dump());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), saved);
    EXPECT_EQ(json::parse(api.get(review)->body), saved);
    // A well-formed UUID that was not posted and a plain "x" get the same 404, and PUT cannot
    // create a review for a comparison that does not exist.
    for (const std::string& path : {"/api/benchmarks/" + uuid_of(99) + "/review", std::string("/api/benchmarks/x/review")}) {
        r = api.get(path);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, R"({"code":"BENCHMARK_NOT_FOUND"})") << path;
        EXPECT_EQ(api.put(path, "{}")->body, R"({"code":"BENCHMARK_NOT_FOUND"})") << path;
    }

    // Kept across a restart.
    process.close_stdin();
    // The first process must be gone before a second one opens the same data folder. Closing its
    // stdin is what makes it exit, with code 0.
    ASSERT_EQ(process.exit_within(5s), std::optional<int>(0));
    RuntimeProcess again(data, RuntimeProcess::AnyFreePort{});
    Api after(data, again.port());
    EXPECT_EQ(json::parse(after.get(review)->body), saved);
    EXPECT_EQ(json::parse(after.get("/api/benchmarks?offset=0&limit=1")->body)[0]["id"], uuid_of(40));
}

TEST(RuntimeBenchmarks, KnownPathsRefuseOtherMethodsAndUnknownOnesAreMissing) {
    RuntimeFixture f;
    auto& api = f.api;
    const std::string upgrade = R"({"code":"REVIEW_SERVICE_UPGRADE_REQUIRED"})";
    // The ids "x" and "abc" were not stored, yet these rows expect 405: the method is refused
    // whether or not the id exists. Both statuses carry the same body.
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/api/reviews/stream", 405},        {"POST", "/api/reviews", 405},
        {"GET", "/api/reviews/preview", 405},       {"PUT", "/v1/review-model/test", 405},
        {"POST", "/v1/review-model/config", 405},   {"GET", "/v1/evidence/snapshots/abc", 405},
        {"POST", "/api/benchmarks/x/review", 405},  {"GET", "/api/reviews/x/cancel", 405},
        {"GET", "/api/nothing", 404},               {"GET", "/v1/review-model", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Converted to std::string because comparing the char pointers with literals would compare
        // addresses. A method other than GET or POST is sent as PUT.
        auto r = std::string(c.method) == "GET"    ? api.get(c.path)
                 : std::string(c.method) == "POST" ? api.post(c.path, "{}")
                                                   : api.put(c.path, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, upgrade);
    }
}

}  // namespace
}  // namespace tallow
