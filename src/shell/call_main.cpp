// tallowmere-call COMMAND ['JSON']: runs one command through the dispatcher the
// program uses and prints one line, {"ok":true,"value":…} or
// {"ok":false,"error":"…"}; exit status 0 on ok, 1 on error. A call that sends
// messages on a channel (review_start's onAssessment) prints each message as
// one JSON line first.
//
// Options, before COMMAND: --window LABEL and --url ADDRESS set the calling
// window for the window checks (default: the trusted main window showing
// tallowmere://localhost/); --no-window calls from a web view that is not a
// window's. Tasks run to completion before the program ends. --until E1,E2
// prints, after the reply, each event the call raised as a line
// {"event":NAME,"payload":…} and ends with status 0 after the first named one,
// 1 when none came.
//
// tallowmere-call [options] --lines: reads calls from standard input, one per
// line ("COMMAND JSON", or only COMMAND), and prints one reply line for each,
// all in one process; so a preview's ticket is still known to the apply that
// follows it. The exit status is the last call's.
//
// Two builds of this file: the worker that runs every command, and, beside it,
// the one with a network client (TM_CALL_NET_WORKER) to which the first hands
// the commands that need the price table: only those load the price cache and
// may start its refresh, and only that worker loads the TLS libraries. A run
// of --lines, whose commands are not known beforehand, goes there whole.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "app/dispatcher.hpp"
#include "review_runtime/review_runtime.hpp"
#include "shell/call_route.hpp"
#include "shell/own_folder.hpp"
#include "util/background_release.hpp"
#include "util/huge_pages.hpp"
#include "util/json_writer.hpp"
#include "stats/pricing_refresh.hpp"

#ifdef TM_CALL_NET_WORKER
#include "stats/fetch/catalog_fetch.hpp"
#endif
#ifndef TM_CALL_NET_WORKER_NAME
#define TM_CALL_NET_WORKER_NAME "tallowmere-call-net-worker"
#endif

