// The review runtime service as the desktop meets it: a fresh credential
// before the port listens, proof and readiness, one runtime per data folder,
// the Host, Origin and bearer checks, the end of standard input ending it, and
// connections that send nothing locking nobody out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "review_runtime/diagnostics.hpp"
#include "review_runtime/probe.hpp"
#include "review_runtime/review_runtime.hpp"
#include "support/fake_runtime.hpp"
#include "support/test_support.hpp"
#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RuntimeService, WritesAFreshCredentialProvesItselfAndStopsAtEndOfInput) {
    tmtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path evidence = data / "evidence";
    tmtest::write_credential(evidence, std::string(64, 'a'));  // a previous start's
    RuntimeProcess service(data, RuntimeProcess::AnyFreePort{});
    const int port = service.port();
    const auto o = probe_until_ready(evidence, port);
    ASSERT_EQ(o.kind, ProbeOutcome::Kind::Verified) << o.code;
    EXPECT_NE(o.verified.credential, std::string(64, 'a'));
    struct stat st {};
    ASSERT_EQ(::lstat((evidence / "local-api.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    // A second runtime of the same data folder leaves, the credential untouched.
    const std::string credential = tmtest::read_file(evidence / "local-api.token");
    RuntimeProcess second(data, tmtest::free_loopback_port());
    const auto second_exit = second.exit_within(5s);
    ASSERT_TRUE(second_exit);
    EXPECT_NE(*second_exit, 0);
    EXPECT_EQ(tmtest::read_file(evidence / "local-api.token"), credential);

    service.close_stdin();
    EXPECT_EQ(service.exit_within(5s), std::optional<int>(0));
}

TEST(RuntimeService, TakenPortEndsItWithAnError) {
    tmtest::TempDir dir;
    const int port = tmtest::free_loopback_port();
    tmtest::FakeRuntime other(dir.path() / "other", port);
    other.start();
    RuntimeProcess service(dir.path() / "data", port);
    const auto code = service.exit_within(5s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
}

TEST(RuntimeService, RefusesForeignHostsOriginsAndCredentials) {
    tmtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    RuntimeProcess service(data, RuntimeProcess::AnyFreePort{});
    const int port = service.port();
    ASSERT_EQ(probe_until_ready(data / "evidence", port).kind, ProbeOutcome::Kind::Verified);
    const std::string credential = tmtest::read_file(data / "evidence/local-api.token");
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        httplib::Headers headers;
        int status;
        std::string body;
    } cases[] = {
        {"foreign origin", "GET", "/v1/runtime/status",
         {{"Host", host}, {"Origin", "http://evil.example"}, {"X-Tallowmere-Challenge", "x"}}, 403,
         R"({"code":"FORBIDDEN"})"},
        {"foreign host", "GET", "/v1/reviews",
         {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "tallowmere://localhost"},
          {"Authorization", "Bearer " + credential}},
         403, R"({"code":"FORBIDDEN"})"},
        // A check of the first Host alone would let the second through.
        {"repeated host, the right one first", "GET", "/v1/reviews",
         {{"Host", host}, {"Host", "evil.example"}, {"Origin", "tallowmere://localhost"},
          {"Authorization", "Bearer " + credential}},
         403, R"({"code":"FORBIDDEN"})"},
        {"repeated right host", "GET", "/v1/reviews",
         {{"Host", host}, {"Host", host}, {"Origin", "tallowmere://localhost"},
          {"Authorization", "Bearer " + credential}},
         403, R"({"code":"FORBIDDEN"})"},
        {"no bearer", "GET", "/api/reviews", {{"Host", host}, {"Origin", "tallowmere://localhost"}}, 401,
         R"({"code":"UNAUTHORIZED"})"},
        {"wrong bearer", "GET", "/api/reviews",
         {{"Host", host}, {"Origin", "tallowmere://localhost"}, {"Authorization", "Bearer " + std::string(64, '0')}},
         401, R"({"code":"UNAUTHORIZED"})"},
        {"unknown route", "GET", "/no/such/route",
         {{"Host", host}, {"Origin", "tallowmere://localhost"}, {"Authorization", "Bearer " + credential}}, 404,
         R"({"code":"REVIEW_SERVICE_UPGRADE_REQUIRED"})"},
        {"status by POST", "POST", "/v1/runtime/status",
         {{"Host", host}, {"Origin", "tallowmere://localhost"}, {"X-Tallowmere-Challenge", "x"}}, 405,
         R"({"code":"REVIEW_SERVICE_UPGRADE_REQUIRED"})"},
    };
    httplib::Client client("127.0.0.1", port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = std::string(c.method) == "GET" ? client.Get(c.path, c.headers)
                                                  : client.Post(c.path, c.headers, "", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_FALSE(res->has_header("X-Tallowmere-Proof"));
    }
}

// Whether the peer of `fd` has closed it within `limit` (a read sees its end).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(RuntimeService, IdleConnectionsLockNobodyOutAndAreClosed) {
    tmtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    RuntimeProcess service(data, RuntimeProcess::AnyFreePort{});
    const int port = service.port();
    auto desktop = probe_until_ready(data / "evidence", port);
    ASSERT_EQ(desktop.kind, ProbeOutcome::Kind::Verified);
    // The desktop's connection: a request with the credential, as every
    // command after the probe sends.
    HttpChannel& channel = *desktop.verified.channel;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(port)},
        {"Origin", "tallowmere://localhost"},
        {"Authorization", "Bearer " + desktop.verified.credential}};
    const auto config_answered = [&] {
        if (!channel.send_request("GET", "/v1/review-model/config", headers, {}, std::chrono::steady_clock::now() + 10s))
            return false;
        auto head = channel.read_head(std::chrono::steady_clock::now() + 10s);
        return head && head->status == 200 && channel.read_body(*head, 4096, std::chrono::steady_clock::now() + 10s);
    };
    ASSERT_TRUE(config_answered());

    // More sockets than the runtime has request threads, and more than it
    // keeps waiting: connected and silent, or stopping in the middle of a head.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 600; ++i) {
        auto fd = connect_loopback(static_cast<uint16_t>(port), std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(fd) << i;
        if (i % 10 == 0) ASSERT_GT(::send(fd->get(), "GET /v1/runtime/status HTTP/1.1\r\nHost: 1", 40, 0), 0);
        idle.push_back(std::move(*fd));
    }

    // The desktop is still answered: a new probe, and an authenticated
    // request on a new connection. (Before, each silent socket held one of
    // the runtime's threads for an hour.)
    const auto asked = std::chrono::steady_clock::now();
    auto again = probe_runtime(data / "evidence", static_cast<uint16_t>(port));
    EXPECT_EQ(again.kind, ProbeOutcome::Kind::Verified) << again.code;
    Api api(data, port);
    auto r = api.get("/v1/review-model/config");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);

    // A silent socket is closed once its head is overdue; the desktop's
    // connection, which carried the credential, stays and serves.
    size_t closed = 0;
    for (auto& fd : idle) closed += closed_by_peer(fd.get(), 30000ms) ? 1 : 0;
    EXPECT_EQ(closed, idle.size());
    EXPECT_TRUE(config_answered());
    std::this_thread::sleep_for(6s);  // past the time a new connection has for its head
    EXPECT_TRUE(channel.alive());
    EXPECT_TRUE(config_answered());
}

