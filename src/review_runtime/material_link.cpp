#include "review_runtime/material_link.hpp"

#include "review_runtime/probe.hpp"

namespace tallow {

// The review material's texts and background plan are not built in this
// edition yet; until they are, both answer that the runtime cannot serve the
// request rather than send a review without its texts.
std::expected<std::map<std::string, std::string>, std::string> review_texts_for(PendingMaterial material) {
    if (material.segments.empty()) return std::map<std::string, std::string>();
    return std::unexpected(std::string(kRuntimeUnavailable));
}

std::expected<std::string, std::string> background_plan_json(PendingMaterial material) {
    if (material.segments.empty()) return std::string("[]");
    return std::unexpected(std::string(kRuntimeUnavailable));
}

}  // namespace tallow
