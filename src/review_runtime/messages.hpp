// The typed bodies the desktop and the review runtime exchange, and the
// messages handed on to the interface: their keys, which must be present,
// the order they are written in, and how strictly they are read. Records read
// from the runtime skip unknown keys and also come as arrays of their values
// in field order; integers are non-negative integer literals only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "review_runtime/review_request.hpp"

namespace tallow {

struct ReviewReceipt {
    std::string captureId;
    uint64_t tokenCount = 0;
    std::vector<uint64_t> missingLocations;
};

// Where the runtime keeps a stored API key: the user's keyring, or (when no
// keyring answered) an owner-only file, named so that the user knows.
struct KeyStorage {
    enum class Kind { Keyring, File };
    Kind kind = Kind::Keyring;
    std::string path;  // File only
};

struct ModelConfig {
    std::string baseUrl;
    std::string modelId;
    bool hasKey = false;
    uint64_t version = 0;
    // Present only with a key, from a runtime that says where it keeps it.
    std::optional<KeyStorage> keyStorage;
};

enum class KeyAction { Keep, Replace, Clear };

struct ModelDraft {
    std::string baseUrl;
    std::string modelId;
    KeyAction keyAction = KeyAction::Keep;
    std::optional<std::string> apiKey;
};

struct ConnectionTest {
    bool ok = false;
};

struct Assessment {
    std::string dimension;
    std::string rating;
    std::string comment;
    std::vector<std::string> evidenceIds;
};

struct SegmentReview {
    uint64_t number = 0;
    uint64_t firstMessage = 0;
    uint64_t lastMessage = 0;
    std::vector<Assessment> assessments;
};

struct ProgressReference {
    std::string id;
    std::string label;
    uint64_t messageIndex = 0;
    uint64_t blockIndex = 0;
    std::optional<std::string> msgId;
    std::optional<std::string> blockId;
    std::optional<uint64_t> traceLine;
    std::optional<std::string> callId;
    std::optional<std::string> tracePath;
};

struct Extraction {
    uint64_t completed = 0;
    uint64_t total = 0;
    std::vector<SegmentReview> segments;
    std::vector<ProgressReference> evidence;
};

// One line of the review stream: exactly one of the four kinds.
struct ReviewStreamEvent {
    enum class Kind { Extraction, Assessment, Completed, Error };
    Kind kind = Kind::Error;
    Extraction extraction;
    Assessment assessment;
    std::string text;  // Completed: the request id; Error: the code
};

// Decoding a body's text: one value, white space after it only, at most 128
// levels, no key twice in one object. The error is the decoder's message.
std::expected<ReviewReceipt, std::string> read_review_receipt(std::string_view body);
std::expected<ModelConfig, std::string> read_model_config(std::string_view body);
std::expected<ConnectionTest, std::string> read_connection_test(std::string_view body);
std::expected<ReviewStreamEvent, std::string> read_review_stream_event(std::string_view line);

// Compact JSON in the fixed key order, absent optional members left out.
std::string write_review_receipt(const ReviewReceipt& r);
std::string write_model_config(const ModelConfig& c);
std::string write_model_draft(const ModelDraft& d);
std::string write_review_request(const ReviewRequest& r);
// The two shapes of a progress message to the interface.
std::string write_progress_message(const Extraction& e);
std::string write_assessment_message(const Assessment& a);

std::string_view key_action_text(KeyAction a);
std::optional<KeyAction> key_action_from(std::string_view text);

}  // namespace tallow
