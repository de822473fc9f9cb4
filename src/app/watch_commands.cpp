// The live-watch commands: watch_session (after the history-path check),
// unwatch_session (synchronous, on the main thread) and check_watched_session.
// Every reply is null or an error text; what the watch finds reaches the
// window "main" as events through the application handle.
#include <memory>
#include <optional>
#include <string>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "watch/watch.hpp"

namespace tallow {

namespace {

// Events of the watch go to the window "main" of the running application.
class AppEventSink final : public WatchEventSink {
public:
    explicit AppEventSink(AppHandle& app) : app_(&app) {}
    void emit(std::string_view event, std::string json_payload) override {
        app_->emit(kMainWindowLabel, event, std::move(json_payload));
    }

private:
    AppHandle* app_;
};

Reply status_reply(const std::expected<void, std::string>& r) {
    return r ? Reply::null() : Reply::error(r.error());
}

Reply watch_session_command(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    TM_TRY_ARG(knownCount, call.optional_arg<uint64_t>("knownCount"));
    TM_TRY_ARG(knownDigest, call.optional_arg<DigestArg>("knownDigest"));
    if (auto ok = validate_history_path(agent, path); !ok) return Reply::error(ok.error());
    return status_reply(
        watch_session(std::make_shared<AppEventSink>(call.app()), agent, path, knownCount, knownDigest));
}

Reply unwatch_session_command(CommandCall&) { return status_reply(unwatch()); }

Reply check_watched_session_command(CommandCall& call) {
    return status_reply(check_watched_session(std::make_shared<AppEventSink>(call.app())));
}

}  // namespace

void register_watch_commands(CommandTable& table) {
    table.add("watch_session", CommandKind::Task, watch_session_command);
    table.add("unwatch_session", CommandKind::Sync, unwatch_session_command);
    table.add("check_watched_session", CommandKind::Task, check_watched_session_command);
}

}  // namespace tallow
