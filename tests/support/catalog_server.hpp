// A price catalogue server on 127.0.0.1 for tests: each path gets a fixed
// answer (status, body, optionally gzip-encoded, optionally held back until the
// server goes), and the server counts what was asked.
#pragma once

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace tmtest {

// The gzip encoding of `text`, written a block at a time: the tests' large
// bodies pack small, and room for the whole text up front would cost as
// much as the text.
inline std::string gzip_bytes(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char block[64 * 1024];
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof block;
        rc = deflate(&z, Z_FINISH);
        out.append(block, sizeof block - z.avail_out);
    }
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

class CatalogServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool gzip = false;
        bool hold = false;  // never answers while the server lives
    };

    // Plain HTTP, or HTTPS with the given certificate and key files.
    explicit CatalogServer(const std::string& cert = {}, const std::string& key = {}) {
        if (cert.empty())
            server_ = std::make_unique<httplib::Server>();
        else
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("catalogue server: no port");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        scheme_ = cert.empty() ? "http" : "https";
    }
    ~CatalogServer() {
        {
            std::lock_guard l(lock_);
            closing_ = true;
        }
        cv_.notify_all();
        server_->stop();
        thread_.join();
    }
    CatalogServer(const CatalogServer&) = delete;
    CatalogServer& operator=(const CatalogServer&) = delete;

    // The body is encoded here, once: a large answer asked for again costs
    // the server nothing, so that a test of the client's limits spends its
    // time in the client.
    void set(const std::string& path, Answer a) {
        auto stored = std::make_shared<Stored>();
        stored->status = a.status;
        stored->gzip = a.gzip;
        stored->hold = a.hold;
        stored->bytes = a.gzip ? gzip_bytes(a.body) : std::move(a.body);
        std::lock_guard l(lock_);
        answers_[path] = std::move(stored);
    }
    std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    int hits(const std::string& path) const {
        std::lock_guard l(lock_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }
    // Waits up to 10 s for a request of `path`.
    bool wait_for_hit(const std::string& path) {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return hits_[path] > 0; });
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock l(lock_);
        ++hits_[req.path];
        cv_.notify_all();
        auto it = answers_.find(req.path);
        if (it == answers_.end()) {
            res.status = 404;
            return;
        }
        const std::shared_ptr<const Stored> a = it->second;
        if (a->hold) {
            cv_.wait(l, [&] { return closing_; });
            res.status = 503;
            return;
        }
        l.unlock();
        res.status = a->status;
        // Not a type the server would compress again.
        if (a->gzip) res.set_header("Content-Encoding", "gzip");
        res.set_content(a->bytes, "application/octet-stream");
    }

    struct Stored {
        int status = 200;
        bool gzip = false;
        bool hold = false;
        std::string bytes;  // as sent: gzip-encoded when `gzip`
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::map<std::string, std::shared_ptr<const Stored>> answers_;
    std::map<std::string, int> hits_;
};

}  // namespace tmtest
