// The synchronous commands that need nothing beyond this layer: they answer at
// once on the calling thread.
#include "agents/search_generation.hpp"
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"
#include "watch/watch.hpp"

namespace tallow {

namespace {

Reply cancel_search(CommandCall&) {
    search_generation.fetch_add(1);
    return Reply::null();
}

Reply data_directory(CommandCall&) {
    auto dir = app_data_dir();
    if (!dir) return Reply::error(dir.error());
    // Not created, not tested; bytes that are not UTF-8 become U+FFFD.
    return reply_string(utf8_lossy(dir->native()));
}

Reply local_video_poster(CommandCall&) {
    return Reply::error("Local video previews are unavailable in Lumen1");
}

Reply window_exit_app(CommandCall& call) {
    // The watched session stops first; a failure to stop it does not keep the
    // program from exiting.
    (void)unwatch();
    call.app().request_exit(0);
    return Reply::null();
}

}  // namespace

void register_sync_commands(CommandTable& table) {
    table.add("cancel_search", CommandKind::Sync, cancel_search);
    table.add("data_directory", CommandKind::Sync, data_directory);
    table.add("local_video_poster", CommandKind::Sync, local_video_poster);
    table.add("window_exit_app", CommandKind::Sync, window_exit_app);
}

}  // namespace tallow
