/*
 * Drives a TraceFold over the lines of a session, either one at a time or in blocks whose records
 * are prepared on several threads and then taken in file order. Both ways count the lines they
 * pass over, so a record's number is its line number in the file. A line that does not parse is
 * passed over, while a read failure ends the work with its text.
 */
#include "llm_trace/trace_fold.hpp"

#include <vector>

#include "llm_trace/capture_files.hpp"
#include "util/jsonl_reader.hpp"
#include "util/line_blocks.hpp"

namespace tallow {

std::expected<LlmTrace, std::string> rebuild_with_fold(TraceFold& fold, SessionReader& reader) {
    // Reused so its buffers are not allocated per line. A parsed element points into the parser,
    // so the fold must finish with it before the next parse.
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

std::expected<BlockFoldEnd, std::string> fold_line_blocks(TraceFold& fold, LineBlockReader& reader, size_t blockBytes) {
    struct Line {
        std::unique_ptr<PreparedRecord> record;  // none: not a record the fold may use
        uint64_t end = 0;
        bool terminated = true;
    };
    // May run for several blocks at once, so it uses the fold through const methods only and each
    // thread has its own parser.
    const auto prepare = [&fold](const LineBlock& block) {
        thread_local simdjson::dom::parser parser;
        std::vector<Line> lines;
        for_each_block_line(block, [&](const BlockLine& l) {
            // Added before any test, so that a line ruled out or unparsable still counts when the
            // lines are numbered.
            Line& line = lines.emplace_back(nullptr, l.end, l.terminated);
            if (!fold.may_matter(l.text)) return true;
            auto parsed = parse_record_line(parser, l.text);
            if (!parsed.error()) line.record = fold.prepare(parsed.value_unsafe());
            return true;
        });
        // A block with one huge line leaves the thread's parser as large.
        let_go_of_large_room(parser);
        return lines;
    };
    BlockFoldEnd out;
    read_line_blocks(reader, blockBytes, prepare, [&](std::vector<Line>&& lines, const LineBlock&) {
        for (Line& line : lines) {
            out.end = line.end;
            // The unended line moves end but neither lines nor offset, so a later read starts at
            // it again. For "a\nb\nc" the result is 2 lines, offset 4 and end 5.
            if (!line.terminated) {
                out.unfinished = std::move(line.record);
                break;
            }
            ++out.lines;
            out.offset = line.end;
            if (line.record) fold.take(out.lines, std::move(line.record));
        }
        return true;
    });
    // Looked at after the loop, when the fold may already hold records of earlier blocks.
    if (reader.error()) return std::unexpected(*reader.error());
    return out;
}

// Uses capacities rather than sizes, since spare room is held too. Event texts, anchor ids and
// responses are left out.
uint64_t trace_kept_bytes(const LlmTrace& trace) {
    uint64_t bytes = sizeof(LlmTrace);
    for (const TraceEvidence& e : trace.evidence) bytes += sizeof e + e.label.capacity() + e.text.capacity();
    for (const LlmCall& c : trace.calls)
        bytes += sizeof c + c.id.capacity() + (c.evidence.capacity() + c.anchorLines.capacity()) * sizeof(uint64_t);
    bytes += trace.events.size() * sizeof(TraceEvent);
    return bytes;
}

}  // namespace tallow
