#include "shell/shell_app.hpp"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/log.hpp"
#include "util/json_writer.hpp"

namespace tallow {

void ShellApp::request_exit(int code) {
    exit_code_.store(code);
    exiting_.store(true);
    g_main_loop_quit(loop_);
}

void ShellApp::emit(std::string_view window_label, std::string_view event, std::string json_payload) {
    // One window, labelled "main"; events for any other label have no receiver.
    if (window_label != kMainWindowLabel) return;
    if (Frontend* f = frontend()) f->post_message(event_message(event, json_payload));
}

void ShellApp::send_channel(uint64_t channel_id, uint64_t index, const std::string* message_json) {
    // The page's packets: {index, message}, and {index, end: true} last.
    std::string packet = "{\"index\":" + std::to_string(index);
    if (message_json)
        packet += ",\"message\":" + *message_json + "}";
    else
        packet += ",\"end\":true}";
    if (Frontend* f = frontend()) f->post_message(callback_message(channel_id, packet));
}

void dispatch_ipc(ShellApp& app, std::string command, std::string payload, std::optional<CallingWindow> window,
                  std::function<void(Reply)> respond, bool takes_writer) {
    log_debug("ipc " + command);
    auto shared = std::make_shared<std::function<void(Reply)>>(std::move(respond));
    Call call;
    call.command = command;
    call.payload = std::move(payload);
    call.window = std::move(window);
    call.app = &app;
    call.respond = [shared](Reply r) { (*shared)(std::move(r)); };
    call.takes_writer = takes_writer;
    if (!command_dispatcher(std::move(call))) (*shared)(Reply::error(command_not_found(command)));
}

void write_reply_value(const Reply& reply, const std::function<void(std::string_view)>& sink) {
    if (!reply.writer) {
        sink(reply.body);
        return;
    }
    // Handed on only where the writer flushes: a writer may still read what
    // it wrote since its last flush.
    JsonWriter w([&sink](std::string_view piece) { sink(piece); }, SIZE_MAX);
    reply.writer->write(w);
    w.flush();
}

int reply_status(const Reply& reply) { return reply.ok ? 200 : 400; }

std::string reply_body(const Reply& reply) {
    if (reply.ok) return reply.body;
    return nlohmann::json(reply.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_body(Reply&& reply) {
    if (reply.ok) return std::move(reply.body);
    return reply_body(static_cast<const Reply&>(reply));
}

void post_to_main(std::function<void()> fn) {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        fn();
        return;
    }
    // Always queued from anywhere else. g_main_context_invoke would run fn at
    // once on a thread of its own whenever it finds the main context free
    // (between two iterations of a loop driven by hand, before the loop runs):
    // a task's answer then calls WebKit and changes the window's replies on
    // the pool thread while the main thread goes on using them.
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, main);
    g_source_unref(source);
}

}  // namespace tallow
