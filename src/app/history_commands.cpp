// The history commands: read_session (with the watch digest that ties the
// reply to live watching and the reviews), read_child_session, the projects of
// an agent, one page of a project's sessions, a session's token usage (through
// the usage cache) and its last prompt. Agent-generic: each body runs the
// request checks, picks the agent's implementation and writes its answer.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "agents/adapter.hpp"
#include "agents/model/usage_cache.hpp"
#include "agents/model/transcript_json.hpp"
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "util/dirs.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"
#include "watch/watch.hpp"

namespace tallow {

namespace {

// About the length of one message's JSON.
size_t message_size_estimate(const Msg& m) {
    auto len = [](const auto& s) -> size_t { return s ? s->size() : 0; };
    size_t total = 400 + m.msgId.size() + len(m.uuid) + len(m.timestamp) + len(m.model) + len(m.turnId) +
                   len(m.parentUuid) + len(m.phase) + len(m.metaKind);
    if (m.sourceLocator)
        if (const auto* l = std::get_if<JsonlLocator>(&*m.sourceLocator)) total += l->path.size();
    for (const Block& b : m.blocks) {
        total += 200 + len(b.text) + len(b.toolInput) + len(b.toolName) + len(b.toolId) + len(b.filePath()) +
                 len(b.imageSrc());
        for (const auto& id : b.childThreadIds()) total += id.size() + 3;
        if (b.diff())
            for (const DiffHunk& h : *b.diff()) {
                total += 64;
                for (const DiffLine& l : h.lines) total += 64 + l.text.size();
            }
    }
    return total;
}

// A little more than the reply's length, so that its buffer is filled in place
// instead of being copied as it grows.
size_t reply_size_estimate(const std::vector<Msg>& messages) {
    size_t total = 256;
    for (const Msg& m : messages) total += message_size_estimate(m);
    return total + total / 8;  // escapes
}

// The read_session reply: each message's lean JSON goes into the reply and its
// whole JSON, with a line feed, into the digest; a copy of the running hash
// after each message gives the prefix digests that matchDigest is held
// against. A long list's messages are written in parallel batches and then
// hashed and handed on in order, so the reply is the same as one written
// message by message.
class SessionReplyWriter : public ReplyWriter {
public:
    SessionReplyWriter(std::string agent, std::string path, std::vector<Msg> messages,
                       std::optional<WatchDigest> matchDigest, std::optional<FirstRead> first)
        : agent_(std::move(agent)), path_(std::move(path)), messages_(std::move(messages)),
          matchDigest_(matchDigest), first_(std::move(first)) {}

    size_t size_hint() const override { return reply_size_estimate(messages_); }

    void write(JsonWriter& w) override {
        w.begin_object();
        w.key("schemaVersion").uint(1);
        w.key("agent").string(agent_);
        w.key("path").string(path_);
        w.key("messages").begin_array();
        Sha256 hash;
        std::optional<uint64_t> firstPrefix;
        // `whole` is one message's whole form with its line feed.
        auto hashed = [&](size_t i, std::string_view whole) {
            hash.update(whole);
            if (matchDigest_ && !firstPrefix && hash.peek() == *matchDigest_) firstPrefix = i + 1;
        };
        if (messages_.size() >= kParallelFrom && w.indent() == 0) {
            write_in_batches(
                [&](size_t first, std::string_view wholes, const std::vector<size_t>& ends) {
                    // Without a digest to find among the prefixes, the batch
                    // is one run of bytes to the hash.
                    if (!matchDigest_ || firstPrefix) {
                        hash.update(wholes);
                        return;
                    }
                    size_t from = 0;
                    for (size_t k = 0; k < ends.size(); ++k) {
                        hashed(first + k, wholes.substr(from, ends[k] - from));
                        from = ends[k];
                    }
                },
                [&](std::string_view lean) {
                    // The writer is handed on between messages only.
                    if (w.buffer().size() >= kHandOnAt) w.flush();
                    w.raw(lean);
                });
        } else {
            JsonWriter whole;
            for (size_t i = 0; i < messages_.size(); ++i) {
                if (w.buffer().size() >= kHandOnAt) w.flush();
                write_lean_json(w, messages_[i], path_, i > 0 ? &messages_[i - 1] : nullptr);
                whole.clear();
                write_json(whole, messages_[i]);
                whole.raw_bytes("\n");
                hashed(i, whole.str());
            }
        }
        w.end_array();
        const WatchDigest digest = hash.peek();
        w.key("watchDigest");
        write_json(w, digest);
        std::optional<uint64_t> matched;
        if (matchDigest_)
            matched = *matchDigest_ == digest ? std::optional<uint64_t>(messages_.size()) : firstPrefix;
        if (matched) w.key("matchedMessageCount").uint(*matched);
        // Kept before the reply's end leaves: the interface asks to watch the
        // session only once it has the whole reply. The hash stands for the
        // digest only when the messages were written compact.
        if (first_ && w.indent() == 0) {
            first_->hash = std::move(hash);
            first_->count = messages_.size();
            keep_first_read(std::move(*first_));
        }
        first_.reset();
        w.end_object();
        w.flush();
    }

private:
    static constexpr size_t kHandOnAt = size_t{1} << 20;
    static constexpr size_t kParallelFrom = 4096;
    static constexpr size_t kBatch = 512;
    // A batch also ends once its messages come to about this many bytes: the
    // ring's buffers then stay small, where a batch of large messages would
    // grow each of them (in fresh pages) to many times that.
    static constexpr size_t kBatchBytes = size_t{256} << 10;
    // Batches on their way at once: enough for the pool to keep the in-order
    // hashing busy, few enough that their buffers stay small.
    static constexpr size_t kTokens = 6;
    // Threads that run the pipeline, the calling one among them.
    static constexpr int kThreads = 4;

