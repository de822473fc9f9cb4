#include "shell/lifecycle.hpp"

#include "shell/log.hpp"
#include "stats/fetch/catalog_fetch.hpp"
#include "stats/pricing_refresh.hpp"
#include "watch/watch.hpp"

namespace tallow {

void setup_app(ShellApp&) {
    // The cached prices now, a refresh in the background when they are missing
    // or old; nothing here waits for the network.
    use_network_catalog_fetch();
    init_pricing();
    // The review runtime joins start-up here when it exists:
    // ReviewRuntime::start_in_background with the app.
}

void handle_close_request(ShellApp& app) {
    // The watched session stops first; its result is ignored.
    (void)unwatch();
    app.request_exit(0);
}

void handle_final_exit(ShellApp&) {
    // ReviewRuntime::shutdown once the review runtime exists.
}

void focus_main_window(ShellApp& app) {
    log_debug("a later start handed over: showing the window main");
    if (Frontend* f = app.frontend()) f->show_and_focus_main();
}

}  // namespace tallow
