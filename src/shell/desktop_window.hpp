// The desktop window "main": GTK 3 with a WebKitGTK web view showing the
// embedded interface from the app scheme (tallowmere://localhost, registered as
// secure and CORS-enabled so that crypto.subtle and randomUUID work). The same
// scheme answers POST /ipc/<command>; a call from a page on any other origin is
// refused with 403 before it reaches the dispatcher. Web data (local storage)
// persists in a folder under the application data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agents/adapter.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_app.hpp"

namespace tallow {

// True when GTK could open a display (initialises GTK for this process).
bool init_desktop_display(int* argc, char*** argv);

class DesktopWindow final : public Frontend {
public:
    // Creates and shows the window on the main thread once the loop is ready.
    static Result<std::unique_ptr<DesktopWindow>> create(const AppContext& ctx, ShellApp& app,
                                                         const std::filesystem::path& data_dir);
    ~DesktopWindow() override;

    void post_message(std::string json) override;
    void show_and_focus_main() override;

    // For measuring the window from outside (bench/): a script that runs at
    // the start of every page before the page's own, a page to load, and a
    // script evaluated in the current page whose value, as JSON text ("" on
    // failure), goes to `done` on the main thread.
    void add_start_script(const std::string& script);
    void load(const std::string& uri);
    void evaluate(const std::string& script, std::function<void(std::string)> done);
    // `drawn` runs on the main thread each time the web view has drawn
    // itself into the window: what the user sees changes only then.
    void on_drawn(std::function<void()> drawn);

    struct Impl;

private:
    explicit DesktopWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallow
