/*
 * Brings a session file's trace up to date by going on from a kept fold where possible.
 * read_followed_trace takes the kept state out of the list, checks it against the open file, folds
 * the new whole lines and hands the state back with the answer; the caller returns it through
 * keep_followed_trace. While a state is out, another read of the same file finds none and reads
 * from the start, so two reads never change one fold. The mutex guards the list and the counts,
 * and is not held while a file is read.
 */
#include "llm_trace/trace_follow.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "util/jsonl_reader.hpp"
#include "util/grown_file.hpp"
#include "util/line_blocks.hpp"
#include "util/regular_file.hpp"

namespace fs = std::filesystem;

namespace tallow {

constexpr std::size_t kMaxKeptFiles = 16;
constexpr uint64_t kMaxKeptBytes = uint64_t(512) << 20;

// The offset, line count, mark and fold describe the same prefix of the file and must move
// together: a fold ahead of its offset would take records twice.
struct FollowedTrace {
    std::string agent;
    std::string path;
    bool full = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t offset = 0;  // just after the last whole line folded
    uint64_t lines = 0;   // lines before offset
    std::string mark;  // of the bytes before offset, as read
    std::unique_ptr<TraceFold> fold;
    uint64_t keptBytes = 0;

    // The full flag is part of the key because the fold is made with it; one made for the other
    // setting cannot answer.
    bool same_file(std::string_view a, std::string_view p, bool f) const { return agent == a && path == p && full == f; }
};

namespace {

// A local static is built on first use, so no other global's construction order matters.
std::mutex& kept_mutex() {
    static std::mutex m;
    return m;
}

// Most recently kept first.
std::list<std::shared_ptr<FollowedTrace>>& kept_list() {
    static std::list<std::shared_ptr<FollowedTrace>> list;
    return list;
}

FollowedTraceCounts& counts() {
    static FollowedTraceCounts c;
    return c;
}

std::shared_ptr<FollowedTrace> take_kept(std::string_view agent, const std::string& path, bool full) {
    std::lock_guard lock(kept_mutex());
    auto& list = kept_list();
    auto it = std::ranges::find_if(list, [&](const auto& s) { return s->same_file(agent, path, full); });
    if (it == list.end()) return nullptr;
    auto state = std::move(*it);
    list.erase(it);
    return state;
}

// Whether the file open in `reader` is the kept one, grown or as it was.
bool goes_on_from(const FollowedTrace& state, JsonlLineReader& reader) {
    // A file of exactly the kept size passes, with nothing new to fold. The mark comes last
    // because it reads the file, and it catches one rewritten in place under the same inode.
    if (reader.device() != state.device || reader.inode() != state.inode || reader.size_at_open() < state.offset)
        return false;
    return grown_mark(reader.fd(), state.offset) == state.mark;
}

enum class Read { Resumed, Whole, InBlocks };

// The read's answer (the kept fold's trace as it stands unless one is given)
// and its state, counted.
FollowedTraceRead answered(std::shared_ptr<FollowedTrace> state, std::optional<LlmTrace> answer, Read read,
                           uint64_t bytes) {
    // peek works on a copy, so the kept fold can go on with later records.
    if (!answer) answer = state->fold->peek();
    FollowedTraceRead out{std::move(*answer), std::move(state)};
    // Measured after folding, as keep_followed_trace adds up these numbers to decide what to let
    // go.
    out.state->keptBytes = out.state->fold->kept_bytes();
    std::lock_guard lock(kept_mutex());
    FollowedTraceCounts& c = counts();
    // A read in blocks counts as whole too, so inBlocks is a part of whole and not a third group.
    ++(read == Read::Resumed ? c.resumed : c.whole);
    c.inBlocks += read == Read::InBlocks ? 1 : 0;
    c.bytes += bytes;
    return out;
}

// A whole read of a large file, its records prepared on the pool's threads
// and folded in file order; as the line-by-line read does, a last line still
// being written goes into the answer's copy only.
std::expected<FollowedTraceRead, std::string> read_in_blocks(std::shared_ptr<FollowedTrace> state, const fs::path& path,
                                                             size_t blockBytes) {
    auto reader = LineBlockReader::open(path.string());
    if (!reader) return std::unexpected(reader.error());
    // The path was opened anew and may name another file by now, so the identity comes from this
    // reader, the one whose bytes are folded.
    state->device = reader->device();
    state->inode = reader->inode();
    auto folded = fold_line_blocks(*state->fold, *reader, blockBytes);
    if (!folded) return std::unexpected(folded.error());
    state->lines = folded->lines;
    state->offset = folded->offset;
    state->mark = grown_mark(reader->fd(), state->offset);
    std::optional<LlmTrace> answer;
    if (folded->unfinished) {
        // The kept fold must not see the partial line: the next read starts at its first byte and
        // would take it a second time.
        std::unique_ptr<TraceFold> withPartial = state->fold->clone();
        withPartial->take(folded->lines + 1, std::move(folded->unfinished));
        answer = withPartial->finish();
    }
    return answered(std::move(state), std::move(answer), Read::InBlocks, folded->end);
}

}  // namespace

std::expected<FollowedTraceRead, std::string> read_followed_trace(std::string_view agent, const fs::path& path,
                                                                  bool full, TraceBlocks blocks) {
    auto reader = JsonlLineReader::open(path.string(), JsonlLineReader::Utf8::PassBytes);
    if (!reader) return std::unexpected(reader.error());
    const std::string pathText = path.string();
    // Done after the file is open, so a failed open leaves the kept state in the list. A read that
    // fails later loses it, and the next one starts from the beginning.
    std::shared_ptr<FollowedTrace> state = take_kept(agent, pathText, full);
    if (state && !(goes_on_from(*state, *reader) && reader->start_at(state->offset))) state.reset();
    const bool resumed = state != nullptr;
    if (!state) {
        state = std::make_shared<FollowedTrace>();
        state->agent = std::string(agent);
        state->path = pathText;
        state->full = full;
        state->fold = agent == "codex" ? codex_trace_fold(full) : claude_trace_fold(full);
    }
    state->device = reader->device();
    state->inode = reader->inode();
    const uint64_t start = state->offset;
    // A resumed read always goes line by line, whatever its size. Blocks need a fold that prepares
    // and, by default, a file of at least 4 MiB.
    const bool inBlocks = !resumed && state->fold->prepares() && reader->size_at_open() >= blocks.from;
    if (inBlocks) return read_in_blocks(std::move(state), path, blocks.bytes);

    // Whole lines go into the kept fold; a last line still being written is
    // read by the whole rebuild too, so it goes into the answer's copy only.
    thread_local simdjson::dom::parser parser;
    std::string partial;
    for (;;) {
        std::optional<std::string_view> line = reader->next();
        if (!line) {
            if (reader->error()) return std::unexpected(*reader->error());
            break;
        }
        if (!reader->last_line_terminated()) {
            // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so that
            // much room is set aside behind the text.
            partial.reserve(line->size() + simdjson::SIMDJSON_PADDING);
            partial.assign(*line);
            break;
        }
        if (state->fold->may_matter(*line))
            if (auto rec = parse_trace_line(parser, state->lines, *line)) state->fold->record(rec->number, rec->value);
        // Counted for lines ruled out or unparsable as well, and only after the parse, which is
        // given the number of lines before this one.
        ++state->lines;
        state->offset = reader->offset();
    }
    const uint64_t readEnd = reader->offset();
    state->mark = grown_mark(reader->fd(), state->offset);

    std::optional<LlmTrace> answer;
    // A half-written line usually does not parse yet; the answer then stays empty and answered()
    // takes the kept fold's trace.
    if (!partial.empty() && state->fold->may_matter(partial))
        if (auto rec = parse_trace_line(parser, state->lines, partial)) {
            std::unique_ptr<TraceFold> withPartial = state->fold->clone();
            withPartial->record(rec->number, rec->value);
            answer = withPartial->finish();
        }
    return answered(std::move(state), std::move(answer), resumed ? Read::Resumed : Read::Whole, readEnd - start);
}

void keep_followed_trace(std::shared_ptr<FollowedTrace> state) {
    if (!state) return;
    std::lock_guard lock(kept_mutex());
    auto& list = kept_list();
    // Must come before the push, which moves from state. It drops what another read of the same
    // file may have kept in the meantime.
    std::erase_if(list, [&](const auto& s) { return s->same_file(state->agent, state->path, state->full); });
    list.push_front(std::move(state));
    uint64_t total = 0;
    for (const auto& s : list) total += s->keptBytes;
    // The newest state stays even when it alone is over the limit. With 300, 200 and 100 MiB,
    // newest first, the total of 600 exceeds 512, so the last goes and 500 remain.
    while (list.size() > 1 && (list.size() > kMaxKeptFiles || total > kMaxKeptBytes)) {
        total -= list.back()->keptBytes;
        list.pop_back();
    }
}

void forget_followed_traces() {
    std::lock_guard lock(kept_mutex());
    kept_list().clear();
}

// Copied under the lock, so the four numbers belong together.
FollowedTraceCounts followed_trace_counts() {
    std::lock_guard lock(kept_mutex());
    return counts();
}

}  // namespace tallow
