// Review runs on the real runtime against a fake model on loopback: the
// stream of progress lines, the report, progress and history it leaves, the
// refusals before a run, failures of the model, cancel and resume, a dropped
// stream, and a stop in the middle of a run.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "runtime/fake_model.hpp"
#include "runtime/material_fixture.hpp"
#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

using nlohmann::json;

// Runs whole reviews through a real runtime and a fake model, and checks three views of each: the
// streamed lines, the stored progress or report, and the requests the model received. The fixture
// fixes the order of calls: configure the model, import a material, then build a request from the
// preview that the import fetched. The model's id decides how the fake answers, and the ids that
// hold a reply let a test act while a run is under way. Those tests read the stream on a second
// thread and must release the model before the run can finish.
constexpr const char* kRun1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRun2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Members are destroyed in reverse order: the fake model goes first, then the client and the
// process, and only then the data folder and the keyring, so the runtime has ended before its
// files are removed.
struct RunsFixture {
    tmtest::SecretService keyring;
    tmtest::TempDir dir;
    fs::path data = dir.path() / "data";
    int port = 0;
    // Optional, as is the client, so that restart() can end one and start another within the same
    // fixture.
    std::optional<RuntimeProcess> process;
    std::optional<Api> api;
    tmtest::FakeModel model;
    json preview;
    std::vector<std::string> settings;  // more of the runtime's environment

    // Runs after the members are initialized, so this first start sees an empty `settings`. A test
    // that fills it has to call restart() again.
    RunsFixture() { restart(); }
    // Ends the running process before starting the next, so two never share the data folder. The
    // folder and keyring stay, so stored runs outlive a restart, but the port may change.
    void restart() {
        api.reset();
        process.reset();
        auto env = keyring_env(keyring);
        env.insert(env.end(), settings.begin(), settings.end());
        process.emplace(data, RuntimeProcess::AnyFreePort{}, env);
        port = process->port();
        // Constructing the client waits until the runtime has proved itself ready, so restart()
        // returns with one that answers.
        api.emplace(data, port);
    }
    // A failed ASSERT leaves only this helper, not the test that called it. Saving a model changes
    // the settings' version, so import() has to follow for the preview to match.
    void use_model(const std::string& id) {
        auto r = api->put("/v1/review-model/config", json{{"baseUrl", model.base_url()}, {"modelId", id},
                                                          {"keyAction", "replace"}, {"apiKey", "sk-run"}}
                                                         .dump());
        ASSERT_EQ(r->status, 200) << r->body;
    }
    // Sends the exact bytes the digest was taken from, as the path names them by it. The preview
    // is fetched again each time and replaces the last one, so request() fits the most recent
    // import.
    void import(const tmtest::MaterialFixture& m) {
        auto r = api->post("/v1/evidence/snapshots/" + m.digest, m.bytes, "application/octet-stream");
        ASSERT_EQ(r->status, 200) << r->body;
        preview = json::parse(api->post("/api/reviews/preview", json{{"captureId", m.digest}}.dump())->body);
    }
    // Takes its versions from the preview, so it is only valid after import(). A question selects
    // the other prompt version and adds its own key; without one the key is left out, not sent as
    // null.
    json request(const tmtest::MaterialFixture& m, const std::string& id, bool resume = false,
                 std::optional<std::string> question = std::nullopt) {
        json r{{"captureId", m.digest},
               {"modelVersion", preview["modelVersion"]},
               {"promptVersion", question ? preview["questionPromptVersion"] : preview["promptVersion"]},
               {"requestId", id},
               {"resume", resume}};
        if (question) r["question"] = *question;
        r["texts"] = m.texts;
        return r;
    }
    // The stream's lines, parsed; stops reading after `keep` lines.
    std::vector<json> stream(const json& body, size_t keep = SIZE_MAX, int* status = nullptr,
                             std::string* type = nullptr) {
        std::vector<json> lines;
        auto r = api->stream("/api/reviews/stream", body.dump(),
                             [&](const std::string& l) {
                                 lines.push_back(json::parse(l));
                                 // Counts the line just added: with `keep` at 1 the first line
                                 // already returns false and the connection is dropped.
                                 return lines.size() < keep;
                             },
                             type);
        // A dropped or failed connection has no response to read, which gives -1.
        if (status) *status = r ? r->status : -1;
        return lines;
    }
    json get(const std::string& path) { return json::parse(api->get(path)->body); }
    // Polls up to 200 times, 50 ms apart, so for at least ten seconds. On a timeout it returns the
    // last progress read, so the caller still has to check it.
    json wait_state(const std::string& id, const std::string& state) {
        json p;
        for (int i = 0; i < 200; ++i) {
            p = get("/api/reviews/" + id + "/progress");
            if (p["state"] == state) break;
            std::this_thread::sleep_for(50ms);
        }
        return p;
    }
};

