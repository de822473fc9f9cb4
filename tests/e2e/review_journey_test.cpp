// The whole road of a review through tallowmere-call as the main window, each
// call launching the program's own review runtime as a user's would: model
// settings, a selection previewed and captured, a run graded by a fake model
// on loopback (its key in a keyring of the test's own), the report read back,
// and the runs that do not end well: cancelled, interrupted by a killed
// caller, stale material and a model that refuses the key. The session is
// generated: many small turns, more than the material limit together, so the
// review takes two segments.
//
// Every scenario has its own data folder and its own runtime port, held
// whenever no call of the scenario runs so that a parallel test cannot take
// it; scenarios may run in parallel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/call_runner.hpp"
#include "runtime/fake_model.hpp"
#include "support/fake_runtime.hpp"
#include "support/secret_service.hpp"
#include "util/sha256.hpp"

namespace tme2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kRun = "0d6f3b52-8e11-4c7a-9a43-5b2f0c9e7d21";
const std::string kCancelled = "6a1e9c04-2b7d-4f85-b3c6-e0d94a7f1b58";
const std::string kMarker = "tallowmere-e2e-session-text";

// The limits the session is made to sit between: the material limit (more,
// so that the plan does not merge the two segments back) and two segments'
// budget (at most).
constexpr uint64_t kMaterialLimit = 200000;
constexpr uint64_t kSegmentBudget = 170952;

// A Claude Code session of `turns` small turns: a prompt and a reply of
// `words` short words (about one piece token each), every assistant message
// with its usage so that the statistics have something to count.
std::string generated_session(int turns, int words) {
    static const char* vocabulary[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::vector<Json> lines;
    std::string parent;
    for (int t = 0; t < turns; ++t) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02dZ", t / 60, t % 60, 0);
        char reply_stamp[32];
        std::snprintf(reply_stamp, sizeof reply_stamp, "2026-01-01T%02d:%02d:%02dZ", t / 60, t % 60, 30);
        std::string reply = "Step " + std::to_string(t + 1) + ":";
        for (int w = 0; w < words; ++w) reply += std::string(" ") + vocabulary[(w + t) % 8];
        const std::string user = "u" + std::to_string(t + 1), assistant = "a" + std::to_string(t + 1);
        lines.push_back({{"type", "user"},
                         {"sessionId", "s1"},
                         {"uuid", user},
                         {"parentUuid", parent.empty() ? Json() : Json(parent)},
                         {"timestamp", stamp},
                         {"message",
                          {{"role", "user"},
                           {"content",
                            {{{"type", "text"},
                              {"text", "Turn " + std::to_string(t + 1) + " (" + kMarker + "): go on with the work."}}}}}}});
        lines.push_back(
            {{"type", "assistant"},
             {"sessionId", "s1"},
             {"uuid", assistant},
             {"parentUuid", user},
             {"timestamp", reply_stamp},
             {"message",
              {{"id", "msg_" + std::to_string(t + 1)},
               {"role", "assistant"},
               {"model", "claude-e2e"},
               {"content", {{{"type", "text"}, {"text", reply}}}},
               {"usage", {{"input_tokens", 1000 + t}, {"output_tokens", words}, {"cache_read_input_tokens", 500}}}}}});
        parent = assistant;
    }
    return lines_text(lines);
}

constexpr int kTurns = 120;
constexpr int kWords = 1900;

