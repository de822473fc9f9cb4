// One message of a Claude Code session record (its "role" and "content") as
// request sections: one per content block, at most 64 of them, each text a
// preview in either mode.
#pragma once

#include <cstdint>
#include <vector>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

// Appends the sections of `message` with `line` and `scope` and answers their
// positions; a message without "content" adds nothing.
std::vector<uint64_t> render_trace_message(LlmTrace& trace, uint64_t line, TraceScope scope,
                                           simdjson::dom::element message);

}  // namespace tallow