// Names each line by its first key, which is enough because the stream's lines are objects with
// one key: extraction, assessment, completed or error.
std::vector<std::string> kinds(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.begin().key());
    return out;
}

// Follows one run of two segments from the stream to the stored report, then adds a question
// review to check the history and its filters.
TEST(RuntimeReviewRuns, GradesEachSegmentCarriesTheTasksAndStoresTheReport) {
    RunsFixture f;
    f.use_model("good");
    const auto m = tmtest::make_material({{"alpha", "beta"}, {"gamma"}});
    f.import(m);
    std::string type;
    int status = 0;
    const auto lines = f.stream(f.request(m, kRun1), SIZE_MAX, &status, &type);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(type, "application/x-ndjson");
    // Each segment gives two assessments, framed by extraction lines. Those at index 0, 3 and 6
    // count 0, 1 and 2 finished segments, and the closing line names the run.
    EXPECT_EQ(kinds(lines), (std::vector<std::string>{"extraction", "assessment", "assessment", "extraction",
                                                      "assessment", "assessment", "extraction", "completed"}));
    EXPECT_EQ(lines[0]["extraction"]["completed"], 0);
    EXPECT_EQ(lines[0]["extraction"]["total"], 2);
    EXPECT_EQ(lines[3]["extraction"]["completed"], 1);
    EXPECT_EQ(lines[6]["extraction"]["completed"], 2);
    EXPECT_EQ(lines[7]["completed"], kRun1);
    // Only evidence the material holds is cited.
    EXPECT_EQ(lines[1]["assessment"]["evidenceIds"], json::array({"M12.B1"}));
    EXPECT_EQ(lines[3]["extraction"]["evidence"][0]["id"], "M12.B1");

    // One request per segment, nothing optional, the tasks carried on.
    const auto requests = f.model.requests();
    // The two requests match the two segments. Since the second carries tasks from the first,
    // segments are graded one after another.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& q : requests) {
        EXPECT_EQ(q.authorization, "Bearer sk-run");
        EXPECT_EQ(q.body.size(), 2u);
        EXPECT_EQ(q.body["model"], "good");
        EXPECT_EQ(q.body["messages"][0]["role"], "system");
    }
    const json first = f.model.ask(0), second = f.model.ask(1);
    EXPECT_EQ(first["segment"], 1);
    EXPECT_EQ(first["previousTasks"], json::array());
    EXPECT_EQ(first["material"], json::parse(R"([{"id":"M12.B1","label":"selected · user · text","text":"alpha"},
                                                 {"id":"M13.B1","label":"selected · user · text","text":"beta"}])"));
    // T1 comes back to the model with the rating it had after segment 1. The report below has the
    // same task once, with a different rating: later segments update a task and do not add a copy.
    EXPECT_EQ(second["previousTasks"][0]["taskId"], "T1");
    EXPECT_EQ(second["previousTasks"][0]["rating"], "部分达成");

    const json report = f.get(std::string("/api/reviews/") + kRun1);
    EXPECT_EQ(report["id"], kRun1);
    EXPECT_EQ(report["captureId"], m.digest);
    EXPECT_EQ(report["promptVersion"], f.preview["promptVersion"]);
    EXPECT_EQ(report["modelId"], "good");
    EXPECT_EQ(report["scope"]["title"], "s.jsonl");
    ASSERT_EQ(report["tasks"].size(), 1u);
    EXPECT_EQ(report["tasks"][0]["id"], "T1");
    EXPECT_EQ(report["tasks"][0]["rating"], "已达成");
    EXPECT_EQ(report["tasks"][0]["requirement"], "do it");
    ASSERT_EQ(report["segments"].size(), 2u);
    EXPECT_EQ(report["segments"][1]["number"], 2);
    // Segment 2 starts at message 10 * 2 + 1 = 21 by the fixture's numbering.
    EXPECT_EQ(report["segments"][1]["firstMessage"], 21);
    // The fixture's document keeps its keys in insertion order. Dumping and parsing it turns it
    // into the report's type, where key order plays no part in the comparison.
    EXPECT_EQ(report["segmentDetails"], json::parse(m.doc["segmentDetails"].dump()));
    EXPECT_EQ(report["executionSnapshot"], json::parse(m.doc["executionSnapshot"].dump()));
    EXPECT_FALSE(report.contains("question"));

    const json progress = f.get(std::string("/api/reviews/") + kRun1 + "/progress");
    EXPECT_EQ(progress["state"], "COMPLETE");
    EXPECT_EQ(progress["extraction"]["completed"], 2);
    EXPECT_EQ(progress["executionSnapshot"], report["executionSnapshot"]);

    // A question review of another session, then the history.
    const auto other = tmtest::make_material({{"delta"}}, false, "/home/u/other session.jsonl");
    // Fetches a new preview as well, so from here on f.preview belongs to the second material.
    f.import(other);
    const auto asked = f.stream(f.request(other, kRun2, false, "why?"));
    ASSERT_EQ(asked.back(), json({{"completed", kRun2}}));
    // The first run used requests 0 and 1, so the only segment of this material is request 2. A
    // question review carries no tasks, neither in the request nor in the report.
    EXPECT_EQ(f.model.ask(2)["question"], "why?");
    EXPECT_FALSE(f.model.ask(2).contains("previousTasks"));
    EXPECT_FALSE(f.get(std::string("/api/reviews/") + kRun2).contains("tasks"));

    json all = f.get("/api/reviews");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], kRun2);  // newest first
    EXPECT_EQ(all[0]["question"], "why?");
    EXPECT_EQ(all[0]["promptVersion"], f.preview["questionPromptVersion"]);
    EXPECT_EQ(all[1]["id"], kRun1);
    EXPECT_EQ(all[1]["sourceAgent"], "claude");
    // Skipping one entry of a list with the newest first leaves the older run.
    EXPECT_EQ(f.get("/api/reviews?offset=1&limit=1"), json::array({all[1]}));
    // The client sends paths as written, so the query is encoded by hand: %2F for the slashes and
    // a plus for the blank in the file name. The next line shows that agent and path must both
    // match.
    EXPECT_EQ(f.get("/api/reviews?agent=claude&sessionPath=%2Fhome%2Fu%2Fother+session.jsonl"), json::array({all[0]}));
    EXPECT_EQ(f.get("/api/reviews?agent=codex&sessionPath=%2Fhome%2Fu%2Fother+session.jsonl"), json::array());

    // The same request id is not run twice.
    int again = 0;
    f.stream(f.request(m, kRun1), SIZE_MAX, &again);
    EXPECT_EQ(again, 409);
    EXPECT_EQ(f.api->post("/api/reviews/stream", f.request(m, kRun1).dump())->body,
              R"({"code":"REVIEW_REQUEST_CONFLICT"})");
    // An unknown id and one that is not an id at all get the same 404.
    for (const char* path : {"/api/reviews/6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                   "/api/reviews/6ba7b810-9dad-11d1-80b4-00c04fd430c8/progress", "/api/reviews/x"}) {
        auto r = f.api->get(path);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, R"({"code":"REVIEW_NOT_FOUND"})") << path;
    }
}

