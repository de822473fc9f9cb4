/*
 * Decodes a parsed JSON value, or the text of one, into a PendingMaterial and stops at the first
 * part that does not fit. Both accepted shapes are first reduced to three pointers into the value,
 * so one set of checks serves the object and the array. The text entry point parses strictly and
 * then hands its value to the other one, so both apply the same field checks.
 */
#include "review/pending_material.hpp"

#include <nlohmann/json.hpp>

#include "util/json_strict.hpp"

namespace tallow {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A null pointer stands for a key the object lacks, so a missing key and a JSON null both give an
// empty optional, while a number or an object is refused.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json* v, std::string_view key) {
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

std::expected<PendingMaterial, std::string> read_pending_material(const nlohmann::json& value) {
    const nlohmann::json* agent = nullptr;
    const nlohmann::json* session = nullptr;
    const nlohmann::json* segments = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("agent"); it != value.end()) agent = &*it;
        if (auto it = value.find("sessionPath"); it != value.end()) session = &*it;
        if (auto it = value.find("segments"); it != value.end()) segments = &*it;
    } else if (value.is_array()) {
        if (value.size() != 3)
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct PendingMaterial with 3 elements");
        agent = &value[0];
        session = &value[1];
        segments = &value[2];
    } else {
        return fail("invalid type, expected struct PendingMaterial");
    }
    PendingMaterial out;
    auto a = optional_text(agent, "agent");
    if (!a) return fail(a.error());
    out.agent = std::move(*a);
    auto s = optional_text(session, "sessionPath");
    if (!s) return fail(s.error());
    out.sessionPath = std::move(*s);
    // Only the object form can get here without segments, since the array form sets all three
    // pointers.
    if (segments == nullptr) return fail("missing field `segments`");
    if (!segments->is_array()) return fail("invalid type for `segments`, expected a sequence");
    out.segments.reserve(segments->size());
    for (const auto& segment : *segments) {
        auto refs = read_references(segment);
        if (!refs) return fail(refs.error());
        out.segments.push_back(std::move(*refs));
    }
    return out;
}

std::expected<PendingMaterial, std::string> read_pending_material_text(std::string_view text) {
    auto value = parse_json_strict(text, 128, DuplicateKeys::Refuse);
    if (!value) return fail(value.error());
    return read_pending_material(*value);
}

}  // namespace tallow
