// The review model settings of the real runtime: unset at first, versions
// that grow only when the address, model or key changes, a key that is never
// sent back (where it is kept: key_storage_test.cpp), the refusals of a draft, and the connection
// test against a fake model on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "runtime/fake_model.hpp"
#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

using nlohmann::json;

using SettingsFixture = RuntimeFixture;

// Drives the settings routes of a real runtime process over HTTP and compares whole reply bodies
// as strings, so key order and absent keys count too. Each test starts its own runtime on a fresh
// data folder, which is why versions can be written out as fixed numbers. Within a test the
// requests build on each other: a draft is judged against the settings saved before it, so the
// order of the saves matters. The connection test also needs a fake model, whose recorded requests
// show what the runtime really sent.
json body_of(const httplib::Result& r) { return json::parse(r->body); }

// Saves five drafts in turn and checks after each that the reply and a later read agree. The
// versions run 1, 1, 2, 3, 4: the second draft has the same values as the first, so it does not
// count as a change.
TEST(RuntimeModelSettings, StartsUnsetGrowsItsVersionAndNeverGivesTheKeyBack) {
    SettingsFixture f;
    auto r = f.api.get("/v1/review-model/config");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Version 0 stands for settings that were never saved. The reply has no keyStorage member
    // while there is no key, and the last step below expects the same after the key is cleared.
    EXPECT_EQ(r->body, R"({"baseUrl":"","modelId":"","hasKey":false,"version":0})");

    const std::string secret = "sk-test-secret-123";
    // The first draft's address has blanks around it and a slash at its end; the reply shows it
    // without them. The second draft sends that shortened form and must be taken as the same
    // address.
    struct Step {
        const char* what;
        json draft;
        std::string reply;
    } steps[] = {
        {"first save with a key",
         {{"baseUrl", " https://api.example.com/v1/ "}, {"modelId", "gpt-x"}, {"keyAction", "replace"}, {"apiKey", secret}},
         R"({"baseUrl":"https://api.example.com/v1","modelId":"gpt-x","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})"},
        {"the same again",
         {{"baseUrl", "https://api.example.com/v1"}, {"modelId", "gpt-x"}, {"keyAction", "keep"}},
         R"({"baseUrl":"https://api.example.com/v1","modelId":"gpt-x","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})"},
        {"another model",
         {{"baseUrl", "https://api.example.com/v1"}, {"modelId", "gpt-y"}, {"keyAction", "keep"}},
         R"({"baseUrl":"https://api.example.com/v1","modelId":"gpt-y","hasKey":true,"version":2,"keyStorage":{"kind":"keyring"}})"},
        {"another key",
         {{"baseUrl", "https://api.example.com/v1"}, {"modelId", "gpt-y"}, {"keyAction", "replace"}, {"apiKey", "sk-2"}},
         R"({"baseUrl":"https://api.example.com/v1","modelId":"gpt-y","hasKey":true,"version":3,"keyStorage":{"kind":"keyring"}})"},
        {"a new address once the key is cleared",
         {{"baseUrl", "http://127.0.0.1:9/v1"}, {"modelId", "gpt-y"}, {"keyAction", "clear"}, {"apiKey", "ignored"}},
         R"({"baseUrl":"http://127.0.0.1:9/v1","modelId":"gpt-y","hasKey":false,"version":4})"},
    };
    // The steps cannot be reordered: "keep" relies on the key and address saved by an earlier
    // step, and each expected version counts the changes so far.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        r = f.api.put("/v1/review-model/config", s.draft.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, s.reply);
        // Reading back shows that the reply to the save describes what was stored, not just what
        // was sent.
        EXPECT_EQ(f.api.get("/v1/review-model/config")->body, s.reply);
    }

    // The database and its folder are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((f.data / "review-runtime/runtime.db").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((f.data / "review-runtime").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Sends 13 bad drafts to both the saving and the testing route, which must refuse them alike. The
// settings saved first are part of the setup: "keep" can only clash with a new address when a key
// is already stored for another one.
TEST(RuntimeModelSettings, RefusesDraftsWithTheirCodes) {
    SettingsFixture f;
    ASSERT_EQ(f.api.put("/v1/review-model/config",
                        json{{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "replace"},
                             {"apiKey", "k"}}
                            .dump())
                  ->status,
              200);
    // The status tells the kinds of refusal apart: 422 for a value that cannot be used, 409 for a
    // stored key about to go to another address, 400 for a request of the wrong form. "Keep" with
    // a capital falls under the last, since actions are matched by case.
    struct Case {
        const char* what;
        json draft;
        int status;
        const char* code;
    } cases[] = {
        {"query", {{"baseUrl", "https://a.example/v1?x=1"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"fragment", {{"baseUrl", "https://a.example/v1#f"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"user name", {{"baseUrl", "https://me:pw@a.example/v1"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"not http", {{"baseUrl", "ftp://a.example"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"relative", {{"baseUrl", "a.example/v1"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"http off loopback", {{"baseUrl", "http://a.example/v1"}, {"modelId", "m"}, {"keyAction", "clear"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"no model", {{"baseUrl", "https://a.example/v1"}, {"modelId", "  "}, {"keyAction", "keep"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"replace without key", {{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "replace"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"replace with a blank key", {{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "replace"}, {"apiKey", " "}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"key with a line break", {{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "replace"}, {"apiKey", "a\r\nX: y"}}, 422, "REVIEW_MODEL_INVALID_CONFIG"},
        {"keep the key for a new address", {{"baseUrl", "https://b.example/v1"}, {"modelId", "m"}, {"keyAction", "keep"}}, 409, "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED"},
        {"unknown action", {{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "Keep"}}, 400, "INVALID_REQUEST"},
        {"unknown key", {{"baseUrl", "https://a.example/v1"}, {"modelId", "m"}, {"keyAction", "keep"}, {"x", 1}}, 400, "INVALID_REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* route : {"/v1/review-model/config", "/v1/review-model/test"}) {
            // The two routes take different methods: saving is a PUT, testing a POST.
            auto r = std::string(route) == "/v1/review-model/test" ? f.api.post(route, c.draft.dump())
                                                                   : f.api.put(route, c.draft.dump());
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << route;
            EXPECT_EQ(r->body, std::string(R"({"code":")") + c.code + R"("})") << route;
        }
    }
    // After 26 refusals the version is still 1 and the key still there, so no refused draft was
    // saved even in part.
    EXPECT_EQ(f.api.get("/v1/review-model/config")->body,
              R"({"baseUrl":"https://a.example/v1","modelId":"m","hasKey":true,"version":1,"keyStorage":{"kind":"keyring"}})");
}

// Runs one connection test for each way the fake model can answer, then looks at the requests it
// received. The drafts carry no key of their own, so the runtime has to add the stored one.
TEST(RuntimeModelSettings, TestsTheConnectionWithAFixedPromptAndTheStoredKey) {
    SettingsFixture f;
    tmtest::FakeModel model;
    ASSERT_EQ(f.api.put("/v1/review-model/config",
                        json{{"baseUrl", model.base_url()}, {"modelId", "good"}, {"keyAction", "replace"},
                             {"apiKey", "sk-stored"}}
                            .dump())
                  ->status,
              200);
    // The model id selects the fake's behaviour. Seven of the eight ids end in a 502 whose code
    // names the cause, so a caller reads the code and not the status.
    struct Case {
        const char* model;
        int status;
        std::string body;
    } cases[] = {
        {"good", 200, R"({"ok":true})"},
        {"auth", 502, R"({"code":"REVIEW_MODEL_AUTH_FAILED"})"},
        {"missing", 502, R"({"code":"REVIEW_MODEL_NOT_FOUND"})"},
        {"quota", 502, R"({"code":"REVIEW_MODEL_QUOTA_EXCEEDED"})"},
        {"busy", 502, R"({"code":"REVIEW_MODEL_RATE_LIMITED"})"},
        {"down", 502, R"({"code":"REVIEW_MODEL_PROVIDER_ERROR"})"},
        {"teapot", 502, R"({"code":"REVIEW_MODEL_SERVICE_ERROR"})"},
        {"no-choices", 502, R"({"code":"REVIEW_MODEL_INVALID_RESPONSE"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The added slash makes the address differ from the stored one in spelling only. If it
        // counted as a new address, "keep" would be refused with 409 before the model was asked.
        auto r = f.api.post("/v1/review-model/test",
                            json{{"baseUrl", model.base_url() + "/"}, {"modelId", c.model}, {"keyAction", "keep"}}.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    const auto requests = model.requests();
    // Eight drafts, eight requests: a failed test is not tried again, not even for "busy" or
    // "down". Saving the settings above sent nothing to the model.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& q : requests) {
        EXPECT_EQ(q.path, "/v1/chat/completions");
        EXPECT_EQ(q.authorization, "Bearer sk-stored");
        // The model, the messages and nothing optional.
        EXPECT_EQ(q.body.size(), 2u);
        EXPECT_EQ(q.body["messages"][1]["content"], "Reply with the single word OK.");
    }
    // A test saves nothing.
    EXPECT_EQ(body_of(f.api.get("/v1/review-model/config"))["modelId"], "good");

    // Nothing listening: a connection failure; a draft's own key is used.
    const int closed = tmtest::free_loopback_port();
    // The port differs from the stored address, so this draft must bring its own key; with "keep"
    // it would be refused before a connection was tried.
    auto r = f.api.post("/v1/review-model/test",
                        json{{"baseUrl", "http://127.0.0.1:" + std::to_string(closed) + "/v1"}, {"modelId", "good"},
                             {"keyAction", "replace"}, {"apiKey", "sk-new"}}
                            .dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"code":"REVIEW_MODEL_CONNECTION_FAILED"})");
}

}  // namespace
}  // namespace tallow
