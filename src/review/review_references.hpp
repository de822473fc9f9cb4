// A reference names a span of text a review may cite (offsets and SHA-256, no
// text). Written into the review material; read back, strictly, from the
// reference lists inside the review runtime's replies.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tallow
