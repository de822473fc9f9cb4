/*
 * Puts one question to a chat completion service and reduces the exchange to the assistant's text
 * or a REVIEW_ code. normalize_model_address and ModelCall::complete both go through
 * split_address, so an address meets the same rules when it is normalized and when it is used.
 * complete blocks its calling thread, while a watchdog thread and stop() can end the request from
 * outside through client_, which mutex_ guards. The outcome is then sorted in a fixed order:
 * cancelled, timed out, too large, not sent, bad status, unusable body.
 */
#include "model_client.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/text.hpp"

namespace tallow::runtime {

namespace {

// A reply larger than this is no answer we could use.
constexpr size_t kReplyLimit = 32u << 20;

// Expects a lower-case host without its port, an IPv6 one still in brackets. After the "127." test
// just digits and three dots may remain, so a name such as 127.0.0.1.example, which merely starts
// like a loopback address, is refused at its first letter.
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// Holds copies, not views, so it may outlive the text it was split from. The first member has the
// form that httplib::Client takes, the second goes in front of the route.
struct Address {
    std::string schemeHostPort;
    std::string path;  // "" or "/…" without trailing "/"
};

std::optional<Address> split_address(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = url.substr(sep + 3);
    const size_t slash = rest.find('/');
    // Without a slash the count is npos, and the authority is the whole rest.
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so a port is looked for only behind the closing bracket:
    // "[::1]:8080" gives the host "[::1]" and the port "8080".
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host == "[]") return std::nullopt;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '[' ||
              c == ']' || c == ':'))
            return std::nullopt;
    // The order matters: at most five characters, then digits only, so that std::stoul gets no
    // more than 99999 and cannot throw. An empty port means that none was given and passes.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (!port.empty() && (std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)))
        return std::nullopt;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    // Compared in lower case, so LOCALHOST counts as loopback too; the address itself keeps the
    // host as it was written.
    if (scheme == "http" && !loopback_host(ascii_lower(host))) return std::nullopt;
    return Address{scheme + "://" + std::string(authority), std::string(path)};
}

}  // namespace

std::optional<std::string> normalize_model_address(std::string_view text) {
    std::string_view s = trim_white_space(text);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty() || s.find('?') != std::string_view::npos || s.find('#') != std::string_view::npos) return std::nullopt;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    if (!split_address(s)) return std::nullopt;
    return std::string(s);
}

// The status decides first, and the body only refines 400, 413, 422 and 429. Its first 64 KiB are
// searched in lower case, so the needles must be lower case as well.
std::string model_failure_code(int status, std::string_view body) {
    const std::string text = ascii_lower(body.substr(0, 65536));
    const auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
    if (status == 401 || status == 403) return "REVIEW_MODEL_AUTH_FAILED";
    if (status == 404) return "REVIEW_MODEL_NOT_FOUND";
    if (status == 408) return "REVIEW_MODEL_TIMEOUT";
    if (status == 429)
        return has("insufficient_quota") || has("quota") || has("billing") ? "REVIEW_MODEL_QUOTA_EXCEEDED"
                                                                           : "REVIEW_MODEL_RATE_LIMITED";
    if (status == 400 || status == 413 || status == 422) {
        // A 413 counts as too long a window whatever its body says. The window texts are tested
        // before the parameter texts, so a body holding both is reported as a window problem.
        if (status == 413 || has("context_length_exceeded") || has("context length") || has("maximum context") ||
            has("context window") || has("too many tokens"))
            return "REVIEW_WINDOW_EXCEEDED";
        if (has("unsupported_parameter") || has("unsupported parameter") || has("unsupported_value"))
            return "REVIEW_MODEL_UNSUPPORTED_PARAMETER";
        return "REVIEW_MODEL_REQUEST_REJECTED";
    }
    if (status >= 500 && status <= 599) return "REVIEW_MODEL_PROVIDER_ERROR";
    // What is left, for instance 302 or 402, has no code of its own.
    return "REVIEW_MODEL_SERVICE_ERROR";
}

