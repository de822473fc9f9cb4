// Reading the material of a capture (`PendingMaterial`) as the review runtime
// hands it back: the session it came from and its segments of references. Read strictly (any part that
// does not decode refuses the whole), from the reply's text or from an
// already parsed value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "review/background_plan.hpp"  // PendingMaterial

namespace tallow {

// An object {agent?, sessionPath?, segments} (unknown keys skipped; agent and
// sessionPath missing or null mean none) or an array of exactly those three.
std::expected<PendingMaterial, std::string> read_pending_material(const nlohmann::json& value);
// The same from a body's text: one value, white space after it only, nesting
// at most 128 levels, no key twice in one object.
std::expected<PendingMaterial, std::string> read_pending_material_text(std::string_view text);

}  // namespace tallow
