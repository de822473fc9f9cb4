#include "stats/fetch/catalog_fetch.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "stats/pricing_cache.hpp"
#include "stats/pricing_refresh.hpp"

namespace tallow {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(20);

bool is_loopback_literal(std::string_view host) {
    if (host == "[::1]") return true;
    in_addr v4{};
    const std::string h(host);
    return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The address must be scheme://host[:port] and nothing else; plain http only to
// this machine, where no certificate can be had for a test server.
std::expected<void, std::string> check_base(std::string_view base) {
    const bool https = base.starts_with("https://");
    if (!https && !base.starts_with("http://"))
        return std::unexpected("catalog address must start with https://: " + std::string(base));
    std::string_view rest = base.substr(https ? 8 : 7);
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid catalog address: " + std::string(base));
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::unexpected("invalid catalog address: " + std::string(base));
            port = after.substr(1);
        }
    } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    const auto bad_char = [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':');
    };
    if (host.empty() || std::any_of(host.begin(), host.end(), bad_char) ||
        (rest.find(':') != std::string_view::npos && port.empty()) ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
        return std::unexpected("invalid catalog address: " + std::string(base));
    if (!https && !is_loopback_literal(host))
        return std::unexpected("plain http is allowed only to a loopback address: " + std::string(base));
    return {};
}

// TLS writes go through plain write(2): a peer that closes mid-request would
// raise SIGPIPE and end the whole program. Blocked on this thread (and on the
// watchdog started from it) such a write fails with EPIPE instead; a signal
// left pending is taken before the old mask returns. The disposition stays as
// it was, so programs started later see the default.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlocked() {
        if (sigismember(&old_, SIGPIPE)) return;
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
};

}  // namespace

std::expected<std::string, std::string> fetch_catalog(const std::string& base, std::string_view path) {
    if (auto ok = check_base(base); !ok) return std::unexpected("network: " + ok.error());
    const SigpipeBlocked no_sigpipe;

    httplib::Client client(base);
    client.set_follow_location(false);
    client.enable_server_certificate_verification(true);
    client.set_decompress(true);
    // The library's own limits per step lie past the whole request's, so that
    // a slow answer is reported as such.
    client.set_connection_timeout(kRequestLimit);
    client.set_read_timeout(kRequestLimit + std::chrono::seconds(5));
    client.set_write_timeout(kRequestLimit + std::chrono::seconds(5));

    // The library limits each step; the whole request gets 20 seconds, after
    // which its connection is shut from here.
    std::mutex lock;
    std::condition_variable finished_cv;
    bool finished = false;
    std::atomic<bool> timed_out{false};
    std::thread watchdog([&] {
        std::unique_lock l(lock);
        if (!finished_cv.wait_for(l, kRequestLimit, [&] { return finished; })) {
            timed_out = true;
            client.stop();
        }
    });

    int status = 0;
    bool too_large = false;
    std::string body;
    // Room for the largest answer taken, set aside at once: only the pages
    // written are ever touched, and a body that grows by doubling would copy
    // itself over and over into fresh memory, the bulk of a large answer's
    // cost, which a busy machine can stretch past the request's limit.
    body.reserve(kMaxPricingBytes);
    auto result = client.Get(
        std::string(path), httplib::Headers{{"Accept-Encoding", "gzip"}},
        [&](const httplib::Response& response) {
            status = response.status;
            return status >= 200 && status <= 299;
        },
        [&](const char* data, size_t len) {
            if (timed_out) return false;
            // Counted after decoding: a small compressed answer may not unpack
            // into more than the limit.
            if (body.size() + len > kMaxPricingBytes) {
                too_large = true;
                return false;
            }
            body.append(data, len);
            return true;
        });
    {
        std::lock_guard l(lock);
        finished = true;
    }
    finished_cv.notify_all();
    watchdog.join();

    if (status != 0 && (status < 200 || status > 299)) return std::unexpected("unexpected HTTP " + std::to_string(status));
    if (too_large) return std::unexpected(std::string("pricing response too large"));
    const std::string stage = status != 0 ? "read body: " : "network: ";
    if (timed_out) return std::unexpected(stage + "no complete answer within 20 seconds");
    if (!result) return std::unexpected(stage + httplib::to_string(result.error()));
    return body;
}

void use_network_catalog_fetch() { set_catalog_fetcher(fetch_catalog); }

}  // namespace tallow
