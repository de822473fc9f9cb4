#include "llm_trace/trace_fold.hpp"

namespace tallow {

std::expected<LlmTrace, std::string> rebuild_with_fold(TraceFold& fold, SessionReader& reader) {
    auto read = for_each_trace_record(reader, [&](uint64_t line, simdjson::dom::element rec) { fold.record(line, rec); });
    if (!read) return std::unexpected(read.error());
    return fold.finish();
}

uint64_t trace_kept_bytes(const LlmTrace& trace) {
    uint64_t bytes = sizeof(LlmTrace);
    for (const TraceEvidence& e : trace.evidence) bytes += sizeof e + e.label.capacity() + e.text.capacity();
    for (const LlmCall& c : trace.calls)
        bytes += sizeof c + c.id.capacity() + (c.evidence.capacity() + c.anchorLines.capacity()) * sizeof(uint64_t);
    bytes += trace.events.size() * sizeof(TraceEvent);
    return bytes;
}

}  // namespace tallow
