// review_selection_preview and capture_review_evidence end to end through
// tallowmere-call: a Claude Code session with a captured request (its
// background), a two-block reply, a failed tool result, a meta message and one
// block too long for one segment, captured into a scripted runtime that
// records the document it is sent.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/call_runner.hpp"
#include "support/script_runtime.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace tme2e {
namespace {

using tmtest::ScriptRuntime;
using Json = nlohmann::json;

// Builds 5 + 200000 × 5 = 1,000,005 characters as one run of space-separated words. Used as the
// only text block of the last reply, it forces that single block to be split or cut when the
// material is planned.
std::string long_text() {
    std::string s = "start";
    for (int i = 0; i < 200000; ++i) s += " word";
    return s;
}

// Five messages follow two API records. The indices used by the tests are positions among the
// messages alone: 0 the request, 1 the reply with text and a tool call, 2 the failed tool result,
// 3 the meta note, 4 the long reply. Message 1 reaches its background through `requestRef` R1,
// whose `shapeHash` S1 names the record holding the system prompt and tools. Inserting or
// reordering a message shifts every index given below.
std::string session_text() {
    std::vector<Json> lines = {
        {{"type", "api-request-shape"},
         {"sessionId", "s1"},
         {"shapeHash", "S1"},
         {"shape",
          {{"system", {{{"type", "text"}, {"text", "You are careful."}}}},
           {"tools", {{{"name", "Read"}, {"input_schema", {{"type", "object"}}}}}}}}},
        {{"type", "api-request"}, {"sessionId", "s1"}, {"id", "R1"}, {"shapeHash", "S1"}, {"keep", 0},
         {"tail", Json::array()}},
        {{"type", "user"}, {"sessionId", "s1"}, {"uuid", "u1"}, {"parentUuid", nullptr},
         {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "please read a.txt"}}}}}}},
        {{"type", "assistant"}, {"sessionId", "s1"}, {"uuid", "a1"}, {"parentUuid", "u1"}, {"requestRef", "R1"},
         {"message",
          {{"id", "msg_1"},
           {"role", "assistant"},
           {"model", "claude-a"},
           {"content",
            {{{"type", "text"}, {"text", "Reading it."}},
             {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}, {"input", {{"file", "a.txt"}}}}}}}}},
        {{"type", "user"}, {"sessionId", "s1"}, {"uuid", "u2"}, {"parentUuid", "a1"},
         {"message",
          {{"role", "user"},
           {"content",
            {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"is_error", true}, {"content", "no such file"}}}}}}},
        {{"type", "user"}, {"sessionId", "s1"}, {"uuid", "u3"}, {"parentUuid", "u2"}, {"isMeta", true},
         {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "a note"}}}}}}},
        {{"type", "assistant"}, {"sessionId", "s1"}, {"uuid", "a2"}, {"parentUuid", "u3"},
         {"message",
          {{"id", "msg_2"},
           {"role", "assistant"},
           {"model", "claude-a"},
           {"content", {{{"type", "text"}, {"text", long_text()}}}}}}},
    };
    return lines_text(lines);
}

// Resolved from the source tree, so the result does not depend on the directory the test is
// started in.
fs::path golden_path() { return fs::path(TM_SOURCE_DIR) / "tests/fixtures/review-material/capture.json"; }

