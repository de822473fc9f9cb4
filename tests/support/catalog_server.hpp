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

// The gzip encoding of `text`.
inline std::string gzip_bytes(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, uLong(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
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

    void set(const std::string& path, Answer a) {
        std::lock_guard l(lock_);
        answers_[path] = std::move(a);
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
        const Answer a = it->second;
        if (a.hold) {
            cv_.wait(l, [&] { return closing_; });
            res.status = 503;
            return;
        }
        l.unlock();
        res.status = a.status;
        if (a.gzip) {
            // Not a type the server would compress again.
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip_bytes(a.body), "application/octet-stream");
        } else {
            res.set_content(a.body, "application/octet-stream");
        }
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
};

}  // namespace tmtest
