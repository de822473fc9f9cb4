// Evidence import into the real runtime, and what it serves of a capture:
// the receipt, the bytes kept under their digest, the refusals of a document
// that is not a capture or not a plan, the preview, the material of a run and
// one segment's background.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "runtime/material_fixture.hpp"
#include "runtime/runtime_process.hpp"

namespace tallow {
namespace {

using nlohmann::json;

// Imports captures into a runtime started for each test and checks the answers and the files on
// disk. The material builder supplies a document, its serialized bytes and their digest; import
// posts the bytes under a digest, and later requests name the capture by that digest. The refusal
// test alters copies of a valid document, while the last test imports one capture first and reads
// everything else from it.
struct Fixture : RuntimeFixture {
    // The digest is not computed here from the bytes, so a test can also send a pair that does not
    // match.
    httplib::Result import(const std::string& bytes, const std::string& digest) {
        return api.post("/v1/evidence/snapshots/" + digest, bytes, "application/octet-stream");
    }
};

TEST(RuntimeEvidence, KeepsTheBytesUnderTheirDigestAndAnswersAReceipt) {
    Fixture f;
    const auto m = tmtest::make_material({{"alpha", "beta"}, {"gamma"}});
    // Importing the same capture again must give the same receipt, and the file count below shows
    // that it adds no second file.
    for (int twice = 0; twice < 2; ++twice) {
        auto r = f.import(m.bytes, m.digest);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"captureId":")" + m.digest + R"(","tokenCount":)" +
                               std::to_string(m.doc["inputTokens"].get<uint64_t>()) + R"(,"missingLocations":[]})");
    }
    const fs::path kept = f.data / "evidence/snapshots" / (m.digest + ".json");
    // Byte for byte: a capture parsed and written out again could differ in spacing and would no
    // longer match its digest.
    EXPECT_EQ(tmtest::read_file(kept), m.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kept.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left beside it
}

TEST(RuntimeEvidence, RefusesWhatIsNoCaptureOrNoPlan) {
    Fixture f;
    const auto good = tmtest::make_material({{"alpha"}});
    // Works on a copy, so each case differs from a valid capture by its one change and the cases
    // cannot affect each other.
    auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        auto d = good.doc;
        change(d);
        return d.dump();
    };
    // Two codes are told apart: INVALID_CAPTURE when the document itself is unusable,
    // REVIEW_INVALID_PLAN when its segments are. The "id twice" case appends a copy of the first
    // segment, so its reference appears in two segments.
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* code;
    } cases[] = {
        {"not JSON", "{", 422, "INVALID_CAPTURE"},
        {"schema 1", with([](auto& d) { d["schemaVersion"] = 1; }), 422, "INVALID_CAPTURE"},
        {"schema 4", with([](auto& d) { d["schemaVersion"] = 4; }), 422, "INVALID_CAPTURE"},
        {"schema 3 without a snapshot", with([](auto& d) { d.erase("executionSnapshot"); }), 422, "INVALID_CAPTURE"},
        {"no agent", with([](auto& d) { d.erase("agent"); }), 422, "INVALID_CAPTURE"},
        {"no segment", with([](auto& d) { d["segments"] = json::array(); }), 422, "REVIEW_INVALID_PLAN"},
        {"an empty segment", with([](auto& d) { d["segments"].push_back(nlohmann::ordered_json::array()); }), 422, "REVIEW_INVALID_PLAN"},
        {"a reference without sha256", with([](auto& d) { d["segments"][0][0].erase("sha256"); }), 422, "REVIEW_INVALID_PLAN"},
        {"a negative offset", with([](auto& d) { d["segments"][0][0]["start"] = -1; }), 422, "REVIEW_INVALID_PLAN"},
        {"an id twice", with([](auto& d) { d["segments"].push_back(d["segments"][0]); }), 422, "REVIEW_INVALID_PLAN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The digest is taken from the altered bytes, so path and body agree and the refusal can
        // only come from the content.
        auto r = f.import(c.bytes, sha256_hex(c.bytes));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, std::string(R"({"code":")") + c.code + R"("})");
    }
    // The path must name the bytes.
    auto r = f.import(good.bytes, sha256_hex("other"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"code":"INVALID_REQUEST"})");
    // The right length for a digest, but in capitals and not the digest of these bytes.
    r = f.import(good.bytes, std::string(64, 'A'));
    EXPECT_EQ(r->status, 400);
    // Over 64 MiB.
    std::string big(size_t(64) << 20, ' ');
    // JSON allows leading spaces, so this is still a valid capture under its correct digest. It
    // exceeds 67,108,864 bytes by the length of the capture, leaving size as the only ground for
    // refusal.
    big += good.bytes;
    r = f.import(big, sha256_hex(big));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // A refused upload must leave nothing under its digest.
    EXPECT_FALSE(fs::exists(f.data / "evidence/snapshots" / (sha256_hex(big) + ".json")));
}