// Each test builds its own stage, so session files, environment and recorded requests do not carry
// over from one test to the next. The constructor writes the session and reads it once; `digest`,
// `msgIds` and `messages` then describe the file as it was at that moment.
struct Stage {
    CallHome home;
    // Must stay declared after `home`: members are initialised in declaration order, and this
    // initialiser already asks `home` for its data folder.
    ScriptRuntime runtime{home.data_dir() / "evidence"};
    std::string path;
    // The digest from the last `read()`, an array of 32 byte values. It is sent back with each
    // command, and a session file changed since then makes it stale.
    Json digest;
    // Kept in message order, so entry i belongs to `messageIndex` i; `location()` and
    // `normalised()` both rely on that.
    std::vector<std::string> msgIds;
    Json messages;
    Stage() {
        // The port has to be in the environment before a capture runs, since the command is
        // pointed at the scripted runtime through this variable.
        home.set_env("TALLOWMERE_API_PORT", std::to_string(runtime.port()));
        // Nothing to launch: a capture only ever finds the scripted runtime.
        home.set_env("TALLOWMERE_RESOURCE_DIR", home.home().string());
        // The file has to exist before `read()`, which asks the program itself for the digest and
        // the ids rather than computing them here.
        path = home.write(".claude/projects/-w/s1.jsonl", session_text()).string();
        read();
    }
    void read() {
        CallReply r = home.call("read_session", Json{{"agent", "claude"}, {"path", path}}.dump());
        EXPECT_TRUE(r.ok) << r.stdout_text;
        digest = r.value["watchDigest"];
        // The records as the interface has them once it filled in the lean form.
        messages = filled_in_lean(r.value)["messages"];
        msgIds.clear();
        for (const auto& m : messages) msgIds.push_back(m["msgId"].get<std::string>());
    }
    // Selects the reply, the tool result and the long block, with the request and the meta note as
    // context only. `extra` is laid over the top-level keys: a key given there replaces the
    // default value whole, so `{"selectedIndices", {1, 1}}` leaves no trace of 1, 2, 4.
    Json args(const Json& extra = Json::object()) const {
        Json a = {{"agent", "claude"},        {"path", path},           {"watchDigest", digest},
                  {"selectedIndices", {1, 2, 4}}, {"contextIndices", {0, 3}}, {"turnStarts", {0}}};
        a.update(extra);
        return a;
    }
    CallReply call(const std::string& command, const Json& args, const std::vector<std::string>& options = {}) {
        return home.call(command, args.dump(), options);
    }
    // The document with what depends on where the home lies made constant.
    std::string normalised(std::string document) const {
        // Each id is matched together with its quotes, so only a complete JSON string is replaced;
        // the id of message 2 becomes "<msg2>" wherever it appears.
        for (size_t i = 0; i < msgIds.size(); ++i)
            document = std::regex_replace(document, std::regex("\"" + msgIds[i] + "\""),
                                          "\"<msg" + std::to_string(i) + ">\"");
        std::string out;
        const std::string h = home.home().string();
        // Copies the text between occurrences of the home path. After the last one `hit` is npos,
        // so the count passed to `substr` is larger than what remains and is clamped to the end;
        // the tail is therefore copied before the loop breaks.
        for (size_t at = 0;;) {
            size_t hit = document.find(h, at);
            out += document.substr(at, hit - at);
            if (hit == std::string::npos) break;
            out += "<home>";
            at = hit + h.size();
        }
        return out;
    }
};

// Arguments that decode well are refused with REVIEW_INVALID_SELECTION under this option. Adding
// it to a call with malformed arguments gives the call two reasons to fail, and the error that
// comes back shows which check runs first.
const std::vector<std::string> kOtherWindow = {"--window", "x"};

// A location of block `block` of message `index`.
Json location(const Stage& s, size_t index, size_t block) {
    // Both ids are looked up from the indices, so a location built here is consistent in itself.
    // `at` throws for an index outside the session instead of producing a null id.
    return {{"messageIndex", index},
            {"blockIndex", block},
            {"msgId", s.msgIds.at(index)},
            {"blockId", s.messages.at(index)["blocks"].at(block)["blockId"]}};
}

// One failure: the failed tool result of the selection.
Json snapshot_of(const Stage& s) {
    // Agrees with the default selection: one tool call, one known result, and that result failed,
    // at message 2, block 0. `duration` and `requirementsDigest` are left out on purpose; the
    // tests below check that they reach the document as null.
    return {{"version", 1},
            {"calls", 1},
            {"knownResults", 1},
            {"failureCount", 1},
            {"comparableRetries", 0},
            {"knownRetries", 0},
            {"retryCount", 0},
            {"failures", {location(s, 2, 0)}},
            {"retries", Json::array()},
            {"toolEvidence", Json::array()}};
}

