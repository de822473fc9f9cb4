// tallowmere: the desktop program. Opens the window "main" on the embedded
// interface, or, with --browser or when no display is available, serves the
// same interface on 127.0.0.1 and prints its address. A second start hands
// over to the running instance and ends with 0; in the browser it prints the
// running instance's address.
#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/browser_backend.hpp"
#include "shell/desktop_window.hpp"
#include "shell/lifecycle.hpp"
#include "shell/log.hpp"
#include "shell/shell_app.hpp"
#include "shell/single_instance.hpp"
#include "util/dirs.hpp"
#include "util/huge_pages.hpp"

namespace {

using namespace tallow;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The context is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_big_stack() {
    struct Job {
        std::optional<AppContext> ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                j->ctx = build_app_context();
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.ctx) fatal("failed to build the application context: " + job.error);
    return std::move(*job.ctx);
}

}  // namespace

int main(int argc, char** argv) {
    // Started by its launcher (tallowmere), the program runs with the
    // allocator on huge pages: a long session's reply is built from hundreds
    // of megabytes of small pieces, and on 4 KiB pages the faults cost more
    // than the reading (twice the CPU time for a 200 MB rollout). What it
    // starts gets the caller's own setting back.
    restore_tunables_after_restart();
    std::vector<std::string> args(argv, argv + argc);
    bool browser = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--browser") == 0) browser = true;

    const AppContext ctx = build_context_on_big_stack();

    // Building the application: the event loop, the face, the guard. The loop
    // is let go on every way out, a second start's quick one included.
    const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                        &g_main_loop_unref);
    ShellApp app(loop.get());
    // A later start is told apart before GTK is brought up, so that it hands
    // over and ends quickly; with no usable display the browser backend takes
    // over, under a guard of its own.
    auto env_set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) browser = true;
    // The address the browser backend serves at, told to a later start: it
    // comes through this user's private socket, as the token's owner.
    std::mutex served_mutex;
    std::string served_at;
    auto handover = [&](std::vector<std::string>, std::string) {
        // Arguments and working folder of a later start are not used.
        post_to_main([&app] { focus_main_window(app); });
        std::lock_guard lock(served_mutex);
        return served_at.empty() ? std::string() : "Tallowmere is already serving its interface at " + served_at + "\n";
    };
    auto guard_for = [&](bool in_browser) {
        const std::string key = std::string(kAppIdentifier) + (in_browser ? ".browser" : "");
        std::string answer;
        auto g = InstanceGuard::acquire(key, args, handover, &answer);
        if (!g) fatal("Unable to launch Tallowmere: " + g.error());
        if (!*g && in_browser) {
            // The user is never left without an address, or at least where the
            // running instance is.
            if (answer.empty()) {
                auto dir = runtime_dir();
                answer = "Tallowmere is already running and has not told its address yet (its guard is " +
                         (dir ? (*dir / (key + ".sock")).string() : key) + ")\n";
            }
            std::fputs(answer.c_str(), stdout);
            std::fflush(stdout);
        }
        return std::move(*g);
    };
    std::unique_ptr<InstanceGuard> guard = guard_for(browser);
    if (!guard) return 0;  // another instance runs and has been told
    if (!browser && !init_desktop_display(&argc, &argv)) {
        browser = true;
        guard.reset();
        guard = guard_for(true);
        if (!guard) return 0;
    }

    std::unique_ptr<BrowserBackend> backend;
    std::unique_ptr<DesktopWindow> window;
    if (browser) {
        auto started = BrowserBackend::start(ctx, app);
        if (!started) fatal("Unable to launch Tallowmere: " + started.error());
        backend = std::move(*started);
        app.set_frontend(backend.get());
        {
            std::lock_guard lock(served_mutex);
            served_at = backend->url();
        }
        std::printf("Tallowmere is serving its interface at %s\n", backend->url().c_str());
        std::fflush(stdout);
    }

    // When the loop is ready: the window "main", then the setup hook.
    std::function<void()> on_ready = [&] {
        if (!browser) {
            auto data_dir = app_data_dir();
            if (!data_dir) fatal("Failed to setup app: " + data_dir.error());
            auto created = DesktopWindow::create(ctx, app, *data_dir);
            if (!created) fatal("Failed to setup app: " + created.error());
            window = std::move(*created);
            app.set_frontend(window.get());
        }
        setup_app(app);
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        &on_ready, nullptr);

    // A termination request (SIGTERM, SIGINT from a terminal, SIGHUP when the
    // terminal goes) ends the program the way closing the window does: the
    // watched session stops, the loop ends, the review runtime is stopped and
    // the listener and the guard are let go below.
    std::vector<guint> signal_sources;
    for (int signum : {SIGTERM, SIGINT, SIGHUP})
        signal_sources.push_back(g_unix_signal_add(
            signum,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<ShellApp*>(data);
                log_debug("termination signal: closing");
                if (!a->exiting()) handle_close_request(*a);
                return G_SOURCE_CONTINUE;
            },
            &app));

    if (!app.exiting()) g_main_loop_run(loop.get());
    for (guint id : signal_sources) g_source_remove(id);

    handle_final_exit(app);
    app.set_frontend(nullptr);
    if (backend) backend->stop();
    window.reset();
    guard.reset();
    return app.exit_code();
}
