// The statistics request slot behind start_agent_stats and cancel_stats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "stats/run/history_stats.hpp"

namespace tallow {

// Makes a new run current (the previous one stops silently) and starts it as a
// detached blocking task; its events go to `app`, which must outlive the run.
// `hooks` supplies the clock and may be asked for progress by tests; its
// cancel and progress callbacks are the request's own.
void start_stats_request(AppHandle& app, std::string scope, std::string range, uint64_t requestId,
                         StatsHooks hooks = {});

// Stops the current run when no id is given or the id is the current run's.
void cancel_stats_request(std::optional<uint64_t> requestId);

}  // namespace tallow
