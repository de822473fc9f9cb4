// The runtime exchange and what is made of its replies: the exact request
// headers, reply limits that pass at the limit and fail one byte over (the
// channel then gone, logged once), the mapping of the runtime's codes, the
// strict records, the evidence import's judgement of each status, and the
// review stream read line by line into channel messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "review_runtime/codes.hpp"
#include "review_runtime/diagnostics.hpp"
#include "review_runtime/exchange.hpp"
#include "review_runtime/json_answer.hpp"
#include "review_runtime/messages.hpp"
#include "review_runtime/requests.hpp"
#include "support/script_runtime.hpp"
#include "support/test_support.hpp"
#include "util/json_value.hpp"
#include "util/sha256.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;
using tmtest::ScriptRuntime;

// The members are built in this order, and each needs the one before it: the folder path comes
// from dir and the script runtime takes that path. They are destroyed in reverse, so the runtime
// goes before the directory.
struct Stage {
    tmtest::TempDir dir;
    fs::path evidence = dir.path() / "evidence";
    ScriptRuntime runtime{evidence};
    // Each call probes the scripted port again and returns a new connection. An unverified probe
    // throws, which fails the test at once instead of letting it go on without a channel.
    std::shared_ptr<RuntimeConnection> connect() {
        auto probe = probe_runtime(evidence, runtime.port());
        if (probe.kind != ProbeOutcome::Kind::Verified) throw std::runtime_error("not verified");
        return std::make_shared<RuntimeConnection>(std::move(probe.verified));
    }
    // The diagnostics log's codes, one per line.
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        std::string text = tmtest::read_file(evidence / kDiagnosticsLogName);
        size_t start = 0;
        while (start < text.size()) {
            // Relies on each log line ending in a line feed. The time holds no space, so what
            // follows the first space is the code.
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            out.push_back(line.substr(line.find(' ') + 1));
            start = nl + 1;
        }
        return out;
    }
};

// Puts value and error into one string, so that a table can state either: "value {"a":1}" or a
// bare code.
std::string outcome(const RuntimeResult& r) { return r ? "value " + r->dump() : r.error(); }

