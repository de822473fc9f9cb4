// The runtime-backed commands end to end through tallowmere-call against a
// scripted runtime that proves itself, records what it was sent and replays
// what it was told: what each command sends, what it makes of the replies,
// the order in which a call is refused, and a review run whose progress is
// printed line by line before its report.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/call_runner.hpp"
#include "support/script_runtime.hpp"

namespace tme2e {
namespace {

using tmtest::ScriptRuntime;
using Json = nlohmann::json;

// Has the form of a capture id, 64 lowercase hex digits. The parentheses matter: with braces the
// string would be the two characters "@a", taken from a list of 64 and 'a'.
const std::string kCapture(64, 'a');
// The lowercase, hyphenated spelling, which is the one expected in the request paths below
// whatever spelling a call was given.
const std::string kRuntimeRun = "9f1c0e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6";

// home has to be declared before runtime, whose initializer takes its data directory from it. A
// new stage starts with an empty record of requests, which is why the tests open a fresh one
// wherever they count what was sent.
struct RuntimeStage {
    CallHome home;
    ScriptRuntime runtime{home.data_dir() / "evidence"};
    RuntimeStage() {
        home.set_env("TALLOWMERE_API_PORT", std::to_string(runtime.port()));
        // Nothing to launch: a call only ever finds the scripted runtime.
        home.set_env("TALLOWMERE_RESOURCE_DIR", home.home().string());
    }
    CallReply call(const std::string& command, const Json& args, const std::vector<std::string>& options = {}) {
        return home.call(command, args.dump(), options);
    }
};

// A window from which the review commands below are refused. Called from it, a command with
// several things wrong shows by its error which check came first.
const std::vector<std::string> kSettingsWindow = {"--window", "settings"};

TEST(ReviewRuntimeCommands, RefusalsComeInOrderArgumentOwnCheckWindow) {
    RuntimeStage s;
    // An argument error from any window, before every other check.
    EXPECT_EQ(s.call("review_preview", Json::object(), kSettingsWindow).error,
              "invalid args `captureId` for command `review_preview`: command review_preview missing required key "
              "captureId");
    // Still 64 hex digits, but the first is a capital A: the id check wants lowercase, and it
    // speaks before the window does.
    EXPECT_EQ(s.call("review_preview", {{"captureId", "A" + kCapture.substr(1)}}, kSettingsWindow).error,
              "INVALID_REQUEST");
    // The same command with nothing wrong but its window. The error reads as if no runtime were
    // there, though one is listening; the empty request list further down shows that it was never
    // asked.
    EXPECT_EQ(s.call("review_preview", {{"captureId", kCapture}}, kSettingsWindow).error, "REVIEW_RUNTIME_UNAVAILABLE");
    // 49,151 characters and two quotes make 49,153 bytes, one over what is accepted, so the size
    // is checked before the window.
    EXPECT_EQ(s.call("save_benchmark_comparison", {{"comparison", std::string(49151, 'x')}}, kSettingsWindow).error,
              "INVALID_REQUEST");
    EXPECT_EQ(s.call("benchmark_review", {{"id", "not-a-uuid"}}, kSettingsWindow).error, "INVALID_REQUEST");
    EXPECT_EQ(s.call("get_review_model_config", Json::object(), kSettingsWindow).error, "REVIEW_RUNTIME_UNAVAILABLE");
    // The braces make this requestId invalid for review_start, although review_detail and
    // review_progress take an id written that way.
    const Json start = {{"captureId", kCapture}, {"modelVersion", 1}, {"promptVersion", "execution-2-a"},
                        {"requestId", "{" + kRuntimeRun + "}"}};
    EXPECT_EQ(s.call("review_start", start).error, "INVALID_REQUEST");
    Json old = start;
    // With a proper id the prompt version is next, and an outdated one is reported even from the
    // settings window. A blank one, tried after it, counts as a bad argument and not as an old
    // service.
    old["requestId"] = kRuntimeRun;
    old["promptVersion"] = "execution-1-x";
    EXPECT_EQ(s.call("review_start", old, kSettingsWindow).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
    old["promptVersion"] = "   ";
    EXPECT_EQ(s.call("review_start", old).error, "INVALID_REQUEST");
    // Not one of the calls so far has reached the runtime.
    EXPECT_TRUE(s.runtime.requests().empty());
    EXPECT_EQ(s.call("review_history_metadata", {{"agent", "claude"}, {"paths", std::vector<std::string>(61, "x")}})
                  .error,
              "INVALID_REQUEST");
}

// A reply is found by method and full target, so a wrongly built path or query finds none. One
// registered reply can serve several calls: the report below is set once and read twice.
TEST(ReviewRuntimeCommands, PathsAndQueries) {
    RuntimeStage s;
    s.runtime.on("GET", "/api/reviews/" + kRuntimeRun, 200, R"({"promptVersion":"execution-2-a","b":1,"a":[2]})");
    s.runtime.on("GET", "/api/reviews/" + kRuntimeRun + "/progress", 200, "null");
    // The path C:\x y.jsonl is form-encoded: colon and backslash become %3A and %5C, the space a
    // plus. Of the six entries only the two whose version starts with a lowercase "execution-" are
    // kept; another name, a missing version, a bare number and a capital E are dropped without
    // failing the call.
    s.runtime.on("GET", "/api/reviews?agent=codex&sessionPath=C%3A%5Cx+y.jsonl&offset=20&limit=10", 200,
                 R"([{"promptVersion":"execution-2-a","id":1},{"promptVersion":"other"},{},3,)"
                 R"({"promptVersion":"Execution-2"},{"promptVersion":"execution-7-b","id":2}])");
    // An object where a list is expected, which makes the whole history call fail.
    s.runtime.on("GET", "/api/reviews", 200, R"({"items":[]})");
    s.runtime.on("GET", "/api/benchmarks?offset=0&limit=30", 200, R"({"z":1,"a":2})");
    // The report's keys come back in byte order whatever order the runtime used.
    EXPECT_EQ(outcome(s.call("review_detail", {{"id", "{9F1C0E4A-1B2C-4D3E-8F90-A1B2C3D4E5F6}"}})),
              R"({"a":[2],"b":1,"promptVersion":"execution-2-a"})");
    // A urn prefix in mixed case is accepted as well, and leads to the same path as the braced
    // capitals above.
    EXPECT_EQ(outcome(s.call("review_detail", {{"id", "urn:UUID:" + kRuntimeRun}})),
              R"({"a":[2],"b":1,"promptVersion":"execution-2-a"})");
    EXPECT_EQ(outcome(s.call("review_progress", {{"requestId", "9F1C0E4A1B2C4D3E8F90A1B2C3D4E5F6"}})), "null");
    EXPECT_EQ(outcome(s.call("review_history", {{"agent", "codex"},
                                                {"sessionPath", "C:\\x y.jsonl"},
                                                {"offset", 20},
                                                {"limit", 10}})),
              R"([{"id":1,"promptVersion":"execution-2-a"},{"id":2,"promptVersion":"execution-7-b"}])");
    // An agent without a session path is refused before sending; the list of targets at the end
    // has no request for it.
    EXPECT_EQ(s.call("review_history", {{"agent", "codex"}}).error, "INVALID_REQUEST");
    EXPECT_EQ(s.call("review_history", Json::object()).error, "REVIEW_RUNTIME_UNAVAILABLE");
    // Left out, offset and limit are sent as 0 and 30. The review history differs: with no
    // arguments it sends no query at all.
    EXPECT_EQ(outcome(s.call("benchmark_history", Json::object())), R"({"a":2,"z":1})");
    EXPECT_EQ(s.runtime.targets(),
              (std::vector<std::string>{
                  "GET /api/reviews/" + kRuntimeRun, "GET /api/reviews/" + kRuntimeRun, "GET /api/reviews/" + kRuntimeRun + "/progress",
                  "GET /api/reviews?agent=codex&sessionPath=C%3A%5Cx+y.jsonl&offset=20&limit=10", "GET /api/reviews",
                  "GET /api/benchmarks?offset=0&limit=30"}));
}

TEST(ReviewRuntimeCommands, CancelAndDetailReplies) {
    struct Case {
        int status;
        std::string body;
        std::string cancel;
    };
    // A 204 needs no body, but a 200 must carry JSON. On a failure a known code is passed on; a
    // 404 whose body is not JSON is taken for a service too old to have the path, and an unknown
    // code becomes the general error.
    for (const Case& c : std::vector<Case>{{204, "", "null"},
                                           {200, "{}", "null"},
                                           {200, "", "REVIEW_RUNTIME_UNAVAILABLE"},
                                           {404, R"({"code":"REVIEW_NOT_FOUND"})", "REVIEW_NOT_FOUND"},
                                           {404, "nope", "REVIEW_SERVICE_UPGRADE_REQUIRED"},
                                           {500, R"({"code":"ODD"})", "REVIEW_RUNTIME_UNAVAILABLE"}}) {
        // A fresh stage per case, so that exactly one request is on record.
        RuntimeStage s;
        s.runtime.on("POST", "/api/reviews/" + kRuntimeRun + "/cancel", c.status, c.body);
        EXPECT_EQ(outcome(s.call("review_cancel", {{"requestId", kRuntimeRun}})), c.cancel) << c.status << c.body;
        ASSERT_EQ(s.runtime.requests().size(), 1u);
        // A cancel has no body: it states a length of zero and names no content type.
        EXPECT_FALSE(s.runtime.requests()[0].has_header("Content-Type"));
        EXPECT_EQ(s.runtime.requests()[0].header("Content-Length"), "0");
    }
    RuntimeStage s;
    // A single report with a foreign prompt version is answered as not found, where the history
    // just leaves such an entry out.
    s.runtime.on("GET", "/api/reviews/" + kRuntimeRun, 200, R"({"promptVersion":"Execution-2"})");
    EXPECT_EQ(s.call("review_detail", {{"id", kRuntimeRun}}).error, "REVIEW_NOT_FOUND");
    s.runtime.on("POST", "/api/reviews/preview", 200, R"({"promptVersion":"execution-1-x"})");
    EXPECT_EQ(s.call("review_preview", {{"captureId", kCapture}}).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
    EXPECT_EQ(s.runtime.requests().back().body, R"({"captureId":")" + kCapture + R"("})");
}

// Segments are asked for one at a time and in order, and the collecting stops at the first page
// that does not fit. Only segment 1 is asked for with selection=true.
TEST(ReviewRuntimeCommands, BackgroundCollectsSegmentsOfOneSession) {
    const std::string base = "/api/reviews/background?captureId=" + kCapture;
    const std::string ref = R"([{"id":"M1.B0","msgId":"m","messageIndex":1,"blockIndex":0,"label":"l","start":0,)"
                            R"("end":1,"tokens":1,"sha256":"x"}])";
    // Builds a page with the given number of segments, each a copy of the one reference: two
    // segments give "[ref],[ref]" inside the outer list.
    auto page = [&](const std::string& session, int segments) {
        std::string list;
        for (int i = 0; i < segments; ++i) list += (i ? "," : "") + ref;
        return R"({"agent":"claude","sessionPath":")" + session + R"(","segments":[)" + list + "]}";
    };
    {
        RuntimeStage s;
        s.runtime.on("GET", base + "&segment=1&selection=true", 200, page("/a.jsonl", 1));
        s.runtime.on("GET", base + "&segment=2&selection=false", 200, page("/b.jsonl", 1));
        // The second page names another session, so the capture no longer counts as one piece. The
        // targets show that the third segment is not asked for.
        EXPECT_EQ(s.call("review_background", {{"captureId", kCapture}, {"totalSegments", 3}}).error, "REVIEW_STALE");
        EXPECT_EQ(s.runtime.targets(), (std::vector<std::string>{"GET " + base + "&segment=1&selection=true",
                                                                 "GET " + base + "&segment=2&selection=false"}));
    }
    {
        RuntimeStage s;
        s.runtime.on("GET", base + "&segment=1&selection=true", 200, page("/a.jsonl", 1));
        // Same session, but two segments in a page that was asked for one: stale again, after two
        // requests.
        s.runtime.on("GET", base + "&segment=2&selection=false", 200, page("/a.jsonl", 2));
        EXPECT_EQ(s.call("review_background", {{"captureId", kCapture}, {"totalSegments", 3}}).error, "REVIEW_STALE");
        EXPECT_EQ(s.runtime.requests().size(), 2u);
    }
    {
        RuntimeStage s;
        // A given segment wins over totalSegments: only segment 3 is asked for. An empty page
        // needs neither agent nor session path and gives an empty list.
        s.runtime.on("GET", base + "&segment=3&selection=false", 200, R"({"segments":[]})");
        EXPECT_EQ(outcome(s.call("review_background",
                                 {{"captureId", kCapture}, {"segment", 3}, {"totalSegments", 5}})),
                  "[]");
        // Neither segment nor total given means segment 1. This page has a reference but no
        // session to find its text in, so it cannot be used.
        s.runtime.on("GET", base + "&segment=1&selection=true", 200,
                     R"({"agent":"claude","sessionPath":null,"segments":[)" + ref + "]}");
        EXPECT_EQ(s.call("review_background", {{"captureId", kCapture}}).error, "REVIEW_INVALID_PLAN");
        // Two calls, one request each.
        EXPECT_EQ(s.runtime.requests().size(), 2u);
    }
    {
        RuntimeStage s;
        s.runtime.on("GET", base + "&segment=1&selection=true", 200, "[1,2]");
        EXPECT_EQ(s.call("review_background", {{"captureId", kCapture}}).error, "REVIEW_RUNTIME_UNAVAILABLE");
    }
}

TEST(ReviewRuntimeCommands, ModelSettingsRelayTheDraft) {
    RuntimeStage s;
    // The reply carries an apiKey on purpose: the command's answer must hold the four named fields
    // and nothing else.
    const std::string config = R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":2,"apiKey":"never"})";
    s.runtime.on("PUT", "/v1/review-model/config", 200, config);
    // Two replies for one target are given out in the order they were added: the first read of the
    // config gets the 503, the second the 404.
    s.runtime.on("GET", "/v1/review-model/config", 503, R"({"code":"REVIEW_MODEL_STORAGE_ERROR"})");
    s.runtime.on("GET", "/v1/review-model/config", 404, "");
    s.runtime.on("POST", "/v1/review-model/test", 200, R"({"ok":false})");
    s.runtime.on("POST", "/v1/review-model/test", 200, R"({"ok":true,"more":1})");
    EXPECT_EQ(outcome(s.call("save_review_model_config",
                             {{"input", {{"baseUrl", "u"}, {"modelId", "m"}, {"keyAction", "keep"}}}})),
              R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":2})");
    // No apiKey in the input means no such field in the body, rather than a null.
    EXPECT_EQ(s.runtime.requests().back().body, R"({"baseUrl":"u","modelId":"m","keyAction":"keep"})");
    // A key sent along with "clear" is relayed as it is; the command does not weigh the one
    // against the other.
    EXPECT_EQ(s.call("save_review_model_config",
                     {{"input", {{"baseUrl", "u"}, {"modelId", "m"}, {"keyAction", "clear"}, {"apiKey", "k"}}}})
                  .ok,
              true);
    EXPECT_EQ(s.runtime.requests().back().body,
              R"({"baseUrl":"u","modelId":"m","keyAction":"clear","apiKey":"k"})");
    // Taken before the two malformed inputs, so the comparison after them shows that neither was
    // sent.
    const size_t sent = s.runtime.requests().size();
    EXPECT_EQ(s.call("save_review_model_config",
                     {{"input", {{"baseUrl", "u"}, {"modelId", "m"}, {"keyAction", "keep"}, {"x", 1}, {"apiKey", "k"}}}})
                  .error,
              "invalid args `input` for command `save_review_model_config`: unknown field `x`, expected one of "
              "`baseUrl`, `modelId`, `keyAction`, `apiKey`");
    EXPECT_EQ(s.call("test_review_model_connection",
                     {{"input", {{"baseUrl", "u"}, {"modelId", "m"}, {"keyAction", "Keep"}}}})
                  .error,
              "invalid args `input` for command `test_review_model_connection`: unknown variant `Keep`, expected one "
              "of `keep`, `replace`, `clear`");
    EXPECT_EQ(s.runtime.requests().size(), sent);
    EXPECT_EQ(s.call("get_review_model_config", Json::object()).error, "REVIEW_MODEL_STORAGE_ERROR");
    // A 404 with an empty body is the general error here, unlike the cancel above, where a 404
    // with a stray body asks for an upgrade.
    EXPECT_EQ(s.call("get_review_model_config", Json::object()).error, "REVIEW_RUNTIME_UNAVAILABLE");
    // The input may also be a list, read by position in the order baseUrl, modelId, keyAction,
    // apiKey. The null stands for no key.
    const Json draft = {{"input", Json::array({"u", "m", "replace", nullptr})}};
    // A status of 200 is not enough: {"ok":false} is a failure. In the next reply only ok is kept
    // and the extra field dropped.
    EXPECT_EQ(s.call("test_review_model_connection", draft).error, "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(outcome(s.call("test_review_model_connection", draft)), R"({"ok":true})");
}

TEST(ReviewRuntimeCommands, BenchmarkBodiesAreCompactSortedAndBounded) {
    RuntimeStage s;
    s.runtime.on("POST", "/api/benchmarks", 200, "{}");
    s.runtime.on("GET", "/api/benchmarks/" + kRuntimeRun + "/review", 200, "null");
    s.runtime.on("PUT", "/api/benchmarks/" + kRuntimeRun + "/review", 200, "{}");
    // A JSON string of 49,150 characters is 49,152 bytes with its quotes.
    EXPECT_TRUE(s.call("save_benchmark_comparison", {{"comparison", std::string(49150, 'x')}}).ok);
    EXPECT_EQ(s.runtime.requests().back().body.size(), 49152u);
    EXPECT_EQ(s.call("save_benchmark_comparison", {{"comparison", std::string(49151, 'x')}}).error, "INVALID_REQUEST");
    // Passed as raw text because a Json value cannot hold the key "b" twice. The last value wins,
    // keys are sorted and spaces removed, so the body is {"a":[1,2.5],"b":2}.
    s.home.call("save_benchmark_comparison", R"({"comparison": {"b": 1, "a": [1, 2.5], "b": 2}})");
    EXPECT_EQ(s.runtime.requests().back().body, R"({"a":[1,2.5],"b":2})");
    // A null review reads the stored one with GET and no body. An empty object, tried next, is a
    // review to save and goes out as PUT.
    EXPECT_EQ(outcome(s.call("benchmark_review", {{"id", "9F1C0E4A1B2C4D3E8F90A1B2C3D4E5F6"}, {"review", nullptr}})),
              "null");
    EXPECT_EQ(s.runtime.requests().back().method, "GET");
    EXPECT_TRUE(s.runtime.requests().back().body.empty());
    EXPECT_EQ(outcome(s.call("benchmark_review", {{"id", kRuntimeRun}, {"review", Json::object()}})), "{}");
    EXPECT_EQ(s.runtime.requests().back().method, "PUT");
    EXPECT_EQ(s.runtime.requests().back().body, "{}");
}

// The lines of a run's stream, one JSON object each. The newline belongs to the line, so lines can
// be joined into one frame or sent apart.
struct RunScript {
    std::string extraction = R"({"extraction":{"completed":1,"total":1,"segments":[]}})" "\n";
    std::string assessment = R"({"assessment":{"dimension":"d","rating":"r","comment":"c","evidenceIds":["M1.B0"]}})" "\n";
    std::string completed = R"({"completed":")" + kRuntimeRun + "\"}\n";
};

// resume is left out, so the tests also see its default: false in the material query and in the
// stream's body.
Json start_args() {
    return {{"captureId", kCapture}, {"modelVersion", 3}, {"promptVersion", "execution-2-a"},
            {"requestId", kRuntimeRun},     {"onAssessment", "__CHANNEL__:7"}};
}

// The three requests of a whole run, in the order they are made: material, stream, report. The
// material has no segments, so no session file is needed and the texts sent are empty.
void script_run(ScriptRuntime& r, ScriptRuntime::Reply stream, std::string report) {
    r.on("GET", "/api/reviews/material?captureId=" + kCapture + "&requestId=" + kRuntimeRun + "&resume=false", 200,
         R"({"agent":"claude","sessionPath":"/s.jsonl","segments":[]})");
    r.on("POST", "/api/reviews/stream", std::move(stream));
    r.on("GET", "/api/reviews/" + kRuntimeRun, 200, std::move(report));
}

// Each frame is written to the stream separately, with the gap between them. The reply is returned
// by value so that a test can still change it, as the last one does with hold_at.
ScriptRuntime::Reply ndjson(std::vector<std::string> frames, std::chrono::milliseconds gap = {}) {
    ScriptRuntime::Reply r;
    r.content_type = "application/x-ndjson";
    r.frames = std::move(frames);
    r.gap = gap;
    return r;
}

TEST(ReviewRuntimeCommands, AReviewRunPrintsItsProgressThenTheReport) {
    RunScript lines;
    {
        RuntimeStage s;
        // The assessment and the closing line share a frame, so the reader has to split at
        // newlines and not at frames.
        script_run(s.runtime, ndjson({lines.extraction, lines.assessment + lines.completed}),
                   R"({"promptVersion":"execution-2-a","score":1})");
        auto r = s.call("review_start", start_args());
        EXPECT_EQ(outcome(r), R"({"promptVersion":"execution-2-a","score":1})");
        // The channel gets what is inside each line without its outer key, in the order sent. The
        // closing "completed" line is not passed on.
        EXPECT_EQ(r.channel, (std::vector<Json>{Json::parse(R"({"completed":1,"total":1,"segments":[]})"),
                                                Json::parse(R"({"dimension":"d","rating":"r","comment":"c",)"
                                                            R"("evidenceIds":["M1.B0"]})")}));
        const auto requests = s.runtime.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].body, R"({"captureId":")" + kCapture +
                                        R"(","modelVersion":3,"promptVersion":"execution-2-a","requestId":")" + kRuntimeRun +
                                        R"(","resume":false,"texts":{}})");
        // The run travels on a connection of its own.
        EXPECT_EQ(s.runtime.connections(), 2);
    }
    {
        RuntimeStage s;
        // A stream that ends without its "completed" line is a failed run, even though the
        // progress already printed stays printed.
        script_run(s.runtime, ndjson({lines.extraction}), R"({"promptVersion":"execution-2-a"})");
        auto r = s.call("review_start", start_args());
        EXPECT_EQ(r.error, "REVIEW_RUNTIME_UNAVAILABLE");
        EXPECT_EQ(r.channel.size(), 1u);
        EXPECT_EQ(s.runtime.requests().size(), 2u);  // no report asked for
    }
    {
        RuntimeStage s;
        // The run itself finishes here; it is the version in the fetched report that is refused.
        script_run(s.runtime, ndjson({lines.completed}), R"({"promptVersion":"Execution-2-a"})");
        EXPECT_EQ(s.call("review_start", start_args()).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
    }
    {
        // Texts that cannot be built again from the session end the run before
        // anything is sent for review.
        RuntimeStage s;
        s.runtime.on("GET", "/api/reviews/material?captureId=" + kCapture + "&requestId=" + kRuntimeRun + "&resume=true",
                     200,
                     R"({"agent":"claude","sessionPath":null,"segments":[[{"id":"M1.B0","msgId":"m","messageIndex":1,)"
                     R"("blockIndex":0,"label":"l","start":0,"end":1,"tokens":1,"sha256":"x"}]]})");
        Json resumed = start_args();
        resumed["resume"] = true;
        // A resumed run may carry an old prompt version: it gets as far as asking for the
        // material, where a new run is refused at once. What stops it is the reference without a
        // session path.
        resumed["promptVersion"] = "execution-1-x";
        EXPECT_EQ(s.call("review_start", resumed).error, "REVIEW_INVALID_PLAN");
        EXPECT_EQ(s.runtime.targets().size(), 1u);
    }
    {
        RuntimeStage s;
        ScriptRuntime::Reply old;
        // A 405 on the stream's path is read as a service that does not know it yet.
        old.status = 405;
        script_run(s.runtime, old, "{}");
        EXPECT_EQ(s.call("review_start", start_args()).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
    }
}

TEST(ReviewRuntimeCommands, ProgressAndCancelAnswerWhileARunStreams) {
    RunScript lines;
    RuntimeStage s;
    // The stream's last line waits until the test lets it go: progress and
    // cancel are answered while it is open, however slow the calls are.
    auto stream = ndjson({lines.extraction, lines.assessment, lines.assessment, lines.completed});
    // Frames count from zero, so 0 to 2 go out and frame 3, the "completed" line, is held. That
    // makes the three messages expected on the channel.
    stream.hold_at = 3;
    script_run(s.runtime, stream, R"({"promptVersion":"execution-2-a"})");
    s.runtime.on("GET", "/api/reviews/" + kRuntimeRun + "/progress", 200, R"({"completed":1})");
    s.runtime.on("POST", "/api/reviews/" + kRuntimeRun + "/cancel", 204, "");
    CallReply started;
    // The run blocks until its stream ends, so it needs a thread. The thread writes started, which
    // is read only after the join. Nothing in between may be an ASSERT: returning with the thread
    // still joinable would end the process.
    std::thread run([&] { started = s.call("review_start", start_args()); });
    while (s.runtime.targets().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto progress = s.call("review_progress", {{"requestId", "{" + kRuntimeRun + "}"}});
    const auto cancel = s.call("review_cancel", {{"requestId", kRuntimeRun}});
    // Counted before the release, because the report is fetched as soon as the stream ends.
    const size_t before_end = s.runtime.requests().size();
    // Must come before the join, which would otherwise wait for a stream that cannot end.
    s.runtime.release();
    run.join();
    EXPECT_EQ(outcome(progress), R"({"completed":1})");
    EXPECT_EQ(outcome(cancel), "null");
    EXPECT_EQ(before_end, 4u);  // material, stream, progress, cancel: the report not yet
    EXPECT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.channel.size(), 3u);
}

}  // namespace
}  // namespace tme2e