// The "stray" model cites blocks the material does not have. Checks that such ids vanish from the
// structured fields while the wording around them stays.
TEST(RuntimeReviewRuns, CitationsOfIdsOutsideTheMaterialAreDroppedAndTheirTextKept) {
    RunsFixture f;
    f.use_model("stray");
    const auto m = tmtest::make_material({{"alpha", "beta"}, {"gamma"}});
    f.import(m);
    const auto lines = f.stream(f.request(m, kRun1));
    ASSERT_EQ(lines.back(), json({{"completed", kRun1}}));
    const json report = f.get(std::string("/api/reviews/") + kRun1);
    ASSERT_EQ(report["tasks"].size(), 1u);
    // The goal named nothing: no citation is left of it; the real block stays cited.
    EXPECT_EQ(report["tasks"][0]["goalEvidenceId"], "");
    // M22.B1 is the one text of segment 2: message 21, and ids count one higher.
    EXPECT_EQ(report["tasks"][0]["evidenceIds"], json::array({"M22.B1"}));
    for (const auto& segment : report["segments"])
        for (const auto& a : segment["assessments"]) {
            EXPECT_EQ(a["evidenceIds"], json::array()) << a.dump();
            // The fixture's ids start at M12, so M6.B1 cannot be in the material. It is gone from
            // evidenceIds, yet the comment still mentions it.
            EXPECT_NE(a["comment"].get<std::string>().find("[M6.B1]"), std::string::npos) << a.dump();
        }
    std::vector<std::string> cited;
    for (const auto& e : report["evidence"]) cited.push_back(e["id"]);
    // The evidence list holds the cited blocks, not the whole material: M13.B1 is missing.
    EXPECT_EQ(cited, (std::vector<std::string>{"M12.B1", "M22.B1"}));
    const json progress = f.get(std::string("/api/reviews/") + kRun1 + "/progress");
    EXPECT_EQ(progress["extraction"]["evidence"], report["evidence"]);
}