TEST(RuntimeCodes, RepliesBecomeValuesOrCodes) {
    // Both functions get the same reply. They differ on a 404 without a known code: decoding calls
    // the runtime unavailable, mapping says the service needs an upgrade. A 404 with a known code
    // keeps that code in both.
    struct Case {
        uint16_t status;
        std::string body;
        std::string decoded;  // decode_runtime_reply
        std::string mapped;   // map_runtime_error
    };
    const std::string html = "<html>not here</html>";
    // White space after the value is allowed, a second value is not. REVIEW_MATERIAL_MISMATCH is
    // turned into REVIEW_STALE, but REVIEW_STALE itself is not accepted from the runtime. Arrays
    // nested 128 deep are read, 129 deep refused.
    const std::vector<Case> cases = {
        {200, R"({"a":1} )", R"(value {"a":1})", R"(value {"a":1})"},
        {200, R"({"a":1}{"b":2})", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"},
        {204, "", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"},
        {500, R"({"code":"REVIEW_MATERIAL_MISMATCH"})", "REVIEW_STALE", "REVIEW_STALE"},
        {409, R"({"code":"review_not_found"})", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"},
        {409, R"({"code":"REVIEW_STALE"})", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"},
        {404, html, "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {404, "", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_SERVICE_UPGRADE_REQUIRED"},
        {404, R"({"code":"BENCHMARK_NOT_FOUND"})", "BENCHMARK_NOT_FOUND", "BENCHMARK_NOT_FOUND"},
        {503, R"({"code":null})", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"},
        {200, std::string(129, '[') + std::string(129, ']'), "REVIEW_RUNTIME_UNAVAILABLE",
         "REVIEW_RUNTIME_UNAVAILABLE"},
        {200, std::string(128, '[') + std::string(128, ']'), "value " + nlohmann::json::parse(
                                                                            std::string(128, '[') + std::string(128, ']'))
                                                                            .dump(),
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_runtime_reply(c.status, c.body)), c.decoded) << c.status << " " << c.body.substr(0, 40);
        // An empty mapped entry means that the case tests decoding alone.
        if (!c.mapped.empty()) {
            EXPECT_EQ(outcome(map_runtime_error(c.status, c.body)), c.mapped) << c.status << " " << c.body.substr(0, 40);
        }
    }
}

// A supported version is "execution-", a number from 2 up to the 32-bit limit 4294967295, and
// another hyphen. A plus sign and leading zeros are accepted in the number, and nothing need
// follow the last hyphen.
TEST(RuntimeCodes, PromptVersions) {
    for (const char* yes : {"execution-2-", "execution-12-review", "execution-+3-x", "execution-02-x",
                            "execution-4294967295-x"})
        EXPECT_TRUE(is_supported_prompt_version(yes)) << yes;
    // These fail in turn for a number below 2, no closing hyphen, a minus sign, a letter after the
    // number, a plus without digits, a number over 32 bits, a capital, and a leading space.
    for (const char* no : {"execution-1-x", "execution-2", "execution--2-x", "execution-2x-y", "execution-+-x",
                           "execution-4294967296-x", "Execution-2-x", " execution-2-x"})
        EXPECT_FALSE(is_supported_prompt_version(no)) << no;
    // This test is looser than the one above: version 1 passes although it is not supported. The
    // hyphen and the small "e" are still needed, and a value that is not an object has no prompt.
    EXPECT_TRUE(has_execution_prompt(nlohmann::json{{"promptVersion", "execution-1-x"}}));
    EXPECT_FALSE(has_execution_prompt(nlohmann::json{{"promptVersion", "execution"}}));
    EXPECT_FALSE(has_execution_prompt(nlohmann::json{{"promptVersion", "Execution-2"}}));
    EXPECT_FALSE(has_execution_prompt(nlohmann::json::array()));
}

TEST(AnswerJson, WritesWhatATreeWouldWithoutOne) {
    // The expected text comes from parsing into a tree and writing it sorted and compact. So keys
    // must be reordered at every depth, the last of two equal keys must win, and numbers and
    // escapes must come out as the tree writes them.
    const std::vector<std::string> same = {
        R"({"b":1,"a":{"d":[1,2,{"z":null,"y":true}],"c":"x"}})",
        R"({"k":1,"k":2,"a":0})",
        R"( [ 1 , -0 , 2.50 , 1e3 , -12345678901234567890 , 18446744073709551615, 1E-7 ] )",
        R"(["\u00e9\n\/\"", "\ud83d\ude00", "tab\t", "\u001f"])",
        "\"caf\u00c3\u00a9 \xe2\x82\xac\"",
        R"({"promptVersion":"execution-2-a","evidence":[{"t":"x"}]})",
        "{}", "[]", "null", "0", "false",
    };
    for (const auto& text : same) {
        auto a = answer_json(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(a->text, json_compact_sorted(nlohmann::json::parse(text))) << text;
    }
    // Since no tree is built, the reader itself has to refuse what a parser would: trailing
    // commas, leading zeros, unknown escapes, a lone surrogate, broken UTF-8, raw control
    // characters and text after the value.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "01", "1.", "\"\\x\"", "\"\\udc00\"",
                            "\"\xc3\"", "tru", "[1] 2", "\"a\x01\""})
        EXPECT_FALSE(answer_json(bad)) << bad;
    // The same depth limit as for runtime replies.
    EXPECT_TRUE(answer_json(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(answer_json(std::string(129, '[') + std::string(129, ']')));

    // The first value spells its "u" as an escape. The key occurs twice and the later value is the
    // one kept.
    auto report = answer_json(R"({"promptVersion":"exec\u0075tion-2-a","promptVersion":"execution-3-b"})");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->promptVersion, "execution-3-b");
    // An element's version is taken from its own keys alone, so neither the number nor the object
    // with a nested promptVersion has one.
    auto list = answer_json(R"([{"promptVersion":"execution-2-a"},3,{"x":{"promptVersion":"execution-2-a"}}])");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->elements.size(), 3u);
    EXPECT_EQ(list->elements[0].promptVersion, "execution-2-a");
    EXPECT_FALSE(list->elements[1].promptVersion);
    EXPECT_FALSE(list->elements[2].promptVersion);
    // begin and end are offsets into the rewritten text, not the input, with end just past the
    // element.
    EXPECT_EQ(list->text.substr(list->elements[2].begin, list->elements[2].end - list->elements[2].begin),
              R"({"x":{"promptVersion":"execution-2-a"}})");
}

TEST(RuntimeMessages, RecordsAreReadStrictlyAndWrittenInOrder) {
    // Keys may come in any order and an unknown one is ignored; writing uses one fixed order and
    // drops the extra.
    auto config = read_model_config(R"({"version":3,"hasKey":true,"modelId":"m","baseUrl":"u","extra":[1]})");
    ASSERT_TRUE(config);
    EXPECT_EQ(write_model_config(*config), R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3})");
    // A record may also come as an array, with its fields by position in the order in which they
    // are written.
    EXPECT_TRUE(read_model_config(R"(["u","m",false,0])"));
    // A repeated key is refused even though the other fields are good.
    EXPECT_FALSE(read_model_config(R"({"baseUrl":"u","baseUrl":"v","modelId":"m","hasKey":true,"version":3})"));
    // Where the key is kept travels on to the interface when the runtime says
    // it; a place this program does not know is left out, a malformed one refused.
    const struct {
        const char* reply;
        const char* written;  // null: refused
    } places[] = {
        {R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"keyring"}})",
         R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"keyring"}})"},
        {R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"path":"/d/k","kind":"file","x":1}})",
         R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"file","path":"/d/k"}})"},
        {R"(["u","m",true,3,{"kind":"file","path":"/d/\"k"}])",
         R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"file","path":"/d/\"k"}})"},
        {R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"vault"}})",
         R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3})"},
        {R"({"baseUrl":"u","modelId":"m","hasKey":false,"version":3,"keyStorage":null})",
         R"({"baseUrl":"u","modelId":"m","hasKey":false,"version":3})"},
        {R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":{"kind":"file"}})", nullptr},
        {R"({"baseUrl":"u","modelId":"m","hasKey":true,"version":3,"keyStorage":"keyring"})", nullptr},
        {R"(["u","m",true,3,null,1])", nullptr},
    };
    // A null place counts as not said. The kind "file" needs its path, a place must be a record
    // and not a bare string, and an array with a sixth element is too long.
    for (const auto& p : places) {
        SCOPED_TRACE(p.reply);
        auto read = read_model_config(p.reply);
        ASSERT_EQ(read.has_value(), p.written != nullptr);
        if (read) EXPECT_EQ(write_model_config(*read), p.written);
    }
    // A count must be written as a whole number, so 1.0 fails like -1 does. The list of missing
    // locations is required, even if it is empty.
    EXPECT_FALSE(read_review_receipt(R"({"captureId":"a","tokenCount":1.0,"missingLocations":[]})"));
    EXPECT_FALSE(read_review_receipt(R"({"captureId":"a","tokenCount":-1,"missingLocations":[]})"));
    EXPECT_FALSE(read_review_receipt(R"({"captureId":"a","tokenCount":1})"));

    // The line's own ending, here a carriage return and line feed, may follow the event. Without
    // segments the message says [], while absent evidence is left out altogether.
    auto progress = read_review_stream_event(R"({"extraction":{"completed":1,"total":2}})" "\r\n");
    ASSERT_TRUE(progress);
    EXPECT_EQ(write_progress_message(progress->extraction), R"({"completed":1,"total":2,"segments":[]})");
    // The positional form works at every level: [1,0,4,...] is segment number 1 over messages 0 to
    // 4 with its assessments. The evidence entry is an object inside those arrays, so both forms
    // may be mixed.
    auto cited = read_review_stream_event(
        R"({"extraction":[2,2,[[1,0,4,[["d","good","c",["M1.B0"]]]]],[{"id":"M1.B0","label":"l","messageIndex":1,"blockIndex":0}]]})");
    ASSERT_TRUE(cited);
    EXPECT_EQ(write_progress_message(cited->extraction),
              R"({"completed":2,"total":2,"segments":[{"number":1,"firstMessage":0,"lastMessage":4,"assessments":[)"
              R"({"dimension":"d","rating":"good","comment":"c","evidenceIds":["M1.B0"]}]}],)"
              R"("evidence":[{"id":"M1.B0","label":"l","messageIndex":1,"blockIndex":0}]})");
    // An event has exactly one known key. Two keys, a bare string, a blank line and an unknown key
    // are all refused.
    for (const char* bad : {R"({"completed":"x","error":"y"})", R"("completed")", "", " ", R"({"finished":"x"})"})
        EXPECT_FALSE(read_review_stream_event(bad)) << bad;
    EXPECT_TRUE(read_review_stream_event("{\"completed\":\"x\"} \t"));

    ReviewRequest request;
    request.captureId = "c";
    request.requestId = "r";
    request.promptVersion = "execution-2-a";
    // Fields left unset are still written with their defaults: version 0, resume false and empty
    // texts.
    EXPECT_EQ(write_review_request(request),
              R"({"captureId":"c","modelVersion":0,"promptVersion":"execution-2-a","requestId":"r","resume":false,"texts":{}})");
}

