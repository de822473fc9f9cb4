// The desktop window's side of bench/web_first_screen.mjs: opens the real
// window "main" (WebKitGTK, on the display given by DISPLAY, an Xvfb of the
// driver's), puts the probe script before the page's own, loads the page
// with a session to open, and prints the probe's figures of each load as
// one JSON line, with rowsShown: when the window drew the first rows on the
// screen (performance.now() of the page's clock). The home and data folder come from the environment, as for
// the program itself.
//
//     tallowmere-window-bench --probe FILE --agent AGENT --session PATH [--repeat N]
#include <glib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/desktop_window.hpp"
#include "shell/lifecycle.hpp"
#include "shell/shell_app.hpp"
#include "util/dirs.hpp"
#include "util/huge_pages.hpp"

namespace {

using namespace tallow;

std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct Bench {
    DesktopWindow* window = nullptr;
    GMainLoop* loop = nullptr;
    std::string agent, session;
    int runs = 0, repeat = 3;
    gint64 started = 0;
    bool waiting = false;
    int failures = 0;
    std::vector<double> draws;  // wall-clock ms of the window's draws in this load

    // The first draw of the window after the frame that took the first rows
    // in began (`since`, wall-clock ms): what the user sees has them from
    // there. The page's own mark of that frame (an animation callback and the
    // task after it) can come much later, behind the page's other tasks.
    std::optional<double> first_draw_after(double since) const {
        for (double t : draws)
            if (t >= since) return t;
        return std::nullopt;
    }

    void load_next() {
        const std::string uri = std::string(kAppOrigin) + "/index.html?run=" + std::to_string(runs) +
                                "#agent=" + encode(agent) + "&session=" + encode(session);
        started = g_get_monotonic_time();
        draws.clear();
        window->load(uri);
    }

    // Polled: a load is done when its first rows are drawn and the
    // transcript's height has not changed for 1.5 s.
    void poll() {
        if (waiting) return;
        waiting = true;
        window->evaluate("JSON.stringify(Object.assign({now: performance.now(), page: location.search}, window.__bench || {}))",
                         [this](std::string text) {
                             waiting = false;
                             auto v = nlohmann::json::parse(text, nullptr, false);
                             if (v.is_string()) v = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
                             const bool timed_out = g_get_monotonic_time() - started > 180 * G_USEC_PER_SEC;
                             // Until the new page has replaced the last one, the last one answers.
                             const bool drawn = v.is_object() && v.value("page", "") == "?run=" + std::to_string(runs) &&
                                                v.value("firstRows", nlohmann::json()).is_number() &&
                                                v["firstRows"].get<double>() > 0;
                             if (!timed_out &&
                                 (!drawn || v["now"].get<double>() - v.value("lastGrowth", 0.0) < 1500))
                                 return;
                             if (timed_out) {
                                 ++failures;
                                 std::printf("{\"run\":%d,\"timedOut\":true}\n", runs);
                             } else {
                                 v.erase("now");
                                 v.erase("page");
                                 // origin: performance.timeOrigin, wall-clock ms.
                                 const double origin = v.value("origin", 0.0);
                                 const double frame = v.value("frameStart", nlohmann::json()).is_number()
                                                          ? v["frameStart"].get<double>()
                                                          : v.value("rowsInDom", 0.0);
                                 if (origin > 0)
                                     if (auto shown = first_draw_after(origin + frame)) v["rowsShown"] = *shown - origin;
                                 v["run"] = runs;
                                 std::printf("%s\n", v.dump().c_str());
                             }
                             std::fflush(stdout);
                             if (++runs > repeat) {
                                 g_main_loop_quit(loop);
                                 return;
                             }
                             load_next();
                         });
    }
};

}  // namespace

int main(int argc, char** argv) {
    restart_with_huge_page_malloc_for_self(argv);  // as the program starts
    Bench bench;
    std::string probe_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--probe") probe_path = argv[i + 1];
        else if (k == "--agent") bench.agent = argv[i + 1];
        else if (k == "--session") bench.session = argv[i + 1];
        else if (k == "--repeat") bench.repeat = std::atoi(argv[i + 1]);
    }
    std::ifstream in(probe_path);
    std::stringstream probe;
    probe << in.rdbuf();
    if (!in || bench.agent.empty() || bench.session.empty()) {
        std::fprintf(stderr, "usage: %s --probe FILE --agent AGENT --session PATH [--repeat N]\n", argv[0]);
        return 2;
    }
    if (!init_desktop_display(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    const AppContext ctx = build_app_context();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ShellApp app(loop);
    auto data_dir = app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "%s\n", data_dir.error().c_str());
        return 2;
    }
    auto created = DesktopWindow::create(ctx, app, *data_dir);
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 2;
    }
    std::unique_ptr<DesktopWindow> window = std::move(*created);
    app.set_frontend(window.get());
    setup_app(app);
    window->add_start_script(probe.str());
    bench.window = window.get();
    bench.loop = loop;
    window->on_drawn([&bench] { bench.draws.push_back(static_cast<double>(g_get_real_time()) / 1000.0); });
    bench.load_next();  // run 0 warms the caches; the driver drops it
    g_timeout_add(
        25,
        [](gpointer data) -> gboolean {
            static_cast<Bench*>(data)->poll();
            return G_SOURCE_CONTINUE;
        },
        &bench);
    g_main_loop_run(loop);
    // Commands the page started may still run on the pool: the figures are
    // out, and nothing is kept, so the process ends here without tearing down.
    std::fflush(stdout);
    std::_Exit(bench.failures ? 1 : 0);
}
