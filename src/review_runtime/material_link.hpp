// What the review commands ask of the review material: the texts a run sends
// and the background plan of a capture, both rebuilt from the session.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "review/pending_material.hpp"

namespace tallow {

std::expected<std::map<std::string, std::string>, std::string> review_texts_for(PendingMaterial material);
// The plan as the JSON array of background items.
std::expected<std::string, std::string> background_plan_json(PendingMaterial material);

}  // namespace tallow