TEST(RuntimeService, TheDesktopLaunchesReusesAndStopsIt) {
    tmtest::TempDir dir;
    const fs::path data = dir.path() / "data";
    const uint16_t port = static_cast<uint16_t>(tmtest::free_loopback_port());
    const fs::path resource = fs::path(TM_REVIEW_RUNTIME_BINARY).parent_path().parent_path().parent_path();
    auto codes = [&] {
        std::vector<std::string> out;
        const std::string log = tmtest::read_file(data / "evidence" / kDiagnosticsLogName);
        for (size_t at = 0; at < log.size();) {
            const size_t end = log.find('\n', at);
            out.push_back(log.substr(at + 25, end - at - 25));
            at = end + 1;
        }
        return out;
    };
    {
        ReviewRuntime runtime(port);
        auto c = runtime.connection(resource, data);
        ASSERT_TRUE(c) << c.error();
        // A second program finds it running and proves it again.
        ReviewRuntime other(port);
        auto reused = other.connection(resource, data);
        ASSERT_TRUE(reused) << reused.error();
        other.shutdown();
        runtime.shutdown();
    }
    EXPECT_EQ(codes(), (std::vector<std::string>{"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY",
                                                 "DESKTOP_RUNTIME_REUSED", "DESKTOP_RUNTIME_EXITED"}));
}

}  // namespace
}  // namespace tallow
