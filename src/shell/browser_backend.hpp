// The browser backend: the same interface and IPC served on 127.0.0.1 to a
// browser, for machines without a display. It is guarded as the window "main"
// would be: every request needs the per-launch token (given once in the printed
// URL, then held in a cookie) and Host and Origin naming the loopback address
// and port; anything else answers 403 before any dispatch. Events travel as
// Server-Sent Events on /events.
//
// It stays answering whatever other connections do: one thread waits for every
// request head at once (a new connection has a few seconds to send its whole
// head, or it is closed) and writes every event stream; request threads are
// taken only by a request whose head has arrived, for as long as it runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agents/adapter.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_app.hpp"

namespace tallow {

class BrowserBackend final : public Frontend {
public:
    // The largest request body taken (answered 413 beyond, without reading it):
    // the largest command arguments are texts of about 1 MiB (a skill file, a
    // benchmark review), which JSON escaping can make up to six times longer,
    // and a review capture's index lists and execution facts, a few MiB for
    // the longest sessions.
    static constexpr size_t kMaxBodyBytes = 32u << 20;

    // Binds a free port on 127.0.0.1 and serves on threads of its own.
    static Result<std::unique_ptr<BrowserBackend>> start(const AppContext& ctx, ShellApp& app);
    ~BrowserBackend() override;

    // http://127.0.0.1:PORT/?token=TOKEN
    std::string url() const;
    int port() const { return port_; }

    void post_message(std::string json) override;
    void show_and_focus_main() override {}

    // Ends every event stream and stops serving; waits for the request threads.
    void stop();

private:
    struct Serving;

    BrowserBackend(const AppContext& ctx, ShellApp& app);
    bool authorised(const std::string& host, const std::string& origin, const std::string& query_token,
                    const std::string& cookies, bool* token_from_query) const;

    const AppContext& ctx_;
    ShellApp& app_;
    std::unique_ptr<Serving> serving_;
    int port_ = 0;
    std::string token_;
    std::string cookie_name_;
};

}  // namespace tallow
