// What a captured review material hands back to the desktop: the background
// the model had at the material's first model turn (`review_background`), and
// the checked texts of every reference (`review_start`), both read again from
// the session and its model-request traces and proved against the digests the
// material carries.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "review/review_references.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// A captured material as the review runtime hands it back.
struct PendingMaterial {
    std::optional<std::string> agent;
    std::optional<std::string> sessionPath;
    std::vector<std::vector<Reference>> segments;
};

// One entry of the background: kind "tools", "instruction", "environment" or
// "skillCatalog".
struct BackgroundItem {
    std::string kind;
    std::string label;
    std::string text;
    bool delta = false;
    bool operator==(const BackgroundItem&) const = default;
};

// {kind, label, text, delta}, delta always written.
void write_json(JsonWriter& w, const BackgroundItem& item);
// A JSON array of the items in order.
void write_json(JsonWriter& w, const std::vector<BackgroundItem>& items);

// The span of `source` a reference names, when it lies inside it on character
// boundaries and its SHA-256 is the reference's; else "REVIEW_STALE".
std::expected<std::string_view, std::string> check_reference_span(const Reference& reference,
                                                                  std::string_view source);

// The block a reference names: the one with its blockId, else the message's
// first; null when there is none.
const Block* referenced_block(const Msg& message, const Reference& reference);

// The background items at the material's first model turn. Empty without
// segments or without a turn; "REVIEW_INVALID_PLAN" without agent or session
// path; "REVIEW_STALE" when the session or its first block reference changed;
// "REVIEW_TOO_LARGE" above 134,217,728 bytes of background.
std::expected<std::vector<BackgroundItem>, std::string> build_background_plan(const PendingMaterial& material);

// The entries chosen context items make, in order: only background kinds of
// the session or of a request, the request's instruction labels named as the
// interface knows them, its system prompt parts joined into one.
std::expected<std::vector<BackgroundItem>, std::string> background_items(const std::vector<const ContextItem*>& chosen);

// Every reference id of the material mapped to its span's text, cut again and
// checked. Errors: "REVIEW_INVALID_PLAN" (no agent or session path, an id
// twice), "REVIEW_STALE" (anything that no longer matches, a trace path outside
// the session's files), "REVIEW_TOO_LARGE" (spans above 134,217,728 bytes), or
// the session reader's error.
using ReviewTexts = std::map<std::string, std::string>;
std::expected<ReviewTexts, std::string> build_review_texts(const PendingMaterial& material);

// A JSON object from id to text.
void write_json(JsonWriter& w, const ReviewTexts& texts);

// The most bytes of background or of span texts one material may carry.
inline constexpr uint64_t kMaxMaterialBytes = 134'217'728;

}  // namespace tallow