// One scenario: a home with the generated session, a data folder, a runtime
// port of its own and a fake model; a keyring when the scenario keeps a key.
class Journey {
public:
    explicit Journey(bool with_keyring = true) {
        if (with_keyring) keyring_.emplace();
        port_ = held_->port();
        home.set_env("TALLOWMERE_API_PORT", std::to_string(port_));
        if (keyring_) home.set_env("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
        session = home.write(".claude/projects/-w/s1.jsonl", generated_session(kTurns, kWords)).string();
    }

    bool keyring_ready() const { return keyring_ && keyring_->ready(); }
    int port() const { return port_; }
    tmtest::FakeModel& model() { return model_; }
    fs::path evidence() const { return home.data_dir() / "evidence"; }
    std::string log() const { return tmtest::read_file(evidence() / "desktop-diagnostics.log"); }

    CallReply call(const std::string& command, const Json& args) {
        use_port();
        CallReply r = home.call(command, args.dump());
        free_port();
        return r;
    }
    // A call left running; `finish` ends it.
    CallHome::Running start(const std::string& command, const Json& args) {
        use_port();
        return home.start(command, args.dump());
    }
    CallReply finish(CallHome::Running& running) {
        CallReply r = running.finish();
        free_port();
        return r;
    }

    // The model settings with `modelId` and the key "k".
    void configure(const std::string& modelId) {
        auto saved = call("save_review_model_config", {{"input",
                                                        {{"baseUrl", model_.base_url()},
                                                         {"modelId", modelId},
                                                         {"keyAction", "replace"},
                                                         {"apiKey", "k"}}}});
        ASSERT_TRUE(saved.ok) << saved.error << saved.stderr_text;
    }

    // The selection of every message, one turn at each prompt.
    Json selection() {
        if (digest.is_null()) {
            CallReply r = call("read_session", {{"agent", "claude"}, {"path", session}});
            EXPECT_TRUE(r.ok) << r.error << r.stderr_text;
            digest = r.value["watchDigest"];
            messages = r.value["messages"].size();
        }
        Json all = Json::array(), starts = Json::array();
        for (size_t i = 0; i < messages; ++i) {
            all.push_back(i);
            if (i % 2 == 0) starts.push_back(i);
        }
        return {{"agent", "claude"},          {"path", session},         {"watchDigest", digest},
                {"selectedIndices", all},     {"contextIndices", Json::array()}, {"turnStarts", starts}};
    }
    Json scope() const { return {{"title", "Generated work"}, {"firstRound", 1}, {"lastRound", kTurns}}; }

    // Captured: the receipt's captureId, or empty.
    std::string capture() {
        Json args = selection();
        args["historyScope"] = scope();
        CallReply r = call("capture_review_evidence", args);
        EXPECT_TRUE(r.ok) << r.error << r.stderr_text;
        return r.ok ? r.value["captureId"].get<std::string>() : std::string();
    }
    // Ready for a run graded by `modelId`: the settings saved, the session
    // captured (`captured`, its document `material`).
    void prepare(const std::string& modelId) {
        ASSERT_TRUE(keyring_ready()) << "GNOME Keyring did not start on a private bus";
        configure(modelId);
        captured = capture();
        ASSERT_FALSE(captured.empty());
        material = snapshot(captured);
    }
    // The captured document as the runtime keeps it.
    Json snapshot(const std::string& captureId) const {
        return Json::parse(tmtest::read_file(evidence() / "snapshots" / (captureId + ".json")));
    }

    Json start_args(const std::string& captureId, const std::string& requestId, bool resume = false) {
        Json preview = call("review_preview", {{"captureId", captureId}}).value;
        return {{"captureId", captureId},
                {"modelVersion", preview["modelVersion"]},
                {"promptVersion", preview["promptVersion"]},
                {"requestId", requestId},
                {"resume", resume},
                {"onAssessment", "__CHANNEL__:1"}};
    }

    CallHome home;
    std::string session;
    std::string captured;
    Json material;
    Json digest;
    size_t messages = 0;

private:
    // The port is let go while any call of the scenario runs (one of them
    // launches the runtime on it) and held again once none does.
    void use_port() {
        std::lock_guard lock(port_lock_);
        if (users_++ == 0) held_.reset();
    }
    void free_port() {
        std::lock_guard lock(port_lock_);
        if (--users_ == 0) held_.emplace(port_);
    }

    std::optional<tmtest::SecretService> keyring_;
    tmtest::FakeModel model_;
    std::mutex port_lock_;
    int users_ = 0;
    std::optional<tmtest::HeldLoopbackPort> held_{std::in_place};
    int port_ = 0;
};

bool starts_with_execution_2(const Json& v) { return v.is_string() && v.get<std::string>().starts_with("execution-2-"); }

// A channel line of extraction progress at `completed` of `total`.
bool progress_at(const Json& line, uint64_t completed, uint64_t total) {
    return line.is_object() && line.contains("completed") && line.contains("total") && line["completed"] == completed &&
           line["total"] == total;
}

// Something answers on the loopback port.
bool answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = tmtest::loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The first reference id of every segment the model was asked about, from
// its request `from` on.
std::vector<std::string> asked_first_ids(tmtest::FakeModel& model, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < model.requests().size(); ++i) out.push_back(model.ask(i)["material"][0]["id"]);
    return out;
}

