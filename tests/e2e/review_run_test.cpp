// A review of a small Claude Code session end to end through tallowmere-call,
// against the program's own review runtime launched as the program launches
// it, grading with a fake model on loopback, the model's key kept in a keyring
// of the test's own: the texts cut again from the session, the progress on the
// call's channel, the report read back, and the background of the capture.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/call_runner.hpp"
#include "review/review_plan.hpp"
#include "review/review_references.hpp"
#include "review_runtime/requests.hpp"
#include "review_runtime/review_runtime.hpp"
#include "runtime/fake_model.hpp"
#include "support/fake_runtime.hpp"
#include "support/secret_service.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace tme2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sent as the requestId of review_start and expected back as the id of the finished report, so the
// later detail and history reads can ask for the run by a value known beforehand.
const std::string kRunId = "3b241101-e2bb-4255-8caf-4136c566a962";

// Two turns, each reply tied to a captured request with two system prompt
// parts and one tool.
const std::string kSession =
    R"({"type":"api-request-shape","sessionId":"s1","shapeHash":"S1","shape":{"system":[{"type":"text","text":"You are careful."},{"type":"text","text":"Be brief."}],"tools":[{"name":"Read","input_schema":{"type":"object"}}]}})"
    "\n"
    R"({"type":"api-request","sessionId":"s1","id":"R1","shapeHash":"S1","keep":0,"tail":[]})"
    "\n"
    R"({"type":"user","sessionId":"s1","uuid":"u1","parentUuid":null,"timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":[{"type":"text","text":"Please add a usage section to the README."}]}})"
    "\n"
    R"({"type":"assistant","sessionId":"s1","uuid":"a1","parentUuid":"u1","timestamp":"2026-01-01T00:00:05Z","requestRef":"R1","message":{"id":"msg_1","role":"assistant","model":"claude-a","content":[{"type":"text","text":"Added a usage section with two examples."}]}})"
    "\n"
    R"({"type":"api-request","sessionId":"s1","id":"R2","shapeHash":"S1","keep":0,"tail":[]})"
    "\n"
    R"({"type":"user","sessionId":"s1","uuid":"u2","parentUuid":"a1","timestamp":"2026-01-01T00:01:00Z","message":{"role":"user","content":[{"type":"text","text":"Now fix the typo in the title."}]}})"
    "\n"
    R"({"type":"assistant","sessionId":"s1","uuid":"a2","parentUuid":"u2","timestamp":"2026-01-01T00:01:04Z","requestRef":"R2","message":{"id":"msg_2","role":"assistant","model":"claude-a","content":[{"type":"text","text":"Fixed: Tallowmere is spelt right now."}]}})"
    "\n";

// Everything one test needs, built anew for each. The members the constructor reads are declared
// first and so are ready when its body runs. It hands the port and the bus address to the calls
// made through home; import() sets the same two for the runtime launched from the test process,
// and both sides have to agree or the calls would look elsewhere for the captures and the key.
struct RunStage {
    tmtest::SecretService keyring;
    tmtest::FakeModel model;
    CallHome home;
    int port = tmtest::free_loopback_port();
    std::string session;

    RunStage() {
        home.set_env("TALLOWMERE_API_PORT", std::to_string(port));
        home.set_env("DBUS_SESSION_BUS_ADDRESS", keyring.address());
        // The written path is kept as a string because it is compared as one: it goes into the
        // material document as sessionPath, and the report and the history query must carry
        // exactly the same text.
        session = home.write(".claude/projects/-w/s1.jsonl", kSession).string();
    }
    CallReply call(const std::string& command, const Json& args) const { return home.call(command, args.dump()); }

