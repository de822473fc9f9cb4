#include "llm_trace/trace_fold.hpp"

#include "llm_trace/capture_files.hpp"

namespace tallow {

std::expected<LlmTrace, std::string> rebuild_with_fold(TraceFold& fold, SessionReader& reader) {
    thread_local simdjson::dom::parser parser;
    for (uint64_t index = 0;; ++index) {
        auto line = reader.next_line();
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        if (!fold.may_matter(**line)) continue;
        if (auto rec = parse_trace_line(parser, index, **line)) fold.record(rec->number, rec->value);
    }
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