TEST(RuntimeExchange, SendsExactlyItsHeaders) {
    Stage s;
    s.runtime.on("GET", "/v1/review-model/config", 200, "{}");
    s.runtime.on("POST", "/v1/evidence/snapshots/abc", 200, "{}");
    s.runtime.on("POST", "/v1/evidence/snapshots", 200, "{}");
    s.runtime.on("POST", "/api/reviews/x/cancel", 204, "");
    // All four requests go through this one connection, which is what the count of connections at
    // the end checks.
    auto c = s.connect();
    ASSERT_TRUE(send_runtime_request(*c, "GET", "/v1/review-model/config", {}, 100, 5));
    // The content type follows the target: a snapshot addressed by its id is sent as raw bytes,
    // while the collection itself takes JSON.
    ASSERT_TRUE(send_runtime_request(*c, "POST", "/v1/evidence/snapshots/abc", "bytes", 100, 5));
    ASSERT_TRUE(send_runtime_request(*c, "POST", "/v1/evidence/snapshots", "{}", 100, 5));
    auto cancelled = send_runtime_request(*c, "POST", "/api/reviews/x/cancel", {}, 100, 5);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 204);
    const auto requests = s.runtime.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string host = "127.0.0.1:" + std::to_string(s.runtime.port());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Compared as a list, so the order, the spelling and the absence of further headers are all
    // checked. The GET sends these three and nothing about content.
    const Headers base = {{"Host", host},
                          {"Origin", "tallowmere://localhost"},
                          {"Authorization", "Bearer " + ScriptRuntime::kCredential}};
    EXPECT_EQ(requests[0].headers, base);
    Headers octet = base;
    octet.emplace_back("Content-Type", "application/octet-stream");
    octet.emplace_back("Content-Length", "5");
    EXPECT_EQ(requests[1].headers, octet);
    EXPECT_EQ(requests[1].body, "bytes");
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    // The bodiless cancel says its length: a server that waits for the body
    // of a POST without one would otherwise never answer it.
    Headers empty = base;
    empty.emplace_back("Content-Length", "0");
    EXPECT_EQ(requests[3].headers, empty);
    EXPECT_EQ(s.runtime.connections(), 1);  // one channel for every exchange
}