TEST(RuntimeReviewRuns, RefusesStaleUnconfiguredAndMismatchedRequests) {
    RunsFixture f;
    const auto m = tmtest::make_material({{"alpha", "beta"}});
    f.import(m);
    // Joins status and body into one string, so a case states its whole outcome in one value.
    auto refused = [&](const json& body) {
        auto r = f.api->post("/api/reviews/stream", body.dump());
        return std::to_string(r->status) + " " + r->body;
    };
    // The import worked without a model, so it is the review itself that needs one.
    EXPECT_EQ(refused(f.request(m, kRun1)), R"(409 {"code":"REVIEW_MODEL_NOT_CONFIGURED"})");
    f.use_model("good");
    f.import(m);  // the preview of the configured model
    // Each case spoils one thing in an otherwise valid request. "betA" has the length of "beta",
    // so only its hash gives it away, and 64 times "c" has the form of a digest but names no
    // capture.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string outcome;
    } cases[] = {
        {"an older model version", [](json& b) { b["modelVersion"] = 0; }, R"(409 {"code":"REVIEW_PREVIEW_STALE"})"},
        {"an unknown prompt version", [](json& b) { b["promptVersion"] = "execution-9-other"; },
         R"(409 {"code":"REVIEW_PREVIEW_STALE"})"},
        {"a text missing", [](json& b) { b["texts"].erase("M13.B1"); }, R"(409 {"code":"REVIEW_MATERIAL_MISMATCH"})"},
        {"a text changed", [](json& b) { b["texts"]["M13.B1"] = "betA"; }, R"(409 {"code":"REVIEW_MATERIAL_MISMATCH"})"},
        {"an unknown capture", [](json& b) { b["captureId"] = std::string(64, 'c'); },
         R"(404 {"code":"REVIEW_CAPTURE_NOT_FOUND"})"},
        {"no texts", [](json& b) { b.erase("texts"); }, R"(400 {"code":"INVALID_REQUEST"})"},
        {"a bad request id", [](json& b) { b["requestId"] = "run-1"; }, R"(400 {"code":"INVALID_REQUEST"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one change does not carry over into the next.
        json body = f.request(m, kRun1);
        c.change(body);
        EXPECT_EQ(refused(body), c.outcome);
    }
    // The refusals come before the model is asked, so none of them costs a request.
    EXPECT_TRUE(f.model.requests().empty());
    // A refused request leaves its id free.
    EXPECT_EQ(f.stream(f.request(m, kRun1)).back(), json({{"completed", kRun1}}));
}

TEST(RuntimeReviewRuns, FailuresOfTheModelEndTheRunWithTheirCode) {
    // The request count shows what is tried again. Output that cannot be used gets one second try:
    // "bad-once" recovers with it, "garbage" fails after two. A window or key failure ends the run
    // at the first request.
    struct Case {
        const char* model;
        std::string last;
        size_t requests;
        const char* state;
    } cases[] = {
        {"window", R"({"error":"REVIEW_WINDOW_EXCEEDED"})", 1, "FAILED"},
        {"garbage", R"({"error":"REVIEW_INVALID_OUTPUT"})", 2, "FAILED"},
        {"auth", R"({"error":"REVIEW_MODEL_AUTH_FAILED"})", 1, "FAILED"},
        {"bad-once", std::string(R"({"completed":")") + kRun1 + "\"}", 2, "COMPLETE"},
        {"fenced", std::string(R"({"completed":")") + kRun1 + "\"}", 1, "COMPLETE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // A fresh runtime and model for each case let them share one run id and count requests
        // from zero. With a single segment, the count is that of one grading.
        RunsFixture f;
        f.use_model(c.model);
        const auto m = tmtest::make_material({{"alpha"}});
        f.import(m);
        const auto lines = f.stream(f.request(m, kRun1));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().dump(), c.last);
        EXPECT_EQ(f.model.requests().size(), c.requests);
        const json p = f.get(std::string("/api/reviews/") + kRun1 + "/progress");
        EXPECT_EQ(p["state"], c.state);
        // A completed run's last line has no "error" key, and reading an absent key from a
        // constant object is undefined, so the check is made for failed runs only.
        if (std::string(c.state) == "FAILED") {
            EXPECT_EQ(p["failureCode"], lines.back()["error"]);
        }
    }
}

