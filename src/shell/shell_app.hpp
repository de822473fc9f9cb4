// The running program as commands and the platform layers see it: the exit
// request, events addressed to the window "main", and the hand-over of one IPC
// call to the command dispatcher. The event loop is GLib's default main loop;
// everything posted to it is fire-and-forget, and nothing waits on it but the
// browser backend's request threads.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace tallow {

// The face the program shows: the desktop window or the browser backend.
class Frontend {
public:
    virtual ~Frontend() = default;
    // Delivers one message ({event, payload} or {callback, payload}) to the
    // page. Any thread; never waits; a page that is gone loses it.
    virtual void post_message(std::string json) = 0;
    // Shows the window "main" and gives it the focus (main thread).
    virtual void show_and_focus_main() = 0;
};

class ShellApp final : public AppHandle {
public:
    explicit ShellApp(GMainLoop* loop) : loop_(loop) {}
    void set_frontend(Frontend* frontend) { frontend_.store(frontend); }
    Frontend* frontend() const { return frontend_.load(); }

    void request_exit(int code) override;
    void emit(std::string_view window_label, std::string_view event, std::string json_payload) override;
    void send_channel(uint64_t channel_id, uint64_t index, const std::string* message_json) override;

    int exit_code() const { return exit_code_.load(); }
    bool exiting() const { return exiting_.load(); }

private:
    GMainLoop* loop_;
    std::atomic<Frontend*> frontend_{nullptr};
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exiting_{false};
};

// One call through the dispatcher; `respond` runs exactly once, on any thread.
// A name that no command takes is answered with "Command {name} not found".
// With `takes_writer`, a value may come as a writer (see write_reply_value).
void dispatch_ipc(ShellApp& app, std::string command, std::string payload, std::optional<CallingWindow> window,
                  std::function<void(Reply)> respond, bool takes_writer = false);

// Hands a successful reply's JSON text to `sink` as it is written (a
// writer's pieces, about 1 MiB each) or at once (a built body): the same
// bytes either way.
void write_reply_value(const Reply& reply, const std::function<void(std::string_view)>& sink);

// The HTTP form of a reply: 200 with the JSON value, or 400 with the error as
// a JSON string.
int reply_status(const Reply& reply);
std::string reply_body(const Reply& reply);
// The same, taking a value's text over instead of copying it (a transcript
// reply can be hundreds of megabytes).
std::string reply_body(Reply&& reply);

// Runs fn on the main loop (at once when called there). Never waits.
void post_to_main(std::function<void()> fn);

}  // namespace tallow