TEST(RuntimeExchange, AReplyOfTheLimitPassesOneByteMoreDropsTheChannelOnce) {
    Stage s;
    s.runtime.on("GET", "/a", 200, std::string(1000, 'x'));
    s.runtime.on("GET", "/b", 200, std::string(1001, 'x'));
    // The reply comes in two parts of 600 and 401 bytes. Neither exceeds 1000, so the limit has to
    // be applied to the running sum of 1001.
    ScriptRuntime::Reply chunked;
    chunked.frames = {std::string(600, 'y'), std::string(401, 'y')};
    s.runtime.on("GET", "/c", chunked);
    auto c = s.connect();
    auto exact = send_runtime_request(*c, "GET", "/a", {}, 1000, 5);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 1000u);
    EXPECT_EQ(send_runtime_request(*c, "GET", "/b", {}, 1000, 5).error(), "REVIEW_RUNTIME_UNAVAILABLE");
    // The same target passed before, but the channel is gone after the reply that was too long.
    // The request fails without being sent, as the list of targets shows, and without a second log
    // line.
    EXPECT_EQ(send_runtime_request(*c, "GET", "/a", {}, 1000, 5).error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.logged(), std::vector<std::string>{"DESKTOP_RUNTIME_TRANSPORT_FAILED"});
    EXPECT_EQ(s.runtime.targets(), (std::vector<std::string>{"GET /a", "GET /b"}));
    // A dropped channel does not come back; going on takes a new connection, whose own failure is
    // logged again.
    auto fresh = s.connect();
    EXPECT_EQ(send_runtime_request(*fresh, "GET", "/c", {}, 1000, 5).error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_EQ(s.logged().size(), 2u);
}

