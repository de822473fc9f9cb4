// Captured review material and the review runs graded from it. A capture is
// the desktop's material document kept under its SHA-256; a run grades the
// capture's segments one after the other with the user's model, carrying the
// tasks found so far into the next segment, and keeps its progress so that a
// stopped or interrupted run can go on where it ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model_client.hpp"
#include "review/review_references.hpp"
#include "review_runtime/review_request.hpp"

namespace tallow::runtime {

class Store;

// A refusal: the HTTP status and the code of its body.
struct Problem {
    int status;
    std::string code;
};

using Json = nlohmann::ordered_json;

// Largest material document accepted by the import.
inline constexpr size_t kMaxMaterialBytes = 64u << 20;

struct Material {
    std::string id;
    std::string agent;
    std::string sessionPath;
    uint64_t inputTokens = 0;
    uint64_t materialLimit = 0;
    uint64_t omittedBlocks = 0;
    std::vector<std::vector<Reference>> segments;
    Json historyScope;       // null when absent
    Json segmentDetails;     // array
    Json executionSnapshot;  // null when absent
};

// The material document judged: 422 "INVALID_CAPTURE" for a document that is
// not one (not JSON, schemaVersion not 2 or 3, fields of the wrong kind),
// 422 "REVIEW_INVALID_PLAN" for one without segments or with a reference that
// does not read.
std::expected<Material, Problem> parse_material(const std::string& id, std::string_view bytes);

// The prompt versions this runtime grades with.
const std::string& review_prompt_version();
const std::string& question_prompt_version();

// What one segment's answer must hold; none for an answer that does not.
struct SegmentAnswer {
    Json assessments;  // array of {dimension, rating, comment, evidenceIds}
    Json tasks;        // array (review mode only)
};
std::optional<SegmentAnswer> parse_segment_answer(std::string_view text, bool question_mode);

class Run;

class Reviews {
public:
    Reviews(std::filesystem::path evidence, Store& store);
    ~Reviews();

    // POST /v1/evidence/snapshots/{digest}: the receipt.
    std::expected<Json, Problem> import(const std::string& digest, const std::string& bytes);
    std::expected<Json, Problem> preview(const std::string& captureId, uint64_t modelVersion,
                                         const std::string& modelId);
    std::expected<Json, Problem> material(const std::string& captureId, const std::string& requestId, bool resume);
    std::expected<Json, Problem> background(const std::string& captureId, uint64_t segment);

    // Starts (or resumes) a run graded by `endpoint` at settings `version`;
    // the run goes on whatever becomes of the caller.
    std::expected<std::shared_ptr<Run>, Problem> start(ReviewRequest request, const ModelEndpoint& endpoint,
                                                       uint64_t version);
    // The next stream line of `run` after `seen` lines, waiting at most
    // `wait`; a line of the run's current progress when nothing came. Empty
    // once the run's last line was read.
    std::string next_line(Run& run, size_t& seen, std::chrono::milliseconds wait);

    std::expected<Json, Problem> progress(const std::string& requestId);
    std::expected<void, Problem> cancel(const std::string& requestId);

private:
    std::expected<std::shared_ptr<const Material>, Problem> load(const std::string& captureId);
    void work(std::shared_ptr<Run> run);
    // The run of this id still going in this process, if any.
    std::shared_ptr<Run> running(const std::string& id);

    std::filesystem::path snapshots_;
    Store& store_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Material>> cache_;
    std::map<std::string, std::shared_ptr<Run>> active_;
};

}  // namespace tallow::runtime