    // The messages' texts are written by the pool, batch by batch, into a ring
    // of buffers that are used again (fresh pages cost more than the writing).
    // `hash(first, wholes, ends)` sees each batch's whole forms, each with its
    // line feed, and `take(lean)` each message's lean form, both in order and
    // each on one thread at a time: the two run side by side on different
    // batches, so that the hashing is the only stretch left in a row.
    template <class Hash, class Take>
    void write_in_batches(Hash&& hash, Take&& take) {
        struct Slot {
            JsonWriter text;   // the whole forms, for the digest
            std::string lean;  // the reply's forms
            BothForms both;
            std::vector<size_t> ends;
            std::vector<size_t> leanEnds;
            size_t first = 0;
            size_t end = 0;
        };
        std::vector<Slot> slots(kTokens);
        size_t next = 0;     // the first message of the next batch
        size_t batches = 0;  // batches handed out
        // In an arena of its own, a few threads wide: the in-order stages
        // bound the pipeline, and three threads writing keep them busy. Every
        // further worker would find no batch most of the time and spin and
        // yield between them, tens of thousands of system calls for a large
        // session that cost more processor time than the writing itself. Never
        // wider than the process may run: a wider arena than the scheduler
        // allows makes it print a warning on stderr.
        tbb::task_arena arena(std::min(kThreads, tbb::this_task_arena::max_concurrency()));
        arena.execute([&] {
            tbb::parallel_pipeline(
                kTokens,
                tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> Slot* {
                                                  if (next == messages_.size()) {
                                                      fc.stop();
                                                      return nullptr;
                                                  }
                                                  // At most kTokens batches are on their way and they
                                                  // leave in order, so this slot's last batch has left.
                                                  Slot* slot = &slots[batches++ % kTokens];
                                                  slot->first = next;
                                                  size_t bytes = 0;
                                                  while (next < messages_.size() && next - slot->first < kBatch &&
                                                         bytes < kBatchBytes)
                                                      bytes += message_size_estimate(messages_[next++]);
                                                  slot->end = next;
                                                  return slot;
                                              }) &
                    tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel,
                                                   [&](Slot* slot) {
                                                       slot->text.clear();
                                                       slot->lean.clear();
                                                       slot->ends.clear();
                                                       slot->leanEnds.clear();
                                                       const size_t end = slot->end;
                                                       for (size_t i = slot->first; i < end; ++i) {
                                                           write_json_and_lean(
                                                               slot->text, slot->lean, messages_[i], path_,
                                                               i > 0 ? &messages_[i - 1] : nullptr, slot->both);
                                                           slot->text.raw_bytes("\n");
                                                           slot->ends.push_back(slot->text.str().size());
                                                           slot->leanEnds.push_back(slot->lean.size());
                                                       }
                                                       return slot;
                                                   }) &
                    tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order,
                                                   [&](Slot* slot) {
                                                       hash(slot->first, std::string_view(slot->text.str()),
                                                            std::as_const(slot->ends));
                                                       return slot;
                                                   }) &
                    tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, [&](Slot* slot) {
                        std::string_view lean = slot->lean;
                        size_t from = 0;
                        for (size_t end : slot->leanEnds) {
                            take(lean.substr(from, end - from));
                            from = end;
                        }
                    }));
        });
    }

    std::string agent_;
    std::string path_;
    std::vector<Msg> messages_;
    std::optional<WatchDigest> matchDigest_;
    std::optional<FirstRead> first_;
};

constexpr int64_t kSettledNanos = 2'000'000'000;

// The whole session read as a watch reads it, with the agent's follower, so
// that the watch which follows the opening of a session goes on from this read
// instead of reading the same bytes again. None when the agent cannot follow
// its sessions or the read fails (the plain read then gives the answer).
std::optional<std::pair<std::vector<Msg>, FirstRead>> read_to_follow(const AgentAdapter& adapter,
                                                                     const std::string& agent,
                                                                     const std::string& path) {
    const std::vector<std::string> files = adapter.storage_files(path);
    auto stamps = files.empty() ? std::nullopt : stamp_storage_files(files);
    if (!stamps) return std::nullopt;
    // A file written moments ago may be written again within the same tick of
    // its clock, at the same size: the stamps would not tell. The watch then
    // reads the session itself, as it always did.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const FileStamp& f : *stamps)
        if (static_cast<int64_t>(f.modified) > now - kSettledNanos) return std::nullopt;
    auto started = adapter.start_follow(path);
    if (!started || !*started) return std::nullopt;
    FirstRead first;
    first.agent = agent;
    first.path = path;
    first.stamps = std::move(*stamps);
    first.follower = std::move((*started)->follower);
    first.title = std::move((*started)->title);
    return std::make_pair(std::move((*started)->messages), std::move(first));
}

Reply read_session(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    TM_TRY_ARG(leafId, call.optional_arg<std::string>("leafId"));
    TM_TRY_ARG(matchDigest, call.optional_arg<DigestArg>("matchDigest"));
    TM_TRY_ARG(headBytes, call.optional_arg<uint64_t>("headBytes"));
    if (auto ok = validate_history_path(agent, path); !ok) return Reply::error(ok.error());
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    // Only the session's start, which the view shows while the whole session
    // is read: the transcript (and digest) of exactly those messages.
    if (headBytes) {
        auto head = (*adapter)->read_session_head(path, *headBytes);
        if (!head) return Reply::error(head.error());
        return Reply::written(std::make_shared<SessionReplyWriter>(std::move(agent), std::move(path),
                                                                   std::move(*head), matchDigest, std::nullopt));
    }
    if (!leafId)
        if (auto followed = read_to_follow(**adapter, agent, path))
            return Reply::written(std::make_shared<SessionReplyWriter>(std::move(agent), std::move(path),
                                                                       std::move(followed->first), matchDigest,
                                                                       std::move(followed->second)));
    auto messages = (*adapter)->read_session_at(path, leafId);
    if (!messages) return Reply::error(messages.error());
    return Reply::written(std::make_shared<SessionReplyWriter>(std::move(agent), std::move(path),
                                                               std::move(*messages), matchDigest, std::nullopt));
}

Reply read_child_session(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(parentPath, call.arg<std::string>("parentPath"));
    TM_TRY_ARG(childThreadId, call.arg<std::string>("childThreadId"));
    if (auto ok = validate_history_path(agent, parentPath); !ok) return Reply::error(ok.error());
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    auto child = (*adapter)->read_child_session(parentPath, childThreadId);
    if (!child) return Reply::error(child.error());
    return Reply::value(to_json(*child));
}

constexpr uint64_t kMaxSessionPage = 1000;

template <class T>
Reply json_reply(const T& value) {
    JsonWriter w;
    write_json(w, value);
    return Reply::value(w.take());
}

Reply list_projects(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(includeInternal, call.optional_arg<bool>("includeCodexInternal"));
    TM_TRY_ARG(includeArchived, call.optional_arg<bool>("includeCodexArchived"));
    // The history root lookup is the agent check; the root itself is not used.
    if (auto root = agent_history_root(agent); !root) return Reply::error(root.error());
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    auto rows = (*adapter)->list_projects(includeInternal.value_or(false), includeArchived.value_or(false));
    if (!rows) return Reply::error(rows.error());
    return json_reply(*rows);
}

Reply list_sessions(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(projectKey, call.arg<std::string>("projectKey"));
    TM_TRY_ARG(offset, call.arg<uint64_t>("offset"));
    TM_TRY_ARG(limit, call.arg<uint64_t>("limit"));
    TM_TRY_ARG(includeInternal, call.optional_arg<bool>("includeCodexInternal"));
    TM_TRY_ARG(includeArchived, call.optional_arg<bool>("includeCodexArchived"));
    if (auto ok = validate_project_key(agent, projectKey); !ok) return Reply::error(ok.error());
    if (limit > kMaxSessionPage) return Reply::error("Session page limit exceeds 1000");
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    auto list = (*adapter)->list_sessions(projectKey, offset, limit, includeInternal.value_or(false),
                                          includeArchived.value_or(false));
    if (!list) return Reply::error(list.error());
    return json_reply(*list);
}

Reply session_usage(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    if (auto ok = validate_history_path(agent, path); !ok) return Reply::error(ok.error());
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    auto usage = cached_session_usage(**adapter, path);
    if (!usage) return Reply::error(usage.error());
    return json_reply(*usage);
}

Reply session_last_prompt(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    if (auto ok = validate_history_path(agent, path); !ok) return Reply::error(ok.error());
    auto adapter = agent_for(agent);
    if (!adapter) return Reply::error(adapter.error());
    auto prompt = (*adapter)->last_prompt(path);
    if (!prompt) return Reply::error(prompt.error());
    if (!*prompt) return Reply::null();
    return reply_string(**prompt);
}

}  // namespace

void register_history_commands(CommandTable& table) {
    table.add("read_session", CommandKind::Task, read_session);
    table.add("read_child_session", CommandKind::Task, read_child_session);
    table.add("list_projects", CommandKind::Task, list_projects);
    table.add("list_sessions", CommandKind::Task, list_sessions);
    table.add("session_usage", CommandKind::Task, session_usage);
    table.add("session_last_prompt", CommandKind::Task, session_last_prompt);
}

}  // namespace tallow
