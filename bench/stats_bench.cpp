// Times start_agent_stats inside one process, as the window runs it: the call
// through the dispatcher (its task on the pool), then the time from the reply
// to the first "stats://progress" and to "stats://done". The first run is cold
// (nothing listed yet); the next ones follow a finished run, as a window that
// listed before does (their median is reported, with the fastest and the
// slowest: on a loaded machine one run says little). The home comes from the
// environment (TALLOWMERE_TEST_HOME or HOME, CLAUDE_CONFIG_DIR, CODEX_HOME), as
// for tallowmere-call; the price table is the cached one.
//
//     tm-stats-bench [SCOPE [WARM_RUNS]]     (default "all" and 11; range "all")
//
// Prints one JSON object per line: {"run", "firstProgress", "done"} in seconds;
// the warm line adds the number of runs, the fastest and slowest first
// progress, and "sameAsCold": whether every warm run's "stats://done" payload
// equals the cold run's byte for byte (what is kept between runs must not
// change a result). A last line says the warm first progress in milliseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "stats/pricing_refresh.hpp"
#include "util/json_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class TimedApp : public tallow::AppHandle {
public:
    void request_exit(int) override {}
    void emit(std::string_view, std::string_view event, std::string payload) override {
        std::lock_guard lock(m_);
        const auto now = Clock::now();
        if (event == "stats://progress" && !first_) first_ = now;
        if (event == "stats://done" || event == "stats://error") {
            end_ = now;
            ended_event_ = std::string(event);
            ended_payload_ = std::move(payload);
            cv_.notify_all();
        }
    }
    void reset() {
        std::lock_guard lock(m_);
        first_.reset();
        end_.reset();
    }
    // Waits for the run's end; gives (first progress, end) times.
    std::pair<std::optional<Clock::time_point>, Clock::time_point> wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return end_.has_value(); });
        return {first_, *end_};
    }
    std::string ended_event_, ended_payload_;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> first_, end_;
};

struct Run {
    double firstProgress = -1;
    double done = 0;
    std::string payload;
};

Run run_once(TimedApp& app, const std::string& args) {
    app.reset();
    std::promise<tallow::Reply> answered;
    tallow::Call call;
    call.command = "start_agent_stats";
    call.payload = args;
    call.app = &app;
    call.respond = [&answered](tallow::Reply r) { answered.set_value(std::move(r)); };
    tallow::command_dispatcher(std::move(call));
    tallow::Reply reply = answered.get_future().get();
    const auto replied = Clock::now();
    if (!reply.ok) {
        std::fprintf(stderr, "start_agent_stats: %s\n", reply.body.c_str());
        std::exit(1);
    }
    auto [first, end] = app.wait();
    if (app.ended_event_ != "stats://done") {
        std::fprintf(stderr, "%s: %s\n", app.ended_event_.c_str(), app.ended_payload_.c_str());
        std::exit(1);
    }
    Run r;
    if (first) r.firstProgress = std::chrono::duration<double>(*first - replied).count();
    r.done = std::chrono::duration<double>(end - replied).count();
    r.payload = app.ended_payload_;
    return r;
}

void report(const char* name, const Run& r, const char* extra = "") {
    std::printf("{\"run\":\"%s\",\"firstProgress\":%.6f,\"done\":%.6f%s}\n", name, r.firstProgress, r.done, extra);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scope = argc > 1 ? argv[1] : "all";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    if (runs < 1) {
        std::fprintf(stderr, "usage: tm-stats-bench [SCOPE [WARM_RUNS]]\n");
        return 2;
    }
    tallow::init_pricing();
    std::string args = "{\"scope\":";
    tallow::append_json_string(args, scope);
    args += ",\"range\":\"all\",\"requestId\":1}";
    TimedApp app;
    const Run cold = run_once(app, args);
    report("cold", cold);
    std::vector<Run> warm;
    for (int i = 0; i < runs; ++i) warm.push_back(run_once(app, args));
    const bool same = std::all_of(warm.begin(), warm.end(), [&](const Run& w) { return w.payload == cold.payload; });
    const size_t mid = warm.size() / 2;
    std::sort(warm.begin(), warm.end(), [](const Run& a, const Run& b) { return a.firstProgress < b.firstProgress; });
    Run median = warm[mid];
    const double fastest = warm.front().firstProgress, slowest = warm.back().firstProgress;
    std::sort(warm.begin(), warm.end(), [](const Run& a, const Run& b) { return a.done < b.done; });
    median.done = warm[mid].done;
    char extra[160];
    std::snprintf(extra, sizeof extra, ",\"runs\":%d,\"firstProgressMin\":%.6f,\"firstProgressMax\":%.6f,\"sameAsCold\":%s",
                  runs, fastest, slowest, same ? "true" : "false");
    report("warm", median, extra);
    std::printf("first progress of \"%s\": warm median %.1f ms over %d runs (%.1f to %.1f), cold %.1f ms\n",
                scope.c_str(), median.firstProgress * 1e3, runs, fastest * 1e3, slowest * 1e3, cold.firstProgress * 1e3);
    std::fflush(stdout);
    std::_Exit(0);
}