namespace {

class CallApp : public tallow::AppHandle {
public:
    void request_exit(int code) override { exit_code = code; }
    // Kept only with --until, to be printed once the reply is out.
    void emit(std::string_view, std::string_view event, std::string json_payload) override {
        if (!keep_events) return;
        std::lock_guard lock(events_lock);
        events.emplace_back(std::string(event), std::move(json_payload));
    }
    // A channel's messages are printed at once, one line each, before the
    // reply of the call that sends them.
    void send_channel(uint64_t, uint64_t, const std::string* message_json) override {
        if (!message_json) return;
        std::lock_guard lock(events_lock);
        std::string line = *message_json + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    std::optional<int> exit_code;
    bool keep_events = false;
    std::mutex events_lock;
    std::vector<std::pair<std::string, std::string>> events;
};

// A review runtime that a command started on demand is stopped before the
// process ends; one that was found already running is left alone.
[[noreturn]] void exit_now(int code) {
    if (tallow::ReviewRuntime* runtime = tallow::review_runtime_if_created()) runtime->shutdown();
    std::_Exit(code);
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// Commands whose answers carry an estimated cost: the cached price table is
// enough for them, and a one-shot call starts no refresh for them.
bool answers_costs(std::string_view command) {
    return command == "review_selection_preview" || command == "capture_review_evidence";
}

#ifdef TM_CALL_NET_WORKER
void prepare_prices() {
    tallow::use_network_catalog_fetch();
    tallow::init_pricing();
}
#else
// Hands the whole call, arguments unchanged, to the worker with the network
// client, which lies in the same folder; returns only when that fails.
int hand_to_net_worker(char** argv) {
    const std::string folder = tallow::own_folder(argv[0]);
    const std::string worker = folder + TM_CALL_NET_WORKER_NAME;
    if (folder.starts_with('/')) ::execv(worker.c_str(), argv);
    std::fprintf(stderr, "tallowmere-call: cannot start %s: %s\n", TM_CALL_NET_WORKER_NAME,
                 std::strerror(folder.starts_with('/') ? errno : ENOENT));
    return 127;
}
#endif

int usage() {
    std::fputs("usage: tallowmere-call [--window LABEL] [--url ADDRESS] [--no-window] COMMAND ['JSON']\n"
               "       tallowmere-call [--window LABEL] [--url ADDRESS] [--no-window] --lines\n"
               "       tallowmere-call [options] --until EVENT[,EVENT…] COMMAND ['JSON']\n",
               stderr);
    return 2;
}

tallow::Reply run_call(std::string command, std::string payload, const std::optional<tallow::CallingWindow>& window,
                       CallApp& app) {
#ifdef TM_CALL_NET_WORKER
    // The price table is loaded (and its refresh maybe started) once, for the
    // first command that needs it.
    static bool prices_ready = false;
    if (!prices_ready && tallow::call_needs_prices(command)) {
        prepare_prices();
        prices_ready = true;
    }
#endif
    static bool cache_loaded = false;
    if (!cache_loaded && answers_costs(command)) {
        (void)tallow::load_cached_pricing();
        cache_loaded = true;
    }
    std::promise<tallow::Reply> answered;
    tallow::Call call;
    call.command = command;
    call.payload = std::move(payload);
    call.window = window;
    call.app = &app;
    call.respond = [&answered](tallow::Reply r) { answered.set_value(std::move(r)); };
    call.takes_writer = true;
    if (tallow::command_dispatcher(std::move(call))) return answered.get_future().get();
    return tallow::Reply::error(tallow::command_not_found(command));
}

void print_reply(const tallow::Reply& reply) {
    if (reply.ok) {
        // Written in pieces: a transcript reply can be hundreds of megabytes.
        std::fputs("{\"ok\":true,\"value\":", stdout);
        if (reply.writer) {
            // Handed on as it is written: the whole value is never held.
            tallow::JsonWriter w([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); },
                                 SIZE_MAX);
            reply.writer->write(w);
            w.flush();
        } else {
            std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
        }
        std::fputs("}\n", stdout);
    } else {
        std::string line = "{\"ok\":false,\"error\":";
        tallow::append_json_string(line, reply.body);
        line += "}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tallow::restart_with_huge_page_malloc(argv);
    tallow::CallingWindow window{std::string(tallow::kMainWindowLabel),
                                 std::string(tallow::kAppScheme) + "://" + std::string(tallow::kAppHost) + "/"};
    bool has_window = true;
    bool lines = false;
    std::vector<std::string> until;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--window" && i + 1 < argc) {
            window.label = argv[++i];
        } else if (a == "--url" && i + 1 < argc) {
            window.url = argv[++i];
        } else if (a == "--no-url") {
            window.url.reset();
        } else if (a == "--no-window") {
            has_window = false;
        } else if (a == "--lines") {
            lines = true;
        } else if (a == "--until" && i + 1 < argc) {
            until = split_commas(argv[++i]);
        } else if (a == "--") {
            ++i;
            break;
        } else if (a.starts_with("--")) {
            return usage();
        } else {
            break;
        }
    }
    if (lines ? i != argc || !until.empty() : (i >= argc || argc - i > 2)) return usage();
#ifndef TM_CALL_NET_WORKER
    if (lines || tallow::call_needs_prices(argv[i])) return hand_to_net_worker(argv);
#endif

    // Every task runs here, on this thread, to its end.
    tallow::set_task_runner([](tallow::CommandKind, std::function<void()> task) { task(); });

    CallApp app;
    app.keep_events = !until.empty();
    std::optional<tallow::CallingWindow> caller;
    if (has_window) caller = window;
    tallow::Reply reply;
    if (lines) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            const size_t space = line.find(' ');
            std::string payload = space == std::string::npos ? "{}" : line.substr(space + 1);
            reply = run_call(line.substr(0, space), std::move(payload), caller, app);
            print_reply(reply);
        }
    } else {
        // The process ends after this one call.
        tallow::keep_background_releases(true);
        reply = run_call(argv[i], i + 1 < argc ? argv[i + 1] : "{}", caller, app);
        print_reply(reply);
    }
    if (!until.empty()) {
        // The work ran inline, so every event is in: each as a line
        // {"event":…,"payload":…}, ending after the first one awaited.
        std::lock_guard lock(app.events_lock);
        for (const auto& [event, payload] : app.events) {
            std::string line = "{\"event\":";
            tallow::append_json_string(line, event);
            line += ",\"payload\":";
            line += payload;
            line += "}\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            if (std::find(until.begin(), until.end(), event) != until.end()) {
                std::fflush(stdout);
                exit_now(0);
            }
        }
        std::fflush(stdout);
        exit_now(1);
    }
    // Ends without tearing down the process-wide caches (nothing in them is
    // saved on the way out; freeing them took up to ~10 ms per call) and
    // without destroying what the detached pool threads may still touch.
    exit_now(reply.ok ? 0 : 1);
}
