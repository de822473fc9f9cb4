#include "shell/browser_backend.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <future>

#include "shell/bridge.hpp"
#include "shell/local_file.hpp"
#include "shell/log.hpp"

namespace tallow {

namespace {

std::string random_token() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header, or empty.
std::string cookie_value(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// Whether an Accept-Encoding header admits brotli ("br" listed, its q not 0).
bool accepts_brotli(std::string_view header) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const size_t semi = item.find(';');
        std::string_view name = trim(item.substr(0, semi));
        if (name.size() != 2 || (name[0] | 0x20) != 'b' || (name[1] | 0x20) != 'r') continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trim(item.substr(semi + 1));
        if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
        // q=0, q=0.0, q=0.000 refuse it; any other weight admits it.
        std::string_view q = param.substr(2);
        return q.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

// The header under which a request's Accept-Encoding is kept once taken
// from the HTTP library (see the pre-routing handler).
constexpr const char* kAcceptedEncodings = "Tallowmere-Accept-Encoding";

}  // namespace

BrowserBackend::BrowserBackend(const AppContext& ctx, ShellApp& app) : ctx_(ctx), app_(app) {}

Result<std::unique_ptr<BrowserBackend>> BrowserBackend::start(const AppContext& ctx, ShellApp& app) {
    std::unique_ptr<BrowserBackend> b(new BrowserBackend(ctx, app));
    b->token_ = random_token();
    if (b->token_.empty()) return std::unexpected(std::string("no random bytes for the access token"));
    b->server_ = std::make_unique<httplib::Server>();
    auto& srv = *b->server_;
    // Event streams hold a thread each; command calls must not queue behind them.
    srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv.set_keep_alive_timeout(1);
    b->port_ = srv.bind_to_any_port("127.0.0.1");
    if (b->port_ <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
    b->cookie_name_ = "tallowmere_token_" + std::to_string(b->port_);
    BrowserBackend* self = b.get();

    srv.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        // The HTTP library brotlis every text response at its highest quality,
        // on each request, when the client accepts it (over a minute for a
        // 22 MB reply). Encodings are decided here instead: the library never
        // sees the header, the handlers read it under a name of ours. (The
        // request is the server's own, not a constant.)
        auto& mutable_req = const_cast<httplib::Request&>(req);
        const std::string accepted = req.get_header_value("Accept-Encoding");
        mutable_req.headers.erase("Accept-Encoding");
        mutable_req.headers.erase(kAcceptedEncodings);
        if (!accepted.empty()) mutable_req.headers.emplace(kAcceptedEncodings, accepted);
        bool from_query = false;
        if (!self->authorised(req.get_header_value("Host"), req.get_header_value("Origin"),
                              req.get_param_value("token"), req.get_header_value("Cookie"), &from_query)) {
            log_debug("browser backend refused " + req.method + " " + req.path);
            res.status = 403;
            res.set_content("Forbidden", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (from_query) {
            res.set_header("Set-Cookie", self->cookie_name_ + "=" + self->token_ +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            if (req.method == "GET") {
                // The token leaves the address bar; the cookie carries it on.
                res.status = 303;
                res.set_header("Location", req.path.empty() ? "/" : req.path);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    srv.Post(R"(/ipc/([^/]+))", [self](const httplib::Request& req, httplib::Response& res) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        std::string command = req.matches[1];
        // Commands are dispatched on the main loop, one at a time, as in the window.
        post_to_main([self, command, body = req.body, promise]() mutable {
            dispatch_ipc(self->app_, std::move(command), std::move(body),
                         // The authenticated page plays the window "main" on the app origin.
                         CallingWindow{std::string(kMainWindowLabel), std::string(kAppOrigin) + "/"},
                         [promise](Reply r) { promise->set_value(std::move(r)); });
        });
        while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            std::lock_guard lock(self->mutex_);
            if (self->stopping_) {
                res.status = 503;
                return;
            }
        }
        Reply reply = answer.get();
        res.status = reply_status(reply);
        // Replies on loopback go uncompressed: compressing costs more than it saves.
        res.set_content(reply_body(reply), "application/json");
    });

    // The browser's window is the browser's own: window operations do nothing,
    // and zoom is refused, so that the page zooms its own body instead.
    srv.Post(R"(/__window/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "set_zoom") {
            res.status = 501;
            res.set_content("\"The browser zooms its own page\"", "application/json");
            return;
        }
        res.set_content("null", "application/json");
    });

    srv.Get(std::string(kLocalFileRoute), [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Security-Policy", std::string(kLocalFileCsp));
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        std::optional<LocalFile> file;
        if (req.has_param("path")) file = serve_local_file(req.get_param_value("path"));
        if (!file) {
            res.status = 404;
            res.set_content("Not found", "text/plain");
            return;
        }
        res.set_content(std::move(file->body), file->content_type);
    });

    srv.Get(R"(/events)", [self](const httplib::Request&, httplib::Response& res) {
        auto sub = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(self->mutex_);
            self->subscribers_.insert(sub);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [self, sub, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::unique_lock lock(self->mutex_);
                const bool woke = self->cv_.wait_for(lock, std::chrono::seconds(1),
                                                     [&] { return self->stopping_ || !sub->queue.empty(); });
                if (self->stopping_) {
                    lock.unlock();
                    sink.done();
                    return false;
                }
                std::string out;
                if (woke) {
                    while (!sub->queue.empty()) {
                        out += "data: " + sub->queue.front() + "\n\n";
                        sub->queue.pop_front();
                    }
                } else {
                    out = ": keep-alive\n\n";
                }
                lock.unlock();
                return sink.write(out.data(), out.size());
            },
            [self, sub](bool) {
                std::lock_guard lock(self->mutex_);
                self->subscribers_.erase(sub);
            });
    });

    srv.Get(R"(.*)", [self](const httplib::Request& req, httplib::Response& res) {
        const PackedAsset* asset = find_page_asset(self->ctx_, req.path);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "no-store");
        const std::string type = asset_content_type(*asset);
        // Static assets go out as the build compressed them, when the browser
        // takes brotli; the page is made per request (its nonce) and goes plain.
        if (type != "text/html") {
            res.set_header("Vary", "Accept-Encoding");
            if (accepts_brotli(req.get_header_value(kAcceptedEncodings))) {
                res.set_header("Content-Encoding", "br");
                res.set_content(reinterpret_cast<const char*>(packed_asset_blob()) + asset->offset, asset->packed_size,
                                type);
                return;
            }
        }
        PageResponse page = page_response(self->ctx_, *asset, {"'self'", bridge_script(BridgeMode::Browser)});
        if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
        res.set_content(std::move(page.body), page.content_type);
    });

    b->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
    return b;
}

bool BrowserBackend::authorised(const std::string& host, const std::string& origin, const std::string& query_token,
                                const std::string& cookies, bool* token_from_query) const {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    if (host != authority) return false;
    if (!origin.empty() && origin != "http://" + authority) return false;
    if (same_secret(query_token, token_)) {
        *token_from_query = true;
        return true;
    }
    return same_secret(cookie_value(cookies, cookie_name_), token_);
}

std::string BrowserBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void BrowserBackend::post_message(std::string json) {
    std::lock_guard lock(mutex_);
    for (const auto& sub : subscribers_) sub->queue.push_back(json);
    cv_.notify_all();
}

void BrowserBackend::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

BrowserBackend::~BrowserBackend() {
    if (server_) stop();
}

}  // namespace tallow
