/*
 * Writes token counts as one JSON object with a fixed key order; no count is skipped when zero.
 */
#include "agents/model/usage.hpp"

namespace tallow {

void write_json(JsonWriter& w, const TokenUsage& v) {
    w.begin_object();
    w.key("inputTokens").uint(v.inputTokens);
    w.key("outputTokens").uint(v.outputTokens);
    w.key("cacheCreationInputTokens").uint(v.cacheCreationInputTokens);
    w.key("cacheCreation1hInputTokens").uint(v.cacheCreation1hInputTokens);
    w.key("cacheReadInputTokens").uint(v.cacheReadInputTokens);
    w.key("reasoningOutputTokens").uint(v.reasoningOutputTokens);
    // Taken as stored, not added up here from the counts above.
    w.key("total").uint(v.total);
    w.end_object();
}

}  // namespace tallow
