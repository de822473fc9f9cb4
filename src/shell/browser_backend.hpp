// The browser backend: the same interface and IPC served on 127.0.0.1 to a
// browser, for machines without a display. It is guarded as the window "main"
// would be: every request needs the per-launch token (given once in the printed
// URL, then held in a cookie) and Host and Origin naming the loopback address
// and port; anything else answers 403 before any dispatch. Events travel as
// Server-Sent Events on /events.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agents/adapter.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_app.hpp"

namespace httplib {
class Server;
}

namespace tallow {

class BrowserBackend final : public Frontend {
public:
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
    BrowserBackend(const AppContext& ctx, ShellApp& app);
    bool authorised(const std::string& host, const std::string& origin, const std::string& query_token,
                    const std::string& cookies, bool* token_from_query) const;

    struct Subscriber {
        std::deque<std::string> queue;
    };

    const AppContext& ctx_;
    ShellApp& app_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string token_;
    std::string cookie_name_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<Subscriber>> subscribers_;
    bool stopping_ = false;
};

}  // namespace tallow