TEST(EvidenceImport, EachReplyIsJudged) {
    const std::string material = R"({"segments":[]})";
    // The snapshot's address is the SHA-256 of the exact bytes sent, and the receipt has to name
    // the same digest.
    const std::string digest = sha256_hex(material);
    const std::string target = "/v1/evidence/snapshots/" + digest;
    std::string upper = digest;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The unknown field "more" is accepted here and must be missing from the receipt when it is
    // written again.
    const std::string good = R"({"captureId":")" + digest + R"(","tokenCount":7,"missingLocations":[3],"more":1})";
    struct Case {
        int status;
        std::string body;
        std::string result;
        std::vector<std::string> logged;
    };
    // Success is status 200 with a strict receipt whose captureId equals the digest, letter case
    // included; a 201 with a good body is refused. 404 and 405 ask for an upgrade whatever the
    // body says, and 413 means too large. A 409 or 422 keeps its known code, while the 500 replies
    // give REVIEW_IMPORT_FAILED even with a code in the body.
    const std::vector<Case> cases = {
        {200, good, R"({"captureId":")" + digest + R"(","tokenCount":7,"missingLocations":[3]})", {}},
        {200, R"({"captureId":")" + upper + R"(","tokenCount":7,"missingLocations":[]})", "REVIEW_IMPORT_FAILED",
         {"DESKTOP_RUNTIME_INVALID_RECEIPT"}},
        {200, R"({"captureId":")" + digest + R"(","tokenCount":7})", "REVIEW_IMPORT_FAILED",
         {"DESKTOP_RUNTIME_INVALID_RECEIPT"}},
        {405, "{}", "REVIEW_SERVICE_UPGRADE_REQUIRED", {}},
        {404, R"({"code":"INVALID_CAPTURE"})", "REVIEW_SERVICE_UPGRADE_REQUIRED", {}},
        {413, "", "REVIEW_TOO_LARGE", {}},
        {409, R"({"code":"INVALID_CAPTURE"})", "INVALID_CAPTURE", {"DESKTOP_RUNTIME_IMPORT_REJECTED"}},
        {422, R"({"code":"REVIEW_INVALID_PLAN"})", "REVIEW_INVALID_PLAN", {"DESKTOP_RUNTIME_IMPORT_REJECTED"}},
        {500, R"({"code":"REVIEW_MODEL_AUTH_FAILED"})", "REVIEW_IMPORT_FAILED", {"DESKTOP_RUNTIME_IMPORT_REJECTED"}},
        {500, "oops", "REVIEW_IMPORT_FAILED", {"DESKTOP_RUNTIME_IMPORT_REJECTED"}},
        {201, good, "REVIEW_IMPORT_FAILED", {"DESKTOP_RUNTIME_IMPORT_REJECTED"}},
    };
    for (const auto& c : cases) {
        Stage s;
        // Set before the ReviewRuntime is made, so that it keeps its evidence and log in the
        // folder that the stage reads.
        tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", s.dir.path().c_str());
        tmtest::ScopedEnv resource("TALLOWMERE_RESOURCE_DIR", s.dir.path().c_str());
        s.runtime.on("POST", target, c.status, c.body);
        ReviewRuntime runtime(s.runtime.port());
        auto receipt = import_evidence_snapshot(runtime, material);
        EXPECT_EQ(receipt ? write_review_receipt(*receipt) : receipt.error(), c.result) << c.status << c.body;
        auto logged = s.logged();
        // This code tells of the connection to a runtime already running, not of the judgement
        // under test.
        std::erase(logged, "DESKTOP_RUNTIME_REUSED");
        EXPECT_EQ(logged, c.logged) << c.status << c.body;
        // A refused import is not tried again.
        ASSERT_EQ(s.runtime.requests().size(), 1u);
        EXPECT_EQ(s.runtime.requests()[0].body, material);
        // Ended while the scripted runtime is still there and the two variables are still set.
        runtime.shutdown();
    }
}

