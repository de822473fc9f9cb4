// tallowmere-call COMMAND ['JSON']: runs one command through the dispatcher the
// program uses and prints one line, {"ok":true,"value":…} or
// {"ok":false,"error":"…"}; exit status 0 on ok, 1 on error.
//
// Options, before COMMAND: --window LABEL and --url ADDRESS set the calling
// window for the window checks (default: the trusted main window showing
// tallowmere://localhost/); --no-window calls from a web view that is not a
// window's. Tasks run to completion before the program ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "app/dispatcher.hpp"
#include "util/huge_pages.hpp"
#include "util/json_writer.hpp"

namespace {

class CallApp : public tallow::AppHandle {
public:
    void request_exit(int code) override { exit_code = code; }
    void emit(std::string_view, std::string_view, std::string) override {}
    std::optional<int> exit_code;
};

int usage() {
    std::fputs("usage: tallowmere-call [--window LABEL] [--url ADDRESS] [--no-window] COMMAND ['JSON']\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tallow::restart_with_huge_page_malloc(argv);
    tallow::CallingWindow window{std::string(tallow::kMainWindowLabel),
                                 std::string(tallow::kAppScheme) + "://" + std::string(tallow::kAppHost) + "/"};
    bool has_window = true;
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
        } else if (a == "--") {
            ++i;
            break;
        } else if (a.starts_with("--")) {
            return usage();
        } else {
            break;
        }
    }
    if (i >= argc || argc - i > 2) return usage();

    // Every task runs here, on this thread, to its end.
    tallow::set_task_runner([](tallow::CommandKind, std::function<void()> task) { task(); });

    CallApp app;
    std::promise<tallow::Reply> answered;
    tallow::Call call;
    call.command = argv[i];
    call.payload = i + 1 < argc ? argv[i + 1] : "{}";
    if (has_window) call.window = window;
    call.app = &app;
    call.respond = [&answered](tallow::Reply r) { answered.set_value(std::move(r)); };

    tallow::Reply reply;
    std::string name = call.command;
    if (tallow::command_dispatcher(std::move(call)))
        reply = answered.get_future().get();
    else
        reply = tallow::Reply::error(tallow::command_not_found(name));

    if (reply.ok) {
        // Written in pieces: a transcript reply can be hundreds of megabytes.
        std::fputs("{\"ok\":true,\"value\":", stdout);
        std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
        std::fputs("}\n", stdout);
    } else {
        std::string line = "{\"ok\":false,\"error\":";
        tallow::append_json_string(line, reply.body);
        line += "}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    // Ends without tearing down the process-wide caches (nothing in them is
    // saved on the way out; freeing them took up to ~10 ms per call) and
    // without destroying what the detached pool threads may still touch.
    std::_Exit(reply.ok ? 0 : 1);
}