TEST(RuntimeEvidence, PreviewsServesMaterialAndOneSegmentsBackground) {
    Fixture f;
    const auto m = tmtest::make_material({{"alpha", "beta"}, {"gamma"}, {"delta"}});
    // The capture has to be stored before the requests below can name it.
    ASSERT_EQ(f.import(m.bytes, m.digest)->status, 200);

    auto r = f.api.post("/api/reviews/preview", json{{"captureId", m.digest}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto p = json::parse(r->body);
    EXPECT_EQ(p["segmentCount"], 3);
    EXPECT_EQ(p["inputTokens"], m.doc["inputTokens"]);
    EXPECT_EQ(p["omittedBlocks"], 1);
    // The document is an ordered_json. Dumping and parsing it gives a plain json, whose comparison
    // ignores member order.
    EXPECT_EQ(p["segmentDetails"], json::parse(m.doc["segmentDetails"].dump()));
    EXPECT_EQ(p["executionSnapshot"], json::parse(m.doc["executionSnapshot"].dump()));
    EXPECT_EQ(p["modelVersion"], 0);
    // Only the prefix is fixed, so the rest of a version may change without breaking the test, but
    // the two prompts must not share one version.
    EXPECT_TRUE(p["promptVersion"].get<std::string>().starts_with("execution-2-"));
    EXPECT_TRUE(p["questionPromptVersion"].get<std::string>().starts_with("execution-2-"));
    EXPECT_NE(p["promptVersion"], p["questionPromptVersion"]);

    const std::string request = "/api/reviews/material?captureId=" + m.digest +
                                "&requestId=0f8fad5b-d9cb-469f-a165-70867728950e&resume=false";
    r = f.api.get(request);
    ASSERT_EQ(r->status, 200);
    const auto material = json::parse(r->body);
    EXPECT_EQ(material["agent"], "claude");
    EXPECT_EQ(material["sessionPath"], m.doc["sessionPath"]);
    EXPECT_EQ(material["segments"], json::parse(m.doc["segments"].dump()));

    // Segments are numbered from 1 in the request and from 0 in the document, so 3 is compared
    // with index 2. The first and last segments are asked for, one with selection on and one with
    // it off.
    for (uint64_t n : {1, 3}) {
        r = f.api.get("/api/reviews/background?captureId=" + m.digest + "&segment=" + std::to_string(n) +
                      "&selection=" + (n == 1 ? "true" : "false"));
        ASSERT_EQ(r->status, 200);
        const auto b = json::parse(r->body);
        ASSERT_EQ(b["segments"].size(), 1u);
        EXPECT_EQ(b["segments"][0], json::parse(m.doc["segments"][n - 1].dump()));
    }
    // Segments 0 and 4 lie just outside the valid 1 to 3. Sixty-four times 'a' has the form of a
    // digest but names no imported capture, hence 404 and not 400. The last row pairs a stored
    // capture with a requestId that is no UUID.
    struct Case {
        std::string path;
        int status;
        const char* code;
    } cases[] = {
        {"/api/reviews/background?captureId=" + m.digest + "&segment=0&selection=false", 400, "INVALID_REQUEST"},
        {"/api/reviews/background?captureId=" + m.digest + "&segment=4&selection=false", 400, "INVALID_REQUEST"},
        {"/api/reviews/background?captureId=" + std::string(64, 'a') + "&segment=1&selection=true", 404,
         "REVIEW_CAPTURE_NOT_FOUND"},
        {"/api/reviews/material?captureId=" + std::string(64, 'a') +
             "&requestId=0f8fad5b-d9cb-469f-a165-70867728950e&resume=false",
         404, "REVIEW_CAPTURE_NOT_FOUND"},
        {"/api/reviews/material?captureId=" + m.digest + "&requestId=nope&resume=false", 400, "INVALID_REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        r = f.api.get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, std::string(R"({"code":")") + c.code + R"("})");
    }
    // Preview takes the capture id in a POST body, so it cannot be a row of the GET table above.
    r = f.api.post("/api/reviews/preview", json{{"captureId", std::string(64, 'b')}}.dump());
    EXPECT_EQ(r->body, R"({"code":"REVIEW_CAPTURE_NOT_FOUND"})");
}

}  // namespace
}  // namespace tallow
