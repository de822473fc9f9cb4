// How the review runtime takes its connections, so that no other local user
// can lock it by opening sockets and sending nothing: one thread waits for
// every connection's request head at once (a new connection has a few
// seconds to send its whole head, or it is closed), and the request threads
// run only requests whose head has arrived, each on its own connection for as
// long as the request runs. A connection between requests holds no thread.
//
// The desktop keeps one connection for many requests, idle for long
// stretches: a connection stays open between its requests for as long as the
// library's keep-alive allowed before. Connections waiting beyond a fixed
// number push out the oldest one that never carried the credential, so a
// flood of sockets only pushes out its own kind; the desktop notices a
// connection it lost and makes a new one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>

namespace tallow::runtime {

// The library's server with the one request step that the gate drives.
class GatedServer final : public httplib::Server {
public:
    using httplib::Server::process_request;
    int listening_socket() const { return svr_sock_; }
};

class HeadGate {
public:
    // `server` is bound (bind_to_port) and holds its routes and handlers.
    explicit HeadGate(GatedServer& server);
    ~HeadGate();
    HeadGate(const HeadGate&) = delete;
    HeadGate& operator=(const HeadGate&) = delete;

    // Serves on the calling thread until stop(); false when it cannot start.
    bool serve();
    // No new connection is taken from now on; serve() returns soon after.
    void stop();

    // After stop(): returns once every request under way has been answered,
    // but for those that hold their thread for a whole run, or after `limit`.
    void wait_for_answers(std::chrono::milliseconds limit);

    // For the server's handlers: the request being run on this thread carried
    // the credential, so its connection is one of the desktop's.
    static void trust_current_connection();
    // For the server's handlers: the request being run on this thread holds it
    // for as long as a review runs; an ending process does not wait for it.
    static void current_request_runs_long();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tallow::runtime
