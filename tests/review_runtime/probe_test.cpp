// The readiness probe against fake listeners: refused means nothing listens;
// a listener must prove itself with the credential before its status counts;
// a credential that is not exactly 64 lower-case hex bytes in a plain file
// counts as none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "review_runtime/probe.hpp"
#include "support/fake_runtime.hpp"
#include "support/test_support.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::FakeRuntime;
using tmtest::TempDir;

// Listens on a free port and never accepts: the kernel completes the
// handshake, nothing ever answers.
struct SilentListener {
    // Owns the listening socket, so the port is given back when the listener goes out of scope. It
    // must be open before the constructor body runs, which binds it.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address stays 0, which makes bind pick a free one. The length is both
        // input and output for getsockname, so it cannot be a constant.
        socklen_t len = sizeof a;
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd.get(), 8);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
};

// Folds an outcome into one string so that a table row can name what it expects. Only Failed shows
// its own code; the other two kinds show their names.
std::string code_of(const ProbeOutcome& o) {
    switch (o.kind) {
        case ProbeOutcome::Kind::NotListening: return "NotListening";
        case ProbeOutcome::Kind::Verified: return "Verified";
        case ProbeOutcome::Kind::Failed: return o.code;
    }
    return "";
}

TEST(Probe, NothingListeningIsToldApart) {
    TempDir dir;
    // The folder holds no credential either, so a refused connection is reported ahead of a
    // missing credential.
    EXPECT_EQ(code_of(probe_runtime(dir.path(), static_cast<uint16_t>(tmtest::free_loopback_port()))), "NotListening");
}

// Without a credential nothing of ours can be there: the port is taken. With
// one, a listener that accepts and never answers (our runtime with every
// worker held, say) is a runtime not answering, after the two seconds.
TEST(Probe, SilentListenerIsUnavailableAfterTwoSecondsWithACredentialPortInUseAtOnceWithout) {
    TempDir dir;
    SilentListener silent;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(probe_runtime(dir.path(), silent.port)), "REVIEW_RUNTIME_PORT_IN_USE");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // The listener and the folder stay the same, so the credential alone turns the answer from a
    // taken port into a runtime that does not answer.
    tmtest::write_credential(dir.path());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(probe_runtime(dir.path(), silent.port)), "REVIEW_RUNTIME_UNAVAILABLE");
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the probe really waited, with 100 ms of slack under its two
    // seconds. The upper bound is twice that wait.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
}

// Each row puts something different at the credential's path while the same kind of listener
// answers. Only the first row may be verified; the others count as having no credential, so the
// port is reported as taken.
TEST(Probe, CredentialMustBeSixtyFourLowerHexBytesInAPlainFile) {
    const std::string good = tmtest::kTestCredential;
    std::string upper = good;
    // This changes only the letters a to f, so the row needs a credential with at least one of
    // them. The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* expected;
    } cases[] = {
        {"the right file", [&](const fs::path& e) { tmtest::write_credential(e, good); }, "Verified"},
        {"a trailing line end", [&](const fs::path& e) { tmtest::write_credential(e, good + "\n"); },
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"upper case", [&](const fs::path& e) { tmtest::write_credential(e, upper); }, "REVIEW_RUNTIME_PORT_IN_USE"},
        {"a link to the right file",
         [&](const fs::path& e) {
             // The target holds the right bytes and lies outside the evidence folder, so being a
             // link is the sole reason for the refusal.
             tmtest::write_bytes(e.parent_path() / "real.token", good);
             fs::create_symlink(e.parent_path() / "real.token", e / "local-api.token");
         },
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"a directory", [&](const fs::path& e) { fs::create_directories(e / "local-api.token"); },
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"missing", [&](const fs::path&) {}, "REVIEW_RUNTIME_PORT_IN_USE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path evidence = dir.path() / "evidence";
        const int port = tmtest::free_loopback_port();
        // The fake gets a folder apart from the evidence folder, so the probe reads only what the
        // row has written there.
        FakeRuntime fake(dir.path() / "unused", port);
        fake.start();
        fs::create_directories(evidence);
        c.make(evidence);
        EXPECT_EQ(code_of(probe_runtime(evidence, static_cast<uint16_t>(port))), c.expected);
    }
}

