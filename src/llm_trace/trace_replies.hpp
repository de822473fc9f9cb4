// The replies of read_llm_trace to a page that follows a session. The page
// names the reply it holds of a file by the generation this program gave it
// (and its call count); the program keeps the trace of the last reply it gave
// for each file, and when that is the one named, the next reply carries each
// list only from the first item that differs from it. Anything else (a
// generation it no longer keeps, another file's, a count that does not match)
// is answered whole. The page that puts the held lists' heads before the
// reply's tails has exactly the trace a whole read gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm_trace/trace.hpp"

namespace tallow {

// What the page holds of the file: the generation of that reply (empty when
// it holds nothing) and its number of calls.
struct HeldTrace {
    std::string generation;
    std::optional<uint64_t> calls;
};

// The trace's reply for a page holding `held`: serialize_llm_trace's text
// followed by "generation" (this reply's), or, when the held reply is the
// one kept, the lists from where they differ from it followed by
// "generation", "since" (the held generation) and "from" {calls, evidence,
// events} (where each list goes on), each in `form`. The trace is kept for
// the next read.
std::string followed_trace_reply(std::string_view agent, std::string_view path, const HeldTrace& held,
                                 LlmTrace trace, TraceForm form = TraceForm::Whole);

// The trace kept for the file's reply of `generation`, or none when it is
// no longer kept (a later reply of the file replaced it, or it was let go).
std::shared_ptr<const LlmTrace> kept_trace(std::string_view agent, std::string_view path,
                                           std::string_view generation);

// Lets go of every kept trace. For tests.
void forget_trace_replies();

// Since the start: replies given whole and replies given from a held one.
struct TraceReplyCounts {
    uint64_t whole = 0;
    uint64_t since = 0;
};
TraceReplyCounts trace_reply_counts();

}  // namespace tallow