// Stops a run of three segments while the second is being graded, then resumes it under the same
// id. Segment 1 must survive the cancel and must not be sent to the model again.
TEST(RuntimeReviewRuns, CancelKeepsDoneSegmentsAndResumeGradesOnlyTheRest) {
    RunsFixture f;
    f.use_model("hold-later");
    const auto m = tmtest::make_material({{"alpha"}, {"beta"}, {"gamma"}});
    f.import(m);
    // The stream lasts as long as the run, so it is read on another thread. It has its own client
    // because f.api is needed meanwhile, and a client handles one request at a time.
    auto first = std::async(std::launch::async, [&] {
        Api own(f.data, f.port);
        std::vector<json> lines;
        own.stream("/api/reviews/stream", f.request(m, kRun1).dump(), [&](const std::string& l) {
            lines.push_back(json::parse(l));
            return true;
        });
        return lines;
    });
    // From here segment 1 is done and segment 2 is waiting at the model. Without this wait the
    // cancel could come before the run had started, and the counts below would not hold.
    ASSERT_TRUE(f.model.wait_held(1));
    // Running: a second start of the same id is refused.
    EXPECT_EQ(f.api->post("/api/reviews/stream", f.request(m, kRun1, true).dump())->body,
              R"({"code":"REVIEW_IN_PROGRESS"})");
    EXPECT_EQ(f.get(std::string("/api/reviews/") + kRun1 + "/progress")["state"], "PENDING");
    auto cancel = f.api->post(std::string("/api/reviews/") + kRun1 + "/cancel", "");
    EXPECT_EQ(cancel->status, 204);
    // The model still holds its reply, as release() comes later. The stream ends anyway, so a
    // cancel does not wait for the model.
    const auto lines = first.get();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json({{"error", "REVIEW_CANCELLED"}}));
    json p = f.get(std::string("/api/reviews/") + kRun1 + "/progress");
    EXPECT_EQ(p["state"], "CANCELLED");
    EXPECT_EQ(p["failureCode"], "REVIEW_CANCELLED");
    EXPECT_EQ(p["completed"], 1);
    EXPECT_EQ(p["extraction"]["segments"].size(), 1u);
    EXPECT_EQ(f.api->post("/api/reviews/6ba7b810-9dad-11d1-80b4-00c04fd430c8/cancel", "")->status, 404);

    // Resume: the material and the stream cover segments 2 and 3 only.
    f.model.release();
    // With the run's id and resume set, the material leaves out finished segments, so M22.B1 of
    // segment 2 comes first.
    const json pending = f.get("/api/reviews/material?captureId=" + m.digest + "&requestId=" + kRun1 + "&resume=true");
    ASSERT_EQ(pending["segments"].size(), 2u);
    EXPECT_EQ(pending["segments"][0][0]["id"], "M22.B1");
    json resumed = f.request(m, kRun1, true);
    // The resumed request carries just the texts of the segments still to be graded, to match the
    // pending material.
    resumed["texts"].erase("M12.B1");
    // The model has already seen segment 1 and the cancelled try at segment 2, so the new requests
    // are counted from here.
    const size_t before = f.model.requests().size();
    const auto more = f.stream(resumed);
    ASSERT_EQ(more.back(), json({{"completed", kRun1}}));
    // Progress resumes at 1, not 0, because the kept segment counts as finished.
    EXPECT_EQ(more.front()["extraction"]["completed"], 1);
    ASSERT_EQ(f.model.requests().size(), before + 2);
    EXPECT_EQ(f.model.ask(before)["segment"], 2);
    EXPECT_EQ(f.model.ask(before + 1)["segment"], 3);
    const json report = f.get(std::string("/api/reviews/") + kRun1);
    ASSERT_EQ(report["segments"].size(), 3u);
    EXPECT_EQ(report["segments"][0]["number"], 1);
}