TEST(ReviewMaterialCommands, PreviewAnswersFourNumbersOrTheStatistics) {
    Stage s;
    // The two API records must not count as messages. With any other number the fixed indices in
    // `args()` would point at the wrong records, so the test stops here.
    ASSERT_EQ(s.msgIds.size(), 5u);
    const std::string plain = outcome(s.call("review_selection_preview", s.args()));
    // `regex_match` has to cover the whole answer, so an additional key or a different key order
    // fails as well.
    EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\{"inputTokens":\d+,"materialLimit":200000,)"
                                                   R"("segmentCount":\d+,"omittedBlocks":\d+\})")))
        << plain;
    // Null and false must both behave like an absent flag, down to the same bytes in the answer.
    for (const Json& off : {Json{{"includeStatistics", nullptr}, {"includeBackground", false}},
                            Json{{"includeStatistics", false}}})
        EXPECT_EQ(outcome(s.call("review_selection_preview", s.args(off))), plain);

    CallReply stats = s.call("review_selection_preview", s.args({{"includeStatistics", true}}));
    ASSERT_TRUE(stats.ok) << stats.stdout_text;
    const Json value = stats.value;
    EXPECT_EQ(value["segmentCount"], Json::parse(plain)["segmentCount"]);
    ASSERT_TRUE(value.contains("segmentDetails"));
    // One detail entry is expected for each segment counted.
    EXPECT_EQ(value["segmentDetails"].size(), value["segmentCount"].get<size_t>());
    EXPECT_FALSE(value.contains("background"));

    // The background of the first model turn: the request's system prompt and tools.
    CallReply background = s.call("review_selection_preview", s.args({{"includeBackground", true}}));
    ASSERT_TRUE(background.ok) << background.stdout_text;
    EXPECT_FALSE(background.value.contains("segmentDetails"));
    // Collected as a list so that order is checked too: the instruction comes before the tools.
    std::vector<std::string> kinds;
    for (const auto& item : background.value["background"]) kinds.push_back(item["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"instruction", "tools"})) << background.value["background"];
    // A preview is answered without contacting the runtime, whichever flags are set.
    EXPECT_TRUE(s.runtime.requests().empty());
}

// A one-shot call prices the statistics from the cached price table of the
// data folder, as the program does; without a table the cost is unknown.
TEST(ReviewMaterialCommands, StatisticsArePricedFromTheCachedTable) {
    Stage s;
    // A second session whose reply carries token usage and a model name that the table written
    // below can price; the default session has no usage. Its arguments are built by hand because
    // `args()` would pass the path and digest of the first session.
    const std::vector<Json> lines = {
        {{"type", "user"}, {"sessionId", "s2"}, {"uuid", "u1"}, {"parentUuid", nullptr},
         {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "say hi"}}}}}}},
        {{"type", "assistant"}, {"sessionId", "s2"}, {"uuid", "a1"}, {"parentUuid", "u1"},
         {"message",
          {{"id", "msg_1"},
           {"role", "assistant"},
           {"model", "priced-model"},
           {"usage", {{"input_tokens", 1000}, {"output_tokens", 500}, {"cache_read_input_tokens", 0},
                      {"cache_creation_input_tokens", 0}}},
           {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}};
    const std::string path = s.home.write(".claude/projects/-w/s2.jsonl", lines_text(lines)).string();
    CallReply read = s.home.call("read_session", Json{{"agent", "claude"}, {"path", path}}.dump());
    ASSERT_TRUE(read.ok) << read.stdout_text;
    const Json args = {{"agent", "claude"},          {"path", path},       {"watchDigest", read.value["watchDigest"]},
                       {"selectedIndices", {0, 1}}, {"contextIndices", Json::array()}, {"turnStarts", {0}},
                       {"includeStatistics", true}};
    // Fetches the same figure from either command. The preview returns it directly, while for a
    // capture it is read from the document the runtime recorded, so the failed reply of that call
    // does not matter.
    const auto cost = [&](const std::string& command) {
        CallReply r = s.call(command, args);
        if (command == "review_selection_preview") {
            EXPECT_TRUE(r.ok) << r.stdout_text;
            return r.value["segmentDetails"][0]["statistics"]["estimatedCost"];
        }
        // The unscripted runtime refuses the document, but it is sent.
        return Json::parse(s.runtime.requests().back().body)["segmentDetails"][0]["statistics"]["estimatedCost"];
    };
    // Has to be asked before the table is written. The arguments stay the same afterwards, so the
    // change from null to a number can only come from the table.
    EXPECT_TRUE(cost("review_selection_preview").is_null());
    // Stamped with the current time, so the table is not an old one when the commands read it.
    tmtest::write_bytes(s.home.data_dir() / "pricing" / "model-pricing-v5.json",
                        R"({"timestamp_secs":)" + std::to_string(std::time(nullptr)) +
                            R"(,"data":{"priced-model":{"input":1e-06,"output":2e-06,"cache_write":0.0,)"
                            R"("cache_read":0.0,"context":0}}})");
    for (const char* command : {"review_selection_preview", "capture_review_evidence"}) {
        const Json c = cost(command);
        // Stops before the conversion below, which would throw on a null cost.
        ASSERT_TRUE(c.is_number()) << command << ": " << c;
        EXPECT_GT(c.get<double>(), 0.0) << command;
    }
}

TEST(ReviewMaterialCommands, RefusalsComeInOrder) {
    Stage s;
    // The preview requires `turnStarts`, whereas a capture accepts its absence; the same arguments
    // serve further down to show that difference.
    Json noTurns = s.args();
    noTurns.erase("turnStarts");
    EXPECT_EQ(s.call("review_selection_preview", noTurns).error,
              "invalid args `turnStarts` for command `review_selection_preview`: command review_selection_preview "
              "missing required key turnStarts");
    Json shortDigest = s.args();
    // Drops the first of 32 values, leaving the 31 the error reports. The window is wrong too, so
    // this also shows that arguments are decoded before the window is checked.
    shortDigest["watchDigest"].erase(0);
    EXPECT_EQ(s.call("review_selection_preview", shortDigest, kOtherWindow).error,
              "invalid args `watchDigest` for command `review_selection_preview`: invalid length 31, expected an "
              "array of length 32");
    Json bigByte = s.args();
    // One above the largest value a byte can hold, with the length still correct.
    bigByte["watchDigest"][5] = 256;
    EXPECT_EQ(s.call("capture_review_evidence", bigByte, kOtherWindow).error,
              "invalid args `watchDigest` for command `capture_review_evidence`: invalid value: integer `256`, "
              "expected u8");
    // With well-formed arguments the window itself is the reason for refusal.
    EXPECT_EQ(s.call("review_selection_preview", s.args(), kOtherWindow).error, "REVIEW_INVALID_SELECTION");
    // Without `turnStarts` a capture gets past decoding and fails only on the window.
    EXPECT_EQ(s.call("capture_review_evidence", noTurns, kOtherWindow).error, "REVIEW_INVALID_SELECTION");
    // Naming message 1 twice is refused; duplicates are not merged.
    EXPECT_EQ(s.call("review_selection_preview", s.args({{"selectedIndices", {1, 1}}})).error,
              "REVIEW_INVALID_SELECTION");

    // Appended to since it was read: stale, before any plan.
    std::ofstream(s.path, std::ios::app)
        << R"({"type":"user","sessionId":"s1","uuid":"u9","parentUuid":"a2","message":{"role":"user","content":"more"}})"
        << "\n";
    // The output stream above was a temporary, closed at the end of its statement, so the added
    // line is in the file by now. `digest` still dates from the first read because nothing calls
    // `read()` again.
    EXPECT_EQ(s.call("review_selection_preview", s.args()).error, "REVIEW_STALE");
    EXPECT_EQ(s.call("capture_review_evidence", s.args()).error, "REVIEW_STALE");
    // The file is still stale here, so getting this message shows that the agent is checked before
    // the digest.
    EXPECT_EQ(s.call("review_selection_preview", s.args({{"agent", "gemini"}})).error,
              "Lumen1 supports Codex and Claude Code history only");
    // Covers the refused captures as well: none of them got as far as sending a document.
    EXPECT_TRUE(s.runtime.requests().empty());
}

TEST(ReviewMaterialCommands, CaptureSendsTheGoldenDocumentAndAnswersTheReceipt) {
    Stage s;
    Json noTurns = s.args();
    noTurns.erase("turnStarts");
    // Unscripted, the runtime answers 404: an old service. The body is still sent.
    EXPECT_EQ(s.call("capture_review_evidence", noTurns).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
    ASSERT_EQ(s.runtime.requests().size(), 1u);
    const std::string body = s.runtime.requests()[0].body;
    // The id is the SHA-256 of the exact bytes sent, which ties the address of a snapshot to its
    // content. It is computed from the raw body, not from the normalised one.
    const std::string id = tallow::sha256_hex(body);
    EXPECT_EQ(s.runtime.requests()[0].target, "/v1/evidence/snapshots/" + id);

    // Opened as binary so that no line ending is translated before the byte comparison. If the
    // file cannot be opened, `golden` stays empty and the comparison fails.
    std::ifstream in(golden_path(), std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(s.normalised(body), golden.str());

    // The locations are deliberately not in ascending order, so a receipt that was sorted on its
    // way back would not match.
    const std::string receipt = R"({"captureId":")" + id + R"(","tokenCount":42,"missingLocations":[3,1]})";
    // Only the address of the first body is scripted. The second capture can receive this receipt
    // only if its document hashes to the same id.
    s.runtime.on("POST", "/v1/evidence/snapshots/" + id, 200, receipt);
    // Turn starts given empty are the same as none: the same bytes, the same id.
    EXPECT_EQ(outcome(s.call("capture_review_evidence", s.args({{"turnStarts", Json::array()}}))), receipt);
    ASSERT_EQ(s.runtime.requests().size(), 2u);
    EXPECT_EQ(s.runtime.requests()[1].body, body);
}

TEST(ReviewMaterialCommands, HistoryScopeAndSnapshotInTheDocument) {
    Stage s;
    // Returns the document sent or, if the number of requests did not grow, the error text as a
    // JSON string. The runtime is unscripted here, so a capture that does send still fails; that
    // error is ignored.
    auto captured = [&](const Json& extra) -> Json {
        const size_t before = s.runtime.requests().size();
        CallReply r = s.call("capture_review_evidence", s.args(extra));
        if (s.runtime.requests().size() == before) return r.error;
        return Json::parse(s.runtime.requests().back().body);
    };
    const Json snapshot = snapshot_of(s);

    // A null scope counts as none: the schema version stays at 2 and neither optional key is
    // written.
    Json doc = captured({{"historyScope", nullptr}});
    EXPECT_EQ(doc["schemaVersion"], 2);
    EXPECT_FALSE(doc.contains("historyScope"));
    EXPECT_FALSE(doc.contains("executionSnapshot"));

    doc = captured({{"historyScope", {{"title", "T"}, {"firstRound", 1}, {"lastRound", 2}, {"extra", true}}},
                    {"executionSnapshot", snapshot}});
    EXPECT_EQ(doc["schemaVersion"], 3);
    // The unknown key `extra` is dropped from the scope without an error, unlike unknown keys in a
    // snapshot, which are refused.
    EXPECT_EQ(doc["historyScope"], (Json{{"title", "T"}, {"firstRound", 1}, {"lastRound", 2}}));
    ASSERT_TRUE(doc.contains("executionSnapshot"));
    EXPECT_EQ(doc["executionSnapshot"]["failures"][0], snapshot["failures"][0]);
    // Field order and the spelling of numbers are checked on the raw text, because parsing into
    // `Json` sorts the keys.
    const std::string raw = s.runtime.requests().back().body;
    EXPECT_NE(raw.find(R"("duration":null,"requirementsDigest":null,)"), std::string::npos);
    // The two closing braces mean that `toolEvidence` ends the snapshot and the snapshot ends the
    // document.
    EXPECT_TRUE(raw.ends_with("\"toolEvidence\":[]}}")) << raw.substr(raw.size() - 80);
    EXPECT_LT(raw.find("\"segmentDetails\""), raw.find("\"executionSnapshot\""));

    // An integer duration is written as 2.0. Only the raw body can show this, since 2 and 2.0
    // compare equal once parsed.
    Json timed = snapshot;
    timed["duration"] = 2;
    captured({{"executionSnapshot", timed}});
    EXPECT_NE(s.runtime.requests().back().body.find(R"("duration":2.0,"requirementsDigest":null,)"),
              std::string::npos);

    // Given as an array of its twelve values in order.
    Json asArray = Json::array();
    // The order of this list is the positional format, so it must not be rearranged. `duration`
    // and `requirementsDigest`, the eighth and ninth, are absent from the snapshot and become
    // null, which keeps the length at twelve.
    for (const char* k : {"version", "calls", "knownResults", "failureCount", "comparableRetries", "knownRetries",
                          "retryCount", "duration", "requirementsDigest", "failures", "retries", "toolEvidence"})
        asArray.push_back(snapshot.contains(k) ? snapshot[k] : Json());
    EXPECT_EQ(captured({{"executionSnapshot", asArray}})["executionSnapshot"], captured({{"executionSnapshot", snapshot}})["executionSnapshot"]);
}

TEST(ReviewMaterialCommands, RecordArgumentsDecodeStrictly) {
    Stage s;
    Json snapshot = snapshot_of(s);
    const std::string head = "invalid args `executionSnapshot` for command `capture_review_evidence`: ";
    // `args` holds only the keys that differ and is laid over the default arguments when the case
    // runs.
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    // One value short of twelve. The expected error is about the length, not about zeros standing
    // where lists belong.
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i) eleven.push_back(0);
    // Works on a copy, so one case does not leak its changed field into the next.
    auto with = [&](const std::string& key, Json value) {
        Json s2 = snapshot;
        s2[key] = std::move(value);
        return Json{{"executionSnapshot", s2}};
    };
    Json badLocation = snapshot;
    badLocation["failures"][0]["extra"] = 1;
    Json badRetry = snapshot;
    // Both locations in the retry are valid, leaving `x` as the only thing to refuse.
    badRetry["retries"] = {{{"feedback", snapshot["failures"][0]}, {"action", snapshot["failures"][0]}, {"x", 1}}};
    Json noLast = {{"title", "T"}, {"firstRound", 1}};
    const std::vector<Case> cases = {
        {"eleven values", {{"executionSnapshot", eleven}},
         head + "invalid length 11, expected struct ExecutionSnapshot with 12 elements"},
        {"unknown key", with("other", 1),
         head + "unknown field `other`, expected one of `version`, `calls`, `knownResults`, `failureCount`, "
                "`comparableRetries`, `knownRetries`, `retryCount`, `duration`, `requirementsDigest`, `failures`, "
                "`retries`, `toolEvidence`"},
        {"unknown key in a location", {{"executionSnapshot", badLocation}},
         head + "unknown field `extra`, expected one of `messageIndex`, `blockIndex`, `msgId`, `blockId`"},
        {"unknown key in a retry", {{"executionSnapshot", badRetry}},
         head + "unknown field `x`, expected one of `feedback`, `action`"},
        {"version 256", with("version", 256), head + "invalid value: integer `256`, expected u8"},
        {"count 1.5", with("calls", 1.5), head + "invalid type: floating point `1.5`, expected u64"},
        {"count -1", with("retryCount", -1), head + "invalid value: integer `-1`, expected u64"},
        {"count as text", with("calls", "1"), head + "invalid type: string \"1\", expected u64"},
        {"missing field", {{"executionSnapshot", Json{{"version", 1}}}}, head + "missing field `calls`"},
        {"history scope without lastRound", {{"historyScope", noLast}},
         "invalid args `historyScope` for command `capture_review_evidence`: missing field `lastRound`"},
    };
    // Every case also uses the other window, so these errors must come from decoding, ahead of the
    // window check and any planning.
    for (const Case& c : cases)
        EXPECT_EQ(s.call("capture_review_evidence", s.args(c.args), kOtherWindow).error, c.error) << c.name;

    // A key given twice, which the parsed arguments would hide.
    std::string text = s.args().dump();
    // A `Json` object cannot hold the same key twice, so the text is extended by hand: the final
    // brace is removed, the scope is appended with two titles, and the brace is put back. It goes
    // through `home.call` because `Stage::call` takes parsed arguments.
    text.pop_back();
    text += R"(,"historyScope":{"title":"a","firstRound":1,"lastRound":2,"title":"b"}})";
    EXPECT_EQ(s.home.call("capture_review_evidence", text, kOtherWindow).error,
              "invalid args `historyScope` for command `capture_review_evidence`: duplicate field `title`");
    EXPECT_TRUE(s.runtime.requests().empty());
}

TEST(ReviewMaterialCommands, SnapshotLocationsAndRuntimeRefusals) {
    Stage s;
    // The indices and ids of both wrong locations below agree with the session, so it is the
    // choice of block that gets them refused: message 1, block 1 is the call rather than its
    // result, and message 0 is not selected.
    const Json snapshot = snapshot_of(s);
    // A failure naming a tool call, or a block of a context-only message.
    for (const Json& wrong : {location(s, 1, 1), location(s, 0, 0)}) {
        Json refused = snapshot;
        refused["failures"][0] = wrong;
        EXPECT_EQ(s.call("capture_review_evidence", s.args({{"executionSnapshot", refused}})).error,
                  "REVIEW_INVALID_PLAN")
            << wrong;
    }
    EXPECT_TRUE(s.runtime.requests().empty());

    // A runtime refusing the capture as invalid: with a snapshot the service is
    // too old for it.
    for (const bool withSnapshot : {true, false}) {
        // The snapshot is part of the document, so the two rounds have different ids and
        // addresses. The answer scripted in the first round therefore does not affect the second.
        const Json args = withSnapshot ? s.args({{"executionSnapshot", snapshot}}) : s.args();
        // This first call meets an unscripted address and gets the 404 answer. It is needed to
        // learn the target, which the next line scripts for an identical second call.
        EXPECT_EQ(s.call("capture_review_evidence", args).error, "REVIEW_SERVICE_UPGRADE_REQUIRED");
        s.runtime.on("POST", s.runtime.requests().back().target, 409, R"({"code":"INVALID_CAPTURE"})");
        EXPECT_EQ(s.call("capture_review_evidence", args).error,
                  withSnapshot ? "REVIEW_SERVICE_UPGRADE_REQUIRED" : "INVALID_CAPTURE");
    }
}

}  // namespace
}  // namespace tme2e
