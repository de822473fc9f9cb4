/*
 * Answers repeated reads of a session file with little text by comparing the newly read trace with
 * the one sent last. The kept traces sit in one process-wide list guarded, together with the
 * counters, by a single mutex. A reply looks up the held trace, takes a new generation, serializes
 * from the first differences or from the start, and then keeps the new trace in place of the old.
 * Comparing and serializing run outside the lock on a shared pointer, so an entry dropped
 * meanwhile does not free a trace in use.
 */
#include "llm_trace/trace_replies.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "llm_trace/trace_fold.hpp"
#include "util/json_writer.hpp"
#include "util/uuid.hpp"

namespace tallow {

namespace {

// A page follows one session at a time, with its sub-agent files; the
// least recently answered files are let go first.
constexpr std::size_t kMaxKeptReplies = 8;
constexpr uint64_t kMaxKeptReplyBytes = uint64_t(256) << 20;

struct KeptReply {
    std::string agent, path, generation;
    std::shared_ptr<const LlmTrace> trace;
    uint64_t bytes = 0;
};

std::mutex& replies_mutex() {
    static std::mutex m;
    return m;
}

// Most recently answered first.
std::list<KeptReply>& kept_replies() {
    static std::list<KeptReply> list;
    return list;
}

TraceReplyCounts& reply_counts() {
    static TraceReplyCounts c;
    return c;
}

// Never given twice, not even by another run of the program that a page
// outlived: a random part of its own, then a count.
std::string new_generation() {
    static const std::string prefix = random_uuid_v4().value_or("local");
    // Atomic because followed_trace_reply gets its generation without holding the mutex; the first
    // one of a run ends in "-1".
    static std::atomic<uint64_t> count{0};
    return prefix + "-" + std::to_string(++count);
}

std::shared_ptr<const LlmTrace> held_trace(std::string_view agent, std::string_view path, const HeldTrace& held) {
    std::shared_ptr<const LlmTrace> trace = kept_trace(agent, path, held.generation);
    // A page that sends no call count is matched by generation alone.
    if (trace && held.calls && *held.calls != trace->calls.size()) return nullptr;
    return trace;
}

void keep_reply(KeptReply reply, bool since) {
    std::lock_guard lock(replies_mutex());
    auto& list = kept_replies();
    // Erasing the file's earlier entry keeps one entry per agent and path, which lets kept_trace
    // stop at the first match.
    std::erase_if(list, [&](const KeptReply& r) { return r.agent == reply.agent && r.path == reply.path; });
    list.push_front(std::move(reply));
    uint64_t total = 0;
    for (const KeptReply& r : list) total += r.bytes;
    // The newest reply stays even when it alone is over the byte limit: with 300 MiB in front and
    // 10 MiB behind it, the back one goes and the loop ends at one entry.
    while (list.size() > 1 && (list.size() > kMaxKeptReplies || total > kMaxKeptReplyBytes)) {
        total -= list.back().bytes;
        list.pop_back();
    }
    ++(since ? reply_counts().since : reply_counts().whole);
}

}  // namespace

std::shared_ptr<const LlmTrace> kept_trace(std::string_view agent, std::string_view path,
                                           std::string_view generation) {
    if (generation.empty()) return nullptr;
    std::lock_guard lock(replies_mutex());
    for (const KeptReply& r : kept_replies())
        if (r.agent == agent && r.path == path) return r.generation == generation ? r.trace : nullptr;
    return nullptr;
}

std::string followed_trace_reply(std::string_view agent, std::string_view path, const HeldTrace& held,
                                 LlmTrace trace, TraceForm form) {
    const std::shared_ptr<const LlmTrace> before = held_trace(agent, path, held);
    const std::string generation = new_generation();
    std::string reply;
    if (before) {
        const TracePositions from = first_trace_differences(*before, trace);
        reply = serialize_llm_trace_from(trace, from, [&](JsonWriter& w) {
            w.key("generation").string(generation);
            w.key("since").string(held.generation);
            w.key("from").begin_object();
            w.key("calls").uint(from.calls);
            w.key("evidence").uint(from.evidence);
            w.key("events").uint(from.events);
            w.end_object();
        }, form);
    } else {
        reply = serialize_llm_trace_from(
            trace, {}, [&](JsonWriter& w) { w.key("generation").string(generation); }, form);
    }
    // Measured here because the next statement moves the trace away.
    const uint64_t bytes = trace_kept_bytes(trace);
    // When two reads of one file overlap, the last to get here is kept, and a page holding the
    // other's generation is answered whole next time.
    keep_reply(KeptReply{std::string(agent), std::string(path), generation,
                         std::make_shared<const LlmTrace>(std::move(trace)), bytes},
               before != nullptr);
    return reply;
}

void forget_trace_replies() {
    std::lock_guard lock(replies_mutex());
    // Only the traces go; the counters run on.
    kept_replies().clear();
}

TraceReplyCounts trace_reply_counts() {
    std::lock_guard lock(replies_mutex());
    return reply_counts();
}

}  // namespace tallow