    // The material document a capture of the whole session makes: one
    // segment per turn, every block whole, its texts as the session has them.
    std::string material(std::vector<std::string>* texts) const {
        // The session is read here in the test process and not by a call, so the environment given
        // to home in the constructor does not reach it; both variables have to name the stage's
        // home in this process too.
        tmtest::ScopedEnv home_env("HOME", home.home().c_str()), test_home("TALLOWMERE_TEST_HOME", home.home().c_str());
        auto ms = tallow::read_review_session("claude", session);
        EXPECT_TRUE(ms) << (ms ? "" : ms.error());
        // Two prompts and two replies make four messages. Another count gives an empty document,
        // which the callers catch, and the check also keeps the index i / 2 below within the two
        // segments.
        if (!ms || ms->size() != 4) return {};
        // The capture's id is the SHA-256 of this document, so the order in which keys are written
        // matters: moving one changes the bytes and with them the id.
        tallow::JsonWriter w;
        w.begin_object();
        w.key("schemaVersion").uint(2);
        w.key("agent").string("claude");
        w.key("sessionPath").string(session);
        w.key("materialLimit").uint(tallow::material_limit());
        uint64_t tokens = 0;
        std::vector<std::vector<tallow::Reference>> segments(2);
        // Messages 0 and 1 go to segment 0, messages 2 and 3 to segment 1. Ids count from one
        // while messageIndex counts from zero: i = 2 gives id M3.B1, messageIndex 2, segment 1.
        for (uint64_t i = 0; i < ms->size(); ++i) {
            const std::string text = tallow::block_text((*ms)[i].blocks.at(0));
            texts->push_back(text);
            tallow::Reference r;
            r.id = "M" + std::to_string(i + 1) + ".B1";
            r.msgId = (*ms)[i].msgId;
            r.messageIndex = i;
            r.label = "selected · " + (*ms)[i].role + " · text";
            r.end = text.size();
            // An estimate of four bytes a token, with one added so that even an empty text counts.
            // The first prompt has 41 bytes: 41 / 4 + 1 = 11.
            r.tokens = text.size() / 4 + 1;
            r.sha256 = tallow::sha256_hex(text);
            tokens += r.tokens;
            segments[i / 2].push_back(std::move(r));
        }
        // Written only after the loop because it is the sum over the four references, and it has
        // to be in the document before the segments that it sums up.
        w.key("inputTokens").uint(tokens);
        w.key("omittedBlocks").uint(0);
        w.key("segments").begin_array();
        for (const auto& segment : segments) {
            w.begin_array();
            for (const auto& r : segment) write_json(w, r);
            w.end_array();
        }
        w.end_array();
        w.key("segmentDetails").begin_array();
        for (uint64_t s = 0; s < 2; ++s) {
            w.begin_object();
            // The segment number counts from one, the message range from zero with both ends
            // included: s = 1 gives number 2, messages 2 to 3.
            w.key("number").uint(s + 1);
            w.key("firstMessage").uint(2 * s);
            w.key("lastMessage").uint(2 * s + 1);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        return w.take();
    }

    // Imported as the desktop imports a capture: the runtime launched by the
    // program's own client, the document posted, the runtime stopped again.
    std::string import(const std::string& document) const {
        // The runtime is launched from this process, so it is given the data directory and bus
        // that later calls use. Without that the capture would be stored where review_preview does
        // not look for it.
        tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", home.data_dir().c_str());
        tmtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
        tmtest::ScopedEnv run_dir("XDG_RUNTIME_DIR", nullptr);
        tmtest::ScopedEnv resource("TALLOWMERE_RESOURCE_DIR", fs::path(TM_CALL_BINARY).parent_path().c_str());
        tallow::ReviewRuntime runtime(static_cast<uint16_t>(port));
        auto receipt = tallow::import_evidence_snapshot(runtime, document);
        // Stopped before the receipt is judged, so a failed import ends the runtime too and the
        // port is free for the runtime of the next call.
        runtime.shutdown();
        EXPECT_TRUE(receipt) << (receipt ? "" : receipt.error());
        // A failed import gives an empty id, which neither test accepts.
        return receipt ? receipt->captureId : std::string();
    }
};

TEST(ReviewRun, ReviewsAFixtureSessionWithItsRealTextsAndReadsTheReport) {
    RunStage s;
    ASSERT_TRUE(s.keyring.ready()) << "GNOME Keyring did not start on a private bus";
    std::vector<std::string> texts;
    const std::string document = s.material(&texts);
    ASSERT_FALSE(document.empty());
    const std::string capture = s.import(document);
    // The id can be worked out by the sender: it is the hash of the document's exact bytes.
    ASSERT_EQ(capture, tallow::sha256_hex(document));

    // The import above needed no model; the run below does, so the model and its key are saved in
    // between.
    auto saved = s.call("save_review_model_config", {{"input",
                                                      {{"baseUrl", s.model.base_url()},
                                                       {"modelId", "good"},
                                                       {"keyAction", "replace"},
                                                       {"apiKey", "sk-e2e-key"}}}});
    ASSERT_TRUE(saved.ok) << saved.error << saved.stderr_text;
    EXPECT_EQ(saved.value["hasKey"], true);
    // The key is filed under the data directory's canonical path, links resolved. canonical()
    // needs the directory to exist, which it does once the import has stored something there.
    EXPECT_EQ(s.keyring.lookup(fs::canonical(s.home.data_dir()).string()), "sk-e2e-key");

    auto preview = s.call("review_preview", {{"captureId", capture}});
    ASSERT_TRUE(preview.ok) << preview.error;
    EXPECT_EQ(preview.value["segmentCount"], 2);

    // Both versions are taken from the preview and not written out here, so the test holds when
    // either one changes.
    auto started = s.call("review_start", {{"captureId", capture},
                                           {"modelVersion", preview.value["modelVersion"]},
                                           {"promptVersion", preview.value["promptVersion"]},
                                           {"requestId", kRunId},
                                           {"onAssessment", "__CHANNEL__:3"}});
    ASSERT_TRUE(started.ok) << started.error << started.stderr_text;
    const Json& report = started.value;
    EXPECT_EQ(report["id"], kRunId);
    EXPECT_EQ(report["sourceAgent"], "claude");
    EXPECT_EQ(report["sessionPath"], s.session);
    EXPECT_EQ(report["captureId"], capture);
    ASSERT_EQ(report["segments"].size(), 2u);
    EXPECT_EQ(report["segments"][1]["firstMessage"], 2);
    ASSERT_EQ(report["tasks"].size(), 1u);
    EXPECT_EQ(report["tasks"][0]["rating"], "已达成");  // updated by the second segment
    // Progress reached the channel before the report: assessments among it.
    size_t assessments = 0;
    // The channel carries other progress as well; only a message with a dimension is an
    // assessment.
    for (const auto& m : started.channel) assessments += m.contains("dimension") ? 1 : 0;
    EXPECT_EQ(assessments, 4u);

    // The model read the session's own words, with the key from the keyring.
    const auto requests = s.model.requests();
    // One model request per segment. The loop relies on this count: request 1 must hold texts[2]
    // and texts[3], the second turn's prompt and reply.
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].authorization, "Bearer sk-e2e-key");
        const Json ask = s.model.ask(i);
        ASSERT_EQ(ask["material"].size(), 2u);
        EXPECT_EQ(ask["material"][0]["text"], texts[2 * i]);
        EXPECT_EQ(ask["material"][1]["text"], texts[2 * i + 1]);
    }
    // The texts came from the program's own reader, so the loop above shows only that two readings
    // agree. This line ties them to the words in the fixture.
    EXPECT_EQ(texts[0], "Please add a usage section to the README.");

    auto detail = s.call("review_detail", {{"id", kRunId}});
    ASSERT_TRUE(detail.ok) << detail.error;
    // The stored report must equal the one the run returned as a whole, not only in the fields
    // checked above.
    EXPECT_EQ(detail.value, report);
    auto history = s.call("review_history", {{"agent", "claude"}, {"sessionPath", s.session}});
    ASSERT_TRUE(history.ok) << history.error;
    ASSERT_EQ(history.value.size(), 1u);
    EXPECT_EQ(history.value[0]["id"], kRunId);
}