// The stream of one run against scripted replies.
struct StreamRun {
    Stage s;
    // The run's id. The stream has to finish by naming this same id, though it may spell it
    // differently.
    UuidBytes id = *parse_uuid("9f1c0e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6");
    std::vector<std::string> messages;
    // Scripts one reply, sends one stream request and returns the code or "finished"; whatever was
    // passed on before a failure stays in messages.
    std::string run(const ScriptRuntime::Reply& reply) {
        s.runtime.on("POST", "/api/reviews/stream", reply);
        auto c = s.connect();
        // The callback is handed over by pointer and writes to this object, so both have to
        // outlive the request. It is a local here and the call returns only when the stream is
        // over.
        ProgressSend send = [this](std::string m) { messages.push_back(std::move(m)); };
        auto r = send_runtime_stream_request(*c, "POST", "/api/reviews/stream", "{}", std::chrono::seconds(5), id,
                                             &send);
        return r ? "finished" : r.error();
    }
};

// Each frame is sent as a part of its own, so a test chooses where the stream is cut, independent
// of where its lines end.
ScriptRuntime::Reply ndjson(std::vector<std::string> frames, std::string type = "application/x-ndjson") {
    ScriptRuntime::Reply r;
    r.content_type = std::move(type);
    r.frames = std::move(frames);
    return r;
}

