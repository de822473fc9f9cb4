// Review material: one selection of one session cut into segments of
// references (offsets and SHA-256, no session text), with the session's
// identity, the selection's token accounting, an optional history scope and an
// optional execution snapshot. Built afresh from the session for every call,
// written as one deterministic compact JSON document (the review runtime keys
// it by the SHA-256 of its bytes), and measured for the selection preview.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/model/transcript.hpp"
#include "llm_trace/review_context.hpp"
#include "review/review_plan.hpp"
#include "review/background_plan.hpp"
#include "review/review_references.hpp"
#include "review/review_stats.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct HistoryScope {
    std::string title;
    uint64_t firstRound = 0;
    uint64_t lastRound = 0;
    bool operator==(const HistoryScope&) const = default;
};

// One block of the session.
struct ExecutionLocation {
    uint64_t messageIndex = 0;
    uint64_t blockIndex = 0;
    std::string msgId;
    std::string blockId;
    bool operator==(const ExecutionLocation&) const = default;
};

// A retry: the result that prompted it and the call that retried.
struct ExecutionRetry {
    ExecutionLocation feedback;
    ExecutionLocation action;
    bool operator==(const ExecutionRetry&) const = default;
};

// What the interface measured of the selection's tool calls; carried to the
// review runtime unchanged once its locations are checked.
struct ExecutionSnapshot {
    uint8_t version = 0;
    uint64_t calls = 0;
    uint64_t knownResults = 0;
    uint64_t failureCount = 0;
    uint64_t comparableRetries = 0;
    uint64_t knownRetries = 0;
    uint64_t retryCount = 0;
    std::optional<double> duration;
    std::optional<std::string> requirementsDigest;
    std::vector<ExecutionLocation> failures;
    std::vector<ExecutionRetry> retries;
    std::vector<ExecutionLocation> toolEvidence;
    bool operator==(const ExecutionSnapshot&) const = default;
};

struct ReviewMaterial {
    uint8_t schemaVersion = 2;
    std::string agent;
    std::string sessionPath;
    std::optional<HistoryScope> historyScope;
    uint64_t materialLimit = 0;
    uint64_t inputTokens = 0;
    uint64_t omittedBlocks = 0;
    std::vector<std::vector<Reference>> segments;
    std::vector<SegmentDetail> segmentDetails;
    std::optional<ExecutionSnapshot> executionSnapshot;
};

// The compact document: keys in field order, historyScope, segmentDetails and
// executionSnapshot only when present (segmentDetails when not empty).
std::expected<std::string, std::string> write_review_material(const ReviewMaterial& material);

void write_json(JsonWriter& w, const HistoryScope& scope);
void write_json(JsonWriter& w, const ExecutionLocation& location);
void write_json(JsonWriter& w, const ExecutionSnapshot& snapshot);

// What the interface asks for: the selection (the session's agent and path,
// the watch digest it was made on, its indices), with the capture's history
// scope and snapshot.
struct MaterialRequest {
    SelectionRequest selection;
    std::optional<HistoryScope> historyScope;
    bool withStatistics = false;
    std::optional<ExecutionSnapshot> executionSnapshot;
};

// Reads the session again, refuses a selection made on another state of it
// ("REVIEW_STALE"), plans it and makes its references within the size limit.
// Errors: the path check's and the reader's texts, "REVIEW_STALE", the
// planner's codes, "REVIEW_INVALID_PLAN", "REVIEW_TOO_LARGE".
std::expected<ReviewMaterial, std::string> build_review_material(MaterialRequest request);

// True when a location of the snapshot names no block of the expected kind in
// a selected message (failures and feedback "tool_result", toolEvidence and
// action "tool_use").
bool check_execution_locations(const std::vector<Msg>& messages, const std::set<uint64_t>& selected,
                               const ExecutionSnapshot& snapshot);

// The references of a planned selection: one block reference per piece, each
// segment's context references and the collected references that fit
// `sizeLimit` bytes of spans in all. Fills segments and grows inputTokens and
// omittedBlocks of `material`.
std::expected<void, std::string> add_material_references(ReviewMaterial& material,
                                                         const std::vector<std::vector<SegmentPiece>>& segments,
                                                         const std::vector<HistoryContext>& contexts,
                                                         const std::vector<Msg>& messages,
                                                         const std::set<uint64_t>& selected,
                                                         uint64_t sizeLimit = kMaxMaterialBytes,
                                                         ContextTokenMemo* memo = nullptr);

// The block reference of one piece whose block text is `text`.
Reference block_reference(const SegmentPiece& piece, const Msg& message, std::string_view text, bool selected);

// ---- Selection preview ----

struct SelectionPreview {
    uint64_t inputTokens = 0;
    uint64_t materialLimit = 0;
    uint64_t segmentCount = 0;
    uint64_t omittedBlocks = 0;
    std::vector<SegmentDetail> segmentDetails;
    std::optional<std::vector<BackgroundItem>> background;
};

// segmentDetails only when not empty, background only when present.
void write_json(JsonWriter& w, const SelectionPreview& preview);

// The material's numbers, its statistics when asked for and the background of
// its first model turn when asked for; nothing is stored.
std::expected<SelectionPreview, std::string> preview_review_selection(SelectionRequest selection,
                                                                      bool includeStatistics,
                                                                      bool includeBackground);

}  // namespace tallow