// No model is saved here: the background comes from the capture and the session file alone.
TEST(ReviewRun, TheBackgroundOfACaptureIsItsSessionsRequests) {
    RunStage s;
    ASSERT_TRUE(s.keyring.ready());
    std::vector<std::string> texts;
    const std::string capture = s.import(s.material(&texts));
    ASSERT_FALSE(capture.empty());

    // Every segment's background; the same request stands behind both.
    for (const Json& args : {Json{{"captureId", capture}, {"totalSegments", 2}},
                             Json{{"captureId", capture}, {"segment", 2}}}) {
        SCOPED_TRACE(args.dump());
        auto r = s.call("review_background", args);
        ASSERT_TRUE(r.ok) << r.error << r.stderr_text;
        ASSERT_TRUE(r.value.is_array());
        ASSERT_EQ(r.value.size(), 2u) << r.value.dump();
        // The two system prompt parts come back as one entry, joined by a blank line. R1 and R2
        // share the shape S1, so collecting both segments still gives two entries, not four.
        EXPECT_EQ(r.value[0], (Json{{"kind", "instruction"}, {"label", "requestSystemPrompt"},
                                    {"text", "You are careful.\n\nBe brief."}, {"delta", false}}));
        EXPECT_EQ(r.value[1]["kind"], "tools");
        EXPECT_EQ(r.value[1]["label"], "Read");
    }
    // Past the last segment: the runtime's refusal.
    EXPECT_EQ(s.call("review_background", {{"captureId", capture}, {"segment", 3}}).error, "INVALID_REQUEST");
}

}  // namespace
}  // namespace tme2e
