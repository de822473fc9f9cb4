#include "shell/lifecycle.hpp"

#include "app/dispatcher.hpp"
#include "review_runtime/review_runtime.hpp"
#include "shell/log.hpp"
#include "stats/fetch/catalog_fetch.hpp"
#include "stats/pricing_refresh.hpp"
#include "tools/skill_changes.hpp"
#include "watch/watch.hpp"

namespace tallow {

void setup_app(ShellApp&) {
    // A Skill change that a killed run of the program left half done is
    // finished or undone now, without waiting for the next change; it waits
    // for a change another instance is making.
    run_detached_task(CommandKind::Blocking, [] {
        if (auto done = recover_unfinished_skill_change(); !done)
            log_warning("unfinished Skill change: " + done.error());
    });
    // The cached prices now, a refresh in the background when they are missing
    // or old; nothing here waits for the network.
    use_network_catalog_fetch();
    init_pricing();
    // The review runtime starts (or is found) on the blocking pool; nothing
    // waits for it here.
    review_runtime().start_in_background(
        [](std::function<void()> job) { run_detached_task(CommandKind::Blocking, std::move(job)); });
}

void handle_close_request(ShellApp& app) {
    // The watched session stops first; its result is ignored.
    (void)unwatch();
    app.request_exit(0);
}

void handle_final_exit(ShellApp&) {
    // Waits until a runtime this program launched has ended (at most about 5 s).
    review_runtime().shutdown();
}

void focus_main_window(ShellApp& app) {
    log_debug("a later start handed over: showing the window main");
    if (Frontend* f = app.frontend()) f->show_and_focus_main();
}

}  // namespace tallow