namespace {

// The assistant text of a chat completion, or none.
std::optional<std::string> assistant_text(const std::string& body) {
    // Parsing does not throw here: a broken body gives a discarded value, which is not an object
    // and so ends as none.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty())
        return std::nullopt;
    const auto& choice = doc["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return std::nullopt;
    const auto& message = choice["message"];
    if (!message.contains("content")) return std::nullopt;
    const auto& content = message["content"];
    // The content may be one string or a list of parts. Part texts are joined without a separator
    // and parts without text are skipped, so a list with no text gives an empty string, while a
    // null content gives none.
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::string out;
    for (const auto& part : content)
        if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    return out;
}

}  // namespace

std::expected<std::string, std::string> ModelCall::complete(const ModelEndpoint& endpoint, std::string_view system,
                                                            std::string_view user, std::chrono::seconds limit) {
    const auto address = split_address(endpoint.baseUrl);
    if (!address) return std::unexpected("REVIEW_MODEL_INVALID_CONFIG");
    httplib::Client client(address->schemeHostPort);
    // Connecting gets at most 15 seconds even when the limit is longer: a limit of 600 seconds
    // still gives up on an unreachable host after 15.
    client.set_connection_timeout(std::min<std::chrono::seconds>(limit, std::chrono::seconds(15)));
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);
    client.set_keep_alive(false);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    client.enable_server_certificate_verification(true);
#endif
    {
        std::lock_guard lock(mutex_);
        // Tested under the same lock that publishes the client, so a stop() either is seen here or
        // finds the client to stop.
        if (stopped_) return std::unexpected("REVIEW_CANCELLED");
        client_ = &client;
    }

    nlohmann::ordered_json payload;
    payload["model"] = endpoint.modelId;
    payload["messages"] = nlohmann::ordered_json::array(
        {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
    httplib::Request req;
    req.method = "POST";
    req.path = address->path + "/chat/completions";
    req.headers.emplace("Content-Type", "application/json");
    req.headers.emplace("Accept", "application/json");
    if (endpoint.apiKey) req.headers.emplace("Authorization", "Bearer " + *endpoint.apiKey);
    // Invalid UTF-8 in the texts is replaced instead of making dump() throw.
    req.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string reply;
    bool too_large = false;
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        // Tested before appending, so the reply does not grow past the limit. Returning false
        // aborts the request, which then looks unsent; the flag keeps the real cause.
        if (reply.size() + n > kReplyLimit) {
            too_large = true;
            return false;
        }
        reply.append(data, n);
        return true;
    };

    // The whole exchange is bounded, not only each read: a service that
    // trickles bytes must not hold a review forever.
    std::mutex wait_mutex;
    std::condition_variable wake;
    bool finished = false;
    std::atomic<bool> timed_out{false};
    std::thread watchdog([&] {
        std::unique_lock lock(wait_mutex);
        // False means that the limit passed with the exchange still unfinished. If it finished
        // before this thread came to wait, the predicate holds at once and nothing is stopped.
        if (!wake.wait_for(lock, limit, [&] { return finished; })) {
            timed_out = true;
            std::lock_guard call(mutex_);
            if (client_) client_->stop();
        }
    });
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    const bool sent = client.send(req, res, err);
    {
        std::lock_guard lock(wait_mutex);
        finished = true;
    }
    wake.notify_all();
    // The watchdog uses locals of this function, so it must have ended before they go out of
    // scope.
    watchdog.join();
    bool stopped;
    {
        std::lock_guard lock(mutex_);
        // Withdrawn under the lock before the client is destroyed, so a late stop() finds null
        // instead of a dead object.
        client_ = nullptr;
        stopped = stopped_;
    }
    // A stop, a timeout and an oversized reply can each make send() fail as well, so they are told
    // apart before the general connection failure.
    if (stopped) return std::unexpected("REVIEW_CANCELLED");
    if (timed_out) return std::unexpected("REVIEW_MODEL_TIMEOUT");
    if (too_large) return std::unexpected("REVIEW_MODEL_INVALID_RESPONSE");
    if (!sent)
        return std::unexpected(err == httplib::Error::ConnectionTimeout ? "REVIEW_MODEL_TIMEOUT"
                                                                        : "REVIEW_MODEL_CONNECTION_FAILED");
    // The receiver collects the body of a failed status too, so reply holds the service's error
    // text here.
    if (res.status < 200 || res.status > 299) return std::unexpected(model_failure_code(res.status, reply));
    auto text = assistant_text(reply);
    if (!text) return std::unexpected("REVIEW_MODEL_INVALID_RESPONSE");
    return *text;
}

// The flag stays set: a later complete() on the same object answers REVIEW_CANCELLED without
// connecting.
void ModelCall::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (client_) client_->stop();
}

}  // namespace tallow::runtime