// Let go, a stopped run resumed under its id completes, and the model is
// asked about segment 2 only.
void expect_resume_grades_only_segment_2(Journey& j, Json args) {
    j.model().release();
    const size_t asked = j.model().requests().size();
    args["resume"] = true;
    CallReply resumed = j.call("review_start", args);
    ASSERT_TRUE(resumed.ok) << resumed.error << resumed.stderr_text;
    EXPECT_EQ(resumed.value["segments"].size(), 2u);
    EXPECT_EQ(asked_first_ids(j.model(), asked),
              std::vector<std::string>{j.material["segments"][1][0]["id"].get<std::string>()});
    EXPECT_EQ(j.call("review_progress", {{"requestId", args["requestId"]}}).value["state"], "COMPLETE");
}

TEST(ReviewJourney, SettingsCaptureRunAndReadBack) {
    Journey j;
    ASSERT_TRUE(j.keyring_ready()) << "GNOME Keyring did not start on a private bus";

    // Settings: the key kept, never answered; the connection test sends no
    // session text; a draft the runtime refuses changes nothing.
    auto saved = j.call("save_review_model_config", {{"input",
                                                      {{"baseUrl", j.model().base_url()},
                                                       {"modelId", "good"},
                                                       {"keyAction", "replace"},
                                                       {"apiKey", "k"}}}});
    ASSERT_TRUE(saved.ok) << saved.error << saved.stderr_text;
    EXPECT_EQ(saved.value, (Json{{"baseUrl", j.model().base_url()}, {"modelId", "good"}, {"hasKey", true},
                                 {"version", 1}, {"keyStorage", {{"kind", "keyring"}}}}));
    EXPECT_EQ(outcome(j.call("test_review_model_connection",
                             {{"input", {{"baseUrl", j.model().base_url()}, {"modelId", "good"}, {"keyAction", "keep"}}}})),
              R"({"ok":true})");
    ASSERT_EQ(j.model().requests().size(), 1u);
    EXPECT_EQ(j.model().requests()[0].authorization, "Bearer k");
    EXPECT_EQ(j.model().requests()[0].body.dump().find(kMarker), std::string::npos);
    EXPECT_EQ(j.call("save_review_model_config",
                     {{"input", {{"baseUrl", "http://example.invalid/v1"}, {"modelId", "good"}, {"keyAction", "clear"}}}})
                  .error,
              "REVIEW_MODEL_INVALID_CONFIG");
    EXPECT_EQ(j.call("get_review_model_config", Json::object()).value, saved.value);

    // Capture: the local preview, then the same turns captured twice. The
    // price table stays as it is meanwhile: tallowmere-call loads none for
    // these commands (the catalogues point at a closed port besides), so the
    // statistics of the preview and of the capture are made alike.
    CallReply local = j.call("review_selection_preview", [&] {
        Json a = j.selection();
        a["includeStatistics"] = true;
        return a;
    }());
    ASSERT_TRUE(local.ok) << local.error << local.stderr_text;
    EXPECT_EQ(local.value["segmentCount"], 2);
    EXPECT_EQ(local.value["materialLimit"], kMaterialLimit);
    EXPECT_GT(local.value["inputTokens"].get<uint64_t>(), kMaterialLimit);
    EXPECT_LE(local.value["inputTokens"].get<uint64_t>(), 2 * kSegmentBudget);
    ASSERT_EQ(local.value["segmentDetails"].size(), 2u);

    const std::string capture = j.capture();
    ASSERT_EQ(capture.size(), 64u);
    EXPECT_EQ(capture, tallow::sha256_hex(tmtest::read_file(j.evidence() / "snapshots" / (capture + ".json"))));
    EXPECT_EQ(j.capture(), capture);
    const Json material = j.snapshot(capture);

    CallReply preview = j.call("review_preview", {{"captureId", capture}});
    ASSERT_TRUE(preview.ok) << preview.error;
    for (const char* key : {"segmentCount", "inputTokens", "omittedBlocks", "segmentDetails"})
        EXPECT_EQ(preview.value[key], local.value[key]) << key;
    EXPECT_EQ(preview.value["modelVersion"], 1);
    EXPECT_TRUE(starts_with_execution_2(preview.value["promptVersion"])) << preview.value["promptVersion"];
    EXPECT_TRUE(starts_with_execution_2(preview.value["questionPromptVersion"]));
    EXPECT_EQ(preview.value["scope"], j.scope());

    // Run: progress from none of two, the assessments, two of two, the report.
    const Json args = {{"captureId", capture},
                       {"modelVersion", 1},
                       {"promptVersion", preview.value["promptVersion"]},
                       {"requestId", kRun},
                       {"onAssessment", "__CHANNEL__:1"}};
    CallReply run = j.call("review_start", args);
    ASSERT_TRUE(run.ok) << run.error << run.stderr_text;
    ASSERT_FALSE(run.channel.empty());
    EXPECT_TRUE(progress_at(run.channel.front(), 0, 2)) << run.channel.front();
    size_t assessments = 0, done = 0;
    for (const auto& line : run.channel) {
        assessments += line.contains("dimension") ? 1 : 0;
        done += progress_at(line, 2, 2) ? 1 : 0;
    }
    EXPECT_EQ(assessments, 4u);
    EXPECT_GE(done, 1u);
    const Json& report = run.value;
    EXPECT_EQ(report["id"], kRun);
    EXPECT_EQ(report["captureId"], capture);
    EXPECT_TRUE(starts_with_execution_2(report["promptVersion"]));
    EXPECT_EQ(report["scope"], j.scope());
    ASSERT_EQ(report["segments"].size(), 2u);
    // The evidence cited: the first reference of each segment (the model's
    // unknown id dropped), as the material names it.
    std::vector<std::string> cited, expected;
    for (const auto& e : report["evidence"]) cited.push_back(e["id"]);
    for (const auto& segment : material["segments"]) expected.push_back(segment[0]["id"]);
    EXPECT_EQ(cited, expected);
    for (size_t s = 0; s < report["evidence"].size() && s < 2; ++s)
        for (const char* key : {"messageIndex", "blockIndex", "label", "msgId"})
            EXPECT_EQ(report["evidence"][s][key], material["segments"][s][0][key]) << key;
    // Each segment asked once, with the key, its texts the session's own.
    ASSERT_EQ(j.model().requests().size(), 3u);
    EXPECT_EQ(j.model().requests()[2].authorization, "Bearer k");
    EXPECT_EQ(asked_first_ids(j.model(), 1), expected);
    const std::string log = j.log();
    EXPECT_NE(log.find(" DESKTOP_RUNTIME_LAUNCH\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" DESKTOP_RUNTIME_READY\n"), std::string::npos) << log;

    // Read back.
    CallReply progress = j.call("review_progress", {{"requestId", kRun}});
    EXPECT_EQ(progress.value["state"], "COMPLETE") << progress.stdout_text;
    for (const Json& query : {Json{{"agent", "claude"}, {"sessionPath", j.session}}, Json::object()}) {
        CallReply history = j.call("review_history", query);
        ASSERT_TRUE(history.ok) << history.error;
        ASSERT_EQ(history.value.size(), 1u) << query;
        EXPECT_EQ(history.value[0]["id"], kRun);
    }
    EXPECT_EQ(outcome(j.call("review_detail", {{"id", kRun}})), outcome(run));
}

// The run waits on the fake's reply for segment 2 (segment 1 graded), so a
// second call meets it under way.
TEST(ReviewJourney, ACancelledRunResumesWithoutAskingAboutDoneSegmentsAgain) {
    Journey j;
    ASSERT_NO_FATAL_FAILURE(j.prepare("hold-later"));
    const Json args = j.start_args(j.captured, kCancelled);

    auto running = j.start("review_start", args);
    ASSERT_TRUE(j.model().wait_held(1)) << "segment 2 was never asked for";
    CallReply pending = j.call("review_progress", {{"requestId", kCancelled}});
    EXPECT_EQ(pending.value["state"], "PENDING") << pending.stdout_text;
    EXPECT_EQ(pending.value["completed"], 1);
    EXPECT_NE(j.log().find(" DESKTOP_RUNTIME_REUSED\n"), std::string::npos) << j.log();
    // The diagnostics log names the finer cause should the runtime be unreachable.
    EXPECT_EQ(outcome(j.call("review_cancel", {{"requestId", kCancelled}})), "null") << j.log();
    CallReply cancelled = j.finish(running);
    EXPECT_EQ(cancelled.error, "REVIEW_CANCELLED") << cancelled.stdout_text << cancelled.stderr_text;
    EXPECT_EQ(j.call("review_progress", {{"requestId", kCancelled}}).value["state"], "CANCELLED");
    expect_resume_grades_only_segment_2(j, args);
}

TEST(ReviewJourney, AKilledCallerEndsTheRuntimeAndTheRunResumes) {
    Journey j;
    ASSERT_NO_FATAL_FAILURE(j.prepare("hold-later"));
    const Json args = j.start_args(j.captured, kRun);

    auto running = j.start("review_start", args);
    ASSERT_TRUE(j.model().wait_held(1));
    running.kill(SIGKILL);
    j.finish(running);
    // Its standard input ended with the caller, the runtime stops (the bound
    // is for a busy machine; it stops at once on a quiet one).
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (answers(j.port()) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(answers(j.port())) << "the runtime outlived the call that launched it";

    CallReply interrupted = j.call("review_progress", {{"requestId", kRun}});
    EXPECT_EQ(interrupted.value["state"], "INTERRUPTED") << interrupted.stdout_text;
    EXPECT_EQ(interrupted.value["failureCode"], "REVIEW_INTERRUPTED");
    EXPECT_EQ(interrupted.value["completed"], 1);
    expect_resume_grades_only_segment_2(j, args);
}

TEST(ReviewJourney, AReviewOfRewrittenTextIsStaleAndAsksNoModel) {
    Journey j;
    ASSERT_NO_FATAL_FAILURE(j.prepare("good"));
    const Json args = j.start_args(j.captured, kRun);
    // The first selected block, rewritten in place: same length, other words.
    std::string text = tmtest::read_file(j.session);
    const size_t at = text.find("go on with the work.");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 20, "do it all over again");
    tmtest::write_bytes(j.session, text);
    EXPECT_EQ(j.call("review_start", args).error, "REVIEW_STALE");
    EXPECT_TRUE(j.model().requests().empty());
}

TEST(ReviewJourney, AModelThatRefusesTheKeyFailsTheRun) {
    Journey j;
    ASSERT_NO_FATAL_FAILURE(j.prepare("auth"));
    EXPECT_EQ(j.call("review_start", j.start_args(j.captured, kRun)).error, "REVIEW_MODEL_AUTH_FAILED");
    CallReply progress = j.call("review_progress", {{"requestId", kRun}});
    EXPECT_EQ(progress.value["state"], "FAILED") << progress.stdout_text;
    EXPECT_EQ(progress.value["failureCode"], "REVIEW_MODEL_AUTH_FAILED");
    EXPECT_EQ(j.model().requests().size(), 1u);
}

TEST(ReviewJourney, BenchmarkComparisonsAndTheirReviews) {
    Journey j(false);
    auto side = [](const std::string& agent, const std::string& path, char fill, const std::string& request) {
        return Json{{"title", "Fix the parser"}, {"firstRound", 1},
                    {"lastRound", 3},            {"agent", agent},
                    {"path", path},              {"digest", std::string(64, fill)},
                    {"captureId", std::string(64, static_cast<char>(fill + 1))}, {"requestId", request}};
    };
    const std::string id = "3f0a7c1e-5d2b-4e8f-9a16-c4b7d0e2f953";
    const Json comparison = {{"id", id},
                             {"baseline", side("claude", "/w/a.jsonl", 'a', "11111111-2222-4333-8444-555555555555")},
                             {"candidate", side("codex", "/w/b.jsonl", 'c', "66666666-7777-4888-9999-aaaaaaaaaaaa")},
                             {"modelVersion", 1},
                             {"promptVersion", "execution-2-review"},
                             {"metricsVersion", 1}};
    CallReply saved = j.call("save_benchmark_comparison", {{"comparison", comparison}});
    ASSERT_TRUE(saved.ok) << saved.error << saved.stderr_text;
    EXPECT_EQ(saved.value, comparison);
    CallReply history = j.call("benchmark_history", Json::object());
    ASSERT_TRUE(history.ok) << history.error;
    ASSERT_FALSE(history.value.empty());
    EXPECT_EQ(history.value[0], comparison);
    Json other = comparison;
    other["candidate"]["lastRound"] = 4;
    EXPECT_EQ(j.call("save_benchmark_comparison", {{"comparison", other}}).error, "BENCHMARK_CONFLICT");
    EXPECT_EQ(j.call("benchmark_history", Json::object()).value, history.value);

    EXPECT_EQ(outcome(j.call("benchmark_review", {{"id", id}})),
              R"({"comparability":"automatic","judgments":{},"taskPairs":{}})");
    const Json review = {{"comparability", "manual"}, {"judgments", {{"T1", "better"}}}, {"taskPairs", {{"T1", "T2"}}}};
    CallReply written = j.call("benchmark_review", {{"id", id}, {"review", review}});
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.value, review);
    EXPECT_EQ(j.call("benchmark_review", {{"id", id}}).value, review);
}

}  // namespace
}  // namespace tme2e