// Without the right proof the answer is a taken port whatever the status says: a missing proof
// with 503 still gives PORT_IN_USE. With the right proof, a bad status or body gives UNAVAILABLE.
TEST(Probe, ProofDecidesBeforeTheStatus) {
    struct Case {
        const char* what;
        FakeRuntime::Proof proof;
        int status;
        // The overlong body is valid JSON that says READY: 25 bytes before the padding, 4096 of
        // padding and 2 after it make 4123, so length alone refuses it.
        std::string body;
        const char* expected;
    } cases[] = {
        {"ready, more members", FakeRuntime::Proof::Right, 200, R"({"version":1,"status":"READY","x":[1]} )" "\n",
         "Verified"},
        {"upper-case proof", FakeRuntime::Proof::UpperCase, 200, R"({"status":"READY"})", "REVIEW_RUNTIME_PORT_IN_USE"},
        {"no proof", FakeRuntime::Proof::Missing, 200, R"({"status":"READY"})", "REVIEW_RUNTIME_PORT_IN_USE"},
        {"no proof, 503", FakeRuntime::Proof::Missing, 503, "", "REVIEW_RUNTIME_PORT_IN_USE"},
        {"right proof, 503", FakeRuntime::Proof::Right, 503, R"({"status":"READY"})", "REVIEW_RUNTIME_UNAVAILABLE"},
        {"not ready", FakeRuntime::Proof::Right, 200, R"({"status":"STARTING"})", "REVIEW_RUNTIME_UNAVAILABLE"},
        {"lower-case ready", FakeRuntime::Proof::Right, 200, R"({"status":"ready"})", "REVIEW_RUNTIME_UNAVAILABLE"},
        {"text after the value", FakeRuntime::Proof::Right, 200, R"({"status":"READY"}x)", "REVIEW_RUNTIME_UNAVAILABLE"},
        {"body too long", FakeRuntime::Proof::Right, 200,
         R"({"status":"READY","pad":")" + std::string(4096, 'p') + "\"}", "REVIEW_RUNTIME_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const int port = tmtest::free_loopback_port();
        FakeRuntime fake(dir.path(), port);
        // Set before the listener starts, so that its first reply already follows the row.
        fake.proof(c.proof).status(c.status).body(c.body);
        fake.start();
        EXPECT_EQ(code_of(probe_runtime(dir.path(), static_cast<uint16_t>(port))), c.expected);
    }
}

TEST(Probe, EveryProbeSendsAFreshChallengeAndTheAppOrigin) {
    TempDir dir;
    const int port = tmtest::free_loopback_port();
    FakeRuntime fake(dir.path(), port);
    fake.start();
    for (int i = 0; i < 5; ++i) {
        auto o = probe_runtime(dir.path(), static_cast<uint16_t>(port));
        // An ASSERT, because the checks below read the verified part and follow its channel
        // pointer.
        ASSERT_EQ(o.kind, ProbeOutcome::Kind::Verified);
        EXPECT_EQ(o.verified.credential, tmtest::kTestCredential);
        EXPECT_EQ(o.verified.port, port);
        // The verified channel stays open for the requests that follow.
        EXPECT_TRUE(o.verified.channel->alive());
    }
    const auto challenges = fake.challenges();
    // The set drops duplicates: five different challenges leave 5 entries, while one repeated
    // challenge would leave 4.
    EXPECT_EQ(std::set<std::string>(challenges.begin(), challenges.end()).size(), 5u);
    for (const auto& c : challenges) EXPECT_EQ(c.size(), 36u);
    for (const auto& o : fake.origins()) EXPECT_EQ(o, "tallowmere://localhost");
}

}  // namespace
}  // namespace tallow
