// Usage of a Codex thread read from its rollout files: one record per model
// call (token-count events and token usage records paired, a call counted once
// across files), the tools, shell programs and MCP servers each call used,
// grouped under the user prompt that started them and split at local midnight;
// besides, the MCP calls Codex reports as executed and the turns' active time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/token_counts.hpp"
#include "util/time.hpp"  // parse_rfc3339_ms

namespace tallow {

struct CollectedUsage {
    std::optional<uint64_t> active_duration_ms;
    std::vector<UsageTurn> turns;
    std::vector<ExecutedToolCall> executed_calls;
};

// Errors: "Codex rollout not found", the history path check's text (with
// `validate`), "Cannot open Codex history: {}", "Cannot decode Codex history:
// {}", "Cannot read Codex history: {}". An error of any file fails the whole.
Result<CollectedUsage> collect_usage_records(const std::vector<std::filesystem::path>& files, bool validate,
                                             const std::optional<std::string>& thread_id);

// The usage of a thread held in one rollout file, as collect_usage_records
// gives it for that file alone without `validate`, made from the lines of a
// read done for something else: each line in file order (without its ending,
// followed by at least simdjson's padding of readable bytes; lines that are
// not UTF-8 count in the line numbers only).
class RolloutUsageReading {
public:
    RolloutUsageReading(std::string resolved_path, const std::optional<std::string>& thread_id);
    RolloutUsageReading(RolloutUsageReading&&) noexcept;
    ~RolloutUsageReading();
    void line(std::string_view text, bool utf8);
    CollectedUsage finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether a token record and a token-count call describe one model call.
bool same_model_call(const std::optional<Counters>& a, const std::optional<std::string>& id_a,
                     const std::optional<Counters>& b, const std::optional<std::string>& id_b);

// "codex:rollout:{thread}:{time}:{counters}"; none without a time or thread key.
std::optional<std::string> rollout_request_key(std::string_view thread_key, std::optional<std::string_view> time,
                                               std::string_view counters);

// The model call that a Code Mode cell's text starts with, when the cell only
// calls one MCP tool: the tool name after "tools.".
std::optional<std::string> code_mode_mcp_tool(std::string_view input);

}  // namespace tallow
