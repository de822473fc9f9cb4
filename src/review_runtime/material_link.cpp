/*
 * Hands review material to the builders of the review texts and the background plan; when the plan
 * cannot be built, its error is returned and no JSON is written.
 */
#include "review_runtime/material_link.hpp"

#include "review/background_plan.hpp"
#include "util/json_writer.hpp"

namespace tallow {

std::expected<std::map<std::string, std::string>, std::string> review_texts_for(PendingMaterial material) {
    return build_review_texts(material);
}

std::expected<std::string, std::string> background_plan_json(PendingMaterial material) {
    auto items = build_background_plan(material);
    if (!items) return std::unexpected(std::move(items.error()));
    JsonWriter w;
    write_json(w, *items);
    return w.take();
}

}  // namespace tallow