// The client leaves before the model has answered, so both segments are graded with nobody reading
// the stream.
TEST(RuntimeReviewRuns, ADroppedStreamLeavesTheRunGoing) {
    RunsFixture f;
    f.use_model("hold");
    const auto m = tmtest::make_material({{"alpha"}, {"beta"}});
    f.import(m);
    EXPECT_EQ(f.stream(f.request(m, kRun1), 1).size(), 1u);  // reads the first line and hangs up
    // Shows that the run reached the model. The release comes after the client hung up, so the run
    // cannot have finished while it was still connected.
    ASSERT_TRUE(f.model.wait_held(1));
    f.model.release();
    EXPECT_EQ(f.wait_state(kRun1, "COMPLETE")["completed"], 2);
    EXPECT_EQ(f.get(std::string("/api/reviews/") + kRun1)["segments"].size(), 2u);
}

TEST(RuntimeReviewRuns, AStopInTheMiddleLeavesTheRunInterrupted) {
    RunsFixture f;
    f.use_model("hold");
    const auto m = tmtest::make_material({{"alpha"}});
    f.import(m);
    auto running = std::async(std::launch::async, [&] {
        Api own(f.data, f.port);
        return own.stream("/api/reviews/stream", f.request(m, kRun1).dump(), [](const std::string&) { return true; });
    });
    // The held reply goes on every way out, before the stream is waited for:
    // a runtime that failed to stop would otherwise hold the stream, and with
    // it the test, until ctest killed it without running a destructor.
    struct ReleaseOnExit {
        tmtest::FakeModel& model;
        // Declared after `running`, so it is destroyed before it. The destructor of a future from
        // std::async waits for its thread, which needs the reply released first.
        ~ReleaseOnExit() { model.release(); }
    } release_on_exit{f.model};
    ASSERT_TRUE(f.model.wait_held(1));
    f.api.reset();
    // The runtime is started with the setting to stop when its standard input ends, so this is an
    // ordinary stop and not a kill.
    f.process->close_stdin();
    // The model is still holding its reply, so exiting with code 0 in this time means the stop did
    // not wait for the run.
    const auto stopped = f.process->exit_within(5s);
    EXPECT_EQ(stopped, std::optional<int>(0));
    // Only a runtime that is still alive needs this: its stream would stay open and the next line
    // would block.
    if (!stopped) f.model.release();
    running.get();
    f.model.release();
    // Starts on the same data folder, so the state read below was kept across the two processes.
    f.restart();
    const json p = f.get(std::string("/api/reviews/") + kRun1 + "/progress");
    EXPECT_EQ(p["state"], "INTERRUPTED");
    EXPECT_EQ(p["failureCode"], "REVIEW_INTERRUPTED");
}

TEST(RuntimeReviewRuns, AQuietStreamRepeatsTheProgressOnItsHeartbeat) {
    RunsFixture f;
    // Shortened from its half minute, so that the test waits for no minute.
    f.settings = {"TALLOWMERE_TEST_STREAM_HEARTBEAT_MS=100"};
    // The environment is fixed when a process starts, so the new setting needs a new process.
    f.restart();
    f.use_model("hold");
    const auto m = tmtest::make_material({{"alpha"}});
    f.import(m);
    const auto t0 = std::chrono::steady_clock::now();
    // The model holds its answer: nothing happens but the heartbeat.
    const auto lines = f.stream(f.request(m, kRun1), 5);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& l : lines) {
        // Checked with ASSERT because the next lines read inside this key, which must exist in a
        // constant object.
        ASSERT_TRUE(l.contains("extraction")) << l.dump();
        EXPECT_EQ(l["extraction"]["completed"], 0);
        EXPECT_EQ(l["extraction"]["total"], 1);
    }
    // Lines come at about 0, 100, 200, 300 and 400 ms; the bound leaves 50 ms for a first line
    // that arrives late.
    EXPECT_GE(took, 350ms);  // four beats after the first line
    // Below the normal half minute, so the test fails if the shortened setting is not applied.
    EXPECT_LT(took, 20s);
    // The dropped stream left the run going; let it finish.
    f.model.release();
    EXPECT_EQ(f.wait_state(kRun1, "COMPLETE")["state"], "COMPLETE");
}

}  // namespace
}  // namespace tallow
