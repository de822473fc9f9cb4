// start_agent_stats and cancel_stats: one statistics run is current at a time.
// A start makes its run the current one (the one it replaces is told to stop)
// and answers null at once; the run reports on the blocking pool through
// "stats://progress", then one "stats://done" or "stats://error", all to the
// window "main". A run told to stop sends nothing more.
#include "app/stats_commands.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command_groups.hpp"
#include "stats/run/history_stats.hpp"
#include "util/background_release.hpp"
#include "util/json_writer.hpp"

namespace tallow {

namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct CurrentRequest {
    CancelFlag flag;
    uint64_t requestId = 0;
};

// Never destroyed: a run on the pool may end after the program's exit began.
std::mutex& g_slot_lock = *new std::mutex;
std::optional<CurrentRequest>& g_slot = *new std::optional<CurrentRequest>;

std::string summary_json(const HistoryStats& stats, std::string_view scope) {
    JsonWriter w;
    write_json(w, history_stats_summary(stats, scope));
    return w.take();
}

void run_stats_task(AppHandle& app, const std::string& scope, const std::string& range, uint64_t requestId,
                    const CancelFlag& flag, const StatsHooks& base) {
    StatsHooks hooks = base;
    hooks.keep_going = [&flag] { return !flag->load(); };
    // The summary is taken where the run stands; writing and sending it
    // (most of a report's cost) is left to the run's sender, beside the fold
    // of the sessions after. A stop asked meanwhile still sends nothing more.
    hooks.progress_taken = [&](const HistoryStats& stats, uint64_t processed,
                               uint64_t total) -> std::function<void()> {
        if (flag->load()) return nullptr;
        return [&app, &flag, requestId, processed, total,
                summary = std::make_shared<const StatsSummary>(history_stats_summary(stats, scope))] {
            if (flag->load()) return;
            JsonWriter w;
            w.begin_object();
            w.key("requestId").uint(requestId);
            w.key("processed").uint(processed);
            w.key("total").uint(total);
            w.key("partial");
            write_json(w, *summary);
            w.end_object();
            app.emit(kMainWindowLabel, "stats://progress", w.take());
        };
    };
    auto result = compute_history_stats(scope, range, hooks);
    if (!flag->load()) {
        JsonWriter w;
        w.begin_object();
        w.key("requestId").uint(requestId);
        if (result) {
            w.key("stats").raw(summary_json(*result, scope));
            w.end_object();
            app.emit(kMainWindowLabel, "stats://done", w.take());
        } else {
            w.key("error").string(result.error());
            w.end_object();
            app.emit(kMainWindowLabel, "stats://error", w.take());
        }
    }
    // The run's totals (every call id it saw among them) take a while to
    // free: that is done off the pool's thread, as the run does with what it
    // read.
    if (result) release_in_background(std::make_shared<const HistoryStats>(std::move(*result)));
    // The slot is emptied only when it still holds this run: a later start
    // with the same id holds a flag of its own.
    std::lock_guard lock(g_slot_lock);
    if (g_slot && g_slot->flag == flag) g_slot.reset();
}

Reply start_agent_stats(CommandCall& call) {
    TM_TRY_ARG(scope, call.arg<std::string>("scope"));
    TM_TRY_ARG(range, call.arg<std::string>("range"));
    TM_TRY_ARG(requestId, call.arg<uint64_t>("requestId"));
    start_stats_request(call.app(), std::move(scope), std::move(range), requestId);
    return Reply::null();
}

Reply cancel_stats(CommandCall& call) {
    TM_TRY_ARG(requestId, call.optional_arg<uint64_t>("requestId"));
    cancel_stats_request(requestId);
    return Reply::null();
}

}  // namespace

void start_stats_request(AppHandle& app, std::string scope, std::string range, uint64_t requestId,
                         StatsHooks hooks) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(g_slot_lock);
        if (g_slot) g_slot->flag->store(true);
        g_slot = CurrentRequest{flag, requestId};
    }
    run_detached_task(CommandKind::Blocking,
                      [&app, scope = std::move(scope), range = std::move(range), requestId, flag = std::move(flag),
                       hooks = std::move(hooks)] { run_stats_task(app, scope, range, requestId, flag, hooks); });
}

void cancel_stats_request(std::optional<uint64_t> requestId) {
    std::lock_guard lock(g_slot_lock);
    if (!g_slot || (requestId && *requestId != g_slot->requestId)) return;
    g_slot->flag->store(true);
    g_slot.reset();
}

void register_stats_commands(CommandTable& table) {
    table.add("start_agent_stats", CommandKind::Sync, start_agent_stats);
    table.add("cancel_stats", CommandKind::Sync, cancel_stats);
}

}  // namespace tallow