TEST(ReviewStream, LinesBecomeMessagesAndTheEndIsJudged) {
    const std::string extraction = R"({"extraction":{"completed":1,"total":2}})" "\n";
    const std::string assessment = R"({"assessment":{"dimension":"d","rating":"r","comment":"c","evidenceIds":[]}})" "\n";
    // The id from StreamRun in capitals and without hyphens: ids are compared by value, not by
    // text.
    const std::string completed = R"({"completed":"9F1C0E4A1B2C4D3E8F90A1B2C3D4E5F6"})" "\n";
    struct Case {
        std::string name;
        ScriptRuntime::Reply reply;
        std::string result;
        // Messages delivered before the end, good or bad. The completed line adds none, and
        // progress already sent is not taken back when a later line fails.
        size_t messages;
    };
    // A status other than 200 is judged by its code and body, without reading a stream.
    ScriptRuntime::Reply refused;
    refused.status = 405;
    refused.body = "{}";
    ScriptRuntime::Reply problem;
    problem.status = 409;
    problem.body = R"({"code":"REVIEW_IN_PROGRESS"})";
    // Every run must end with a completed line that names its own id, and nothing may follow it,
    // not even an empty line. Progress needs a total above 0 and no more done than that. The media
    // type must match exactly up to a semicolon, so "application/x-ndjson ;" with a space fails.
    const std::vector<Case> cases = {
        {"whole run", ndjson({extraction + assessment, completed}), "finished", 2},
        {"line split over frames", ndjson({extraction.substr(0, 10), extraction.substr(10) + completed}), "finished", 1},
        {"charset parameter", ndjson({completed}, "application/x-ndjson;charset=utf-8"), "finished", 0},
        {"no completed line", ndjson({extraction + assessment}), "REVIEW_RUNTIME_UNAVAILABLE", 2},
        {"another run", ndjson({R"({"completed":"00000000-0000-0000-0000-000000000000"})" "\n"}),
         "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"empty line after the end", ndjson({completed + "\n"}), "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"empty line in the middle", ndjson({extraction + "\n" + completed}), "REVIEW_RUNTIME_UNAVAILABLE", 1},
        {"total 0", ndjson({R"({"extraction":{"completed":0,"total":0}})" "\n" + completed}),
         "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"more done than all", ndjson({R"({"extraction":{"completed":3,"total":2}})" "\n" + completed}),
         "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"cancelled", ndjson({extraction, R"({"error":"REVIEW_CANCELLED"})" "\n"}), "REVIEW_CANCELLED", 1},
        {"mismatch", ndjson({R"({"error":"REVIEW_MATERIAL_MISMATCH"})" "\n"}), "REVIEW_STALE", 0},
        {"unknown code", ndjson({R"({"error":"SOMETHING"})" "\n"}), "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"plain json", ndjson({completed}, "application/json"), "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"space before parameters", ndjson({completed}, "application/x-ndjson ;charset=utf-8"),
         "REVIEW_RUNTIME_UNAVAILABLE", 0},
        {"405", refused, "REVIEW_SERVICE_UPGRADE_REQUIRED", 0},
        {"409 with a kept code", problem, "REVIEW_IN_PROGRESS", 0},
    };
    for (const auto& c : cases) {
        // A new stage for every case, so messages and log lines of one case cannot be counted in
        // the next.
        StreamRun run;
        EXPECT_EQ(run.run(c.reply), c.result) << c.name;
        EXPECT_EQ(run.messages.size(), c.messages) << c.name;
        // An error event is the runtime's answer, whatever its code: nothing is logged.
        const bool transport = c.result == "REVIEW_RUNTIME_UNAVAILABLE" && c.name != "unknown code";
        EXPECT_EQ(run.s.logged(), transport ? std::vector<std::string>{"DESKTOP_RUNTIME_TRANSPORT_FAILED"}
                                            : std::vector<std::string>{})
            << c.name;
    }
    // All lines arrive in one frame here. The messages must still be separate, in stream order,
    // and rewritten as the bare record without its outer key.
    StreamRun ordered;
    ordered.run(ndjson({extraction + assessment + completed}));
    EXPECT_EQ(ordered.messages, (std::vector<std::string>{
                                    R"({"completed":1,"total":2,"segments":[]})",
                                    R"({"dimension":"d","rating":"r","comment":"c","evidenceIds":[]})"}));
}

}  // namespace
}  // namespace tallow
