// A reference names a span of text a review may cite (offsets and SHA-256, no
// text). Written into the review material; read back, strictly, from the
// reference lists inside the review runtime's replies. Also the references a
// segment carries besides its own blocks: pieces of earlier segments
// (collected) and the background its messages were produced under (context
// references, cut to per-category caps), and the merging of neighbouring
// segments that still fit the material limit with that background.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/model/transcript.hpp"
#include "llm_trace/review_context.hpp"
#include "review/review_plan.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct Reference {
    std::string id;
    std::string msgId;
    std::optional<std::string> blockId;
    uint64_t messageIndex = 0;
    uint64_t blockIndex = 0;
    std::string label;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t tokens = 0;
    std::string sha256;
    std::optional<uint64_t> traceLine;
    std::optional<std::string> traceKey;
    std::optional<std::string> callId;
    std::optional<std::string> tracePath;
    bool operator==(const Reference&) const = default;
};

// Compact JSON object, keys in field order, absent optional fields left out.
void write_json(JsonWriter& w, const Reference& r);

// A JSON array of references, each an object (unknown keys ignored, optional
// keys missing or null) or an array of exactly fourteen values in field order.
// Any other shape, a repeated key, a missing required key, a text that is not a
// string or a number that is not a non-negative 64-bit integer fails.
std::expected<std::vector<Reference>, std::string> read_references_text(std::string_view json);
std::expected<std::vector<Reference>, std::string> read_references(const nlohmann::json& value);

// ---- Collected references ----

// Earlier segments' pieces a segment is reviewed with: the latest user prompt
// and the calls and results of the tools the segment uses, within `budget`
// tokens, copied as "P<segment>.<id>" and ordered by position in the session.
std::vector<Reference> collect_references(const std::vector<Reference>& earlier,
                                          const std::vector<Reference>& segment, const std::vector<Msg>& messages,
                                          uint64_t segmentNumber, uint64_t budget);

// Bytes of every piece of every segment.
uint64_t plan_span_total(const std::vector<std::vector<SegmentPiece>>& segments);

// ---- Context references ----

// The cut marker that stands for the rest of a category's background.
inline constexpr std::string_view kTruncatedNotice = "此项背景已截断，后续内容省略。";

// Token cap of a category's context references and its name in a notice label.
uint64_t context_category_cap(ContextCategory category);
std::string_view context_category_name(ContextCategory category);

// Token counts of context items, kept for the length of one build: merging
// segments looks at the same items again and again, and every request of a
// session carries the same tool definitions and instructions. Counts are kept
// by text, which the contexts own: they must outlive the memo unchanged.
class ContextTokenMemo {
public:
    uint64_t count(const ContextItem& item);

private:
    std::unordered_map<const ContextItem*, uint64_t> byItem_;  // the cheap lookup, tried first
    std::unordered_map<std::string_view, uint64_t> byText_;
};

struct ContextReferences {
    std::vector<Reference> references;
    uint64_t leftOut = 0;
};

// One pair per piece, neighbouring repeats of a message dropped.
std::vector<ReviewMessage> message_pairs(const std::vector<SegmentPiece>& pieces, const std::vector<Msg>& messages);

// Every context's anchors for the messages, contexts in order, each seeing
// the ones before it.
std::vector<ContextAnchor> collect_context_anchors(const std::vector<HistoryContext>& contexts,
                                                   const std::vector<ReviewMessage>& pairs);

// Anchors sorted by messageIndex become "H<segment>.<n>" references under the
// category caps; the first item of a category that does not fit whole is cut
// and followed by one notice reference. `leftOut` counts cut and skipped items.
ContextReferences make_context_references(const std::vector<ContextAnchor>& anchors, const std::vector<Msg>& messages,
                                          uint64_t segmentNumber, ContextTokenMemo* memo = nullptr);

ContextReferences segment_context_references(const std::vector<HistoryContext>& contexts,
                                             const std::vector<Msg>& messages,
                                             const std::vector<SegmentPiece>& pieces, uint64_t segmentNumber,
                                             ContextTokenMemo* memo = nullptr);

// Joins each segment to the one before it while their pieces and the context
// references of the joined pieces stay within the plan's material limit.
void merge_plan_segments(ReviewPlan& plan, const std::vector<HistoryContext>& contexts,
                         const std::vector<Msg>& messages, ContextTokenMemo* memo = nullptr);

}  // namespace tallow
