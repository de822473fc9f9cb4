/*
 * Joins the indexed records of each session into model calls. Request records become calls first,
 * with their prompt, tools and input; response chunks are then attached through whichever
 * identifiers they share with a request, together with the context found along their parent links.
 * What cannot be established is stated as a gap on the call. The fold at the end feeds the index
 * record by record, and calls_of runs the join and puts the calls in file order.
 */
#include "llm_trace/claude_rebuild.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "llm_trace/claude_index.hpp"
#include "llm_trace/request_sections.hpp"
#include "util/json_tokens.hpp"

namespace tallow {

namespace {

constexpr std::size_t kMaxInputHashes = 64;
// The size is tested after the insert, so the 129th identifier is refused and at most 128 are
// followed.
constexpr std::size_t kMaxChainIds = 129;  // a walk stops when it has seen this many

constexpr std::string_view kGapConflictingRequest = "同一请求标识指向不同记录，实际请求内容未知";
constexpr std::string_view kGapNoSystemPrompt = "请求记录未列出系统提示";
constexpr std::string_view kGapNoTools = "请求记录未列出候选工具";
constexpr std::string_view kGapNoShape = "找不到唯一关联的请求形态，系统提示和候选工具未知";
constexpr std::string_view kGapBaseCycle = "请求基线循环或过深，历史输入未完整还原";
constexpr std::string_view kGapNoBase = "找不到唯一的请求基线，历史输入未完整还原";
constexpr std::string_view kGapNoKeepTail = "请求缺少有效的 keep/tail 输入清单";
constexpr std::string_view kGapPrefixTooLong = "请求引用的前缀长于基线输入，缺少历史材料";
constexpr std::string_view kGapNoBaseId = "请求沿用前缀但缺少明确基线标识";
constexpr std::string_view kGapNoRequest = "缺少与这次响应明确关联的请求记录，实际输入和候选工具未知";
constexpr std::string_view kGapIdConflict = "响应的其他标识存在冲突，部分分块无法确认归属";
constexpr std::string_view kGapParentChain = "上下文父链循环或过深，仅展示已关联记录";
constexpr std::string_view kGapParentConflict = "父消息标识对应多条不同记录，轮次背景不完整";
constexpr std::string_view kGapNoOutput = "未找到带对应标识的模型输出";
constexpr std::string_view kUnattributedLabel = "标识冲突，所属调用未知";

std::string input_too_long_gap() { return "输入清单过长，仅展示最近 " + std::to_string(kMaxInputHashes) + " 条"; }

// An identifier table entry: one value, or "conflicting" once two differ.
struct Merged {
    // While this is set the value is empty, so the flag has to be tested before the value is used.
    bool conflicting = false;
    std::string value;
};

// Equal values change nothing; "a" followed by "b" makes the entry conflicting, and no later value
// undoes that. A conflicting value passed in spreads to the entry.
void merge_into(std::unordered_map<std::string, Merged>& table, const std::string& key, const Merged& value) {
    auto [it, added] = table.try_emplace(key, value);
    if (added) return;
    if (it->second.conflicting || value.conflicting || it->second.value != value.value) it->second = Merged{true, {}};
}

// Keys of the call and reference tables: a namespace letter and the identifier.
std::string key_of(char ns, std::string_view id) {
    // The letter keeps equal identifiers of different sorts apart: "abc" becomes "rabc" as a
    // request and "mabc" as a message.
    std::string key(1, ns);
    key.append(id);
    return key;
}
constexpr char kRequestNs = 'r', kProviderNs = 'p', kMessageNs = 'm';

void add_gap_once(LlmCall& call, std::string_view gap) {
    if (std::ranges::find(call.gaps, gap) == call.gaps.end()) call.gaps.emplace_back(gap);
}

// Holds the state of one session's join and is meant for a single run, which moves the calls out
// at the end.
class SessionCalls {
public:
    SessionCalls(LlmTrace& trace, const ClaudeSessionIndex& session) : trace_(trace), session_(session) {}

    // The order matters. Request calls must exist before chunks look for them, and the identifier
    // tables must be complete before the first join, since a later chunk may carry the reference
    // that places an earlier one.
    void run() {
        for (const auto& [id, record] : session_.requests) request_call(id, record);
        identifier_tables();
        for (const ClaudeResponseChunk& chunk : session_.responses) join(chunk);
        for (auto& [key, call] : calls_) finish(call);
    }

private:
    void request_call(const std::string& id, const ClaudeRequestRecord& record) {
        LlmCall call;
        call.id = id;
        call.line = record.line;
        call.model = record.model;
        // Neither of the differing records can be trusted to be the one sent, so the call lists no
        // input, only the gap.
        if (record.conflicting) {
            call.gaps.emplace_back(kGapConflictingRequest);
        } else {
            auto shape = record.shapeHash ? session_.shapes.find(*record.shapeHash) : session_.shapes.end();
            // A shape whose identifier met two different records has no sections and is reported
            // like one that was not found.
            if (shape != session_.shapes.end() && shape->second.evidence) {
                bool instruction = false, tools = false;
                for (uint64_t at : *shape->second.evidence) {
                    call.evidence.push_back(at);
                    instruction |= trace_.evidence[at].kind == TraceKind::Instruction;
                    tools |= trace_.evidence[at].kind == TraceKind::Tools;
                }
                if (!instruction) call.gaps.emplace_back(kGapNoSystemPrompt);
                if (!tools) call.gaps.emplace_back(kGapNoTools);
            } else {
                call.gaps.emplace_back(kGapNoShape);
            }
            std::vector<const std::string*> input = input_list(id, call);
            uint64_t missing = 0;
            // The list comes newest first, so it is walked backwards to add the messages in the
            // order of the conversation.
            for (auto it = input.rbegin(); it != input.rend(); ++it) {
                auto blob = session_.blobs.find(**it);
                // A blob that is absent, conflicting or without sections counts as missing; the
                // others are still listed.
                if (blob == session_.blobs.end() || !blob->second.evidence || blob->second.evidence->empty()) {
                    ++missing;
                    continue;
                }
                call.evidence.insert(call.evidence.end(), blob->second.evidence->begin(), blob->second.evidence->end());
            }
            if (missing > 0) call.gaps.push_back(std::to_string(missing) + " 条请求消息缺少可唯一关联的内容记录");
        }
        calls_.emplace(key_of(kRequestNs, id), std::move(call));
    }

    // The request's input message hashes, newest first, at most 64; at most
    // one gap says why the list stopped short.
    std::vector<const std::string*> input_list(const std::string& id, LlmCall& call) {
        // The pointers lead into the tails held by the index, which does not change during the
        // join.
        std::vector<const std::string*> list;
        std::unordered_set<std::string_view> seen;
        std::string_view current = id;
        bool first = true;
        // How many leading messages of the record being visited are still wanted; each step back
        // to a base lowers it to what that record kept or leaves it as it is.
        uint64_t needed = 0;
        for (;;) {
            // Catches both a base chain that returns to an earlier request and one that is too
            // deep.
            if (!seen.insert(current).second || seen.size() >= kMaxChainIds) {
                call.gaps.emplace_back(kGapBaseCycle);
                break;
            }
            auto it = session_.requests.find(std::string(current));
            if (it == session_.requests.end() || it->second.conflicting) {
                call.gaps.emplace_back(kGapNoBase);
                break;
            }
            const ClaudeRequestRecord& record = it->second;
            if (!record.keep || !record.tail) {
                call.gaps.emplace_back(kGapNoKeepTail);
                break;
            }
            // Example: keep 3 and tail [d,e] give a total of 5; e and d are taken and 3 are still
            // needed. The base has keep 1 and tail [b,c,x]: two are taken, c and b, while x lies
            // beyond the needed prefix. Its own base with keep 0 and tail [a] gives the last one,
            // so the list is e,d,c,b,a.
            const uint64_t keep = *record.keep;
            const std::vector<std::string>& tail = *record.tail;
            // Stops at the largest value instead of wrapping round, because a huge keep would
            // otherwise look like a short prefix.
            const uint64_t total = keep > std::numeric_limits<uint64_t>::max() - tail.size()
                                       ? std::numeric_limits<uint64_t>::max()
                                       : keep + tail.size();
            if (first) needed = total;
            first = false;
            // The base holds fewer messages than were kept from it, say 4 where 5 are needed.
            // Nothing is taken from it; the newer messages already listed remain.
            if (needed > total) {
                call.gaps.emplace_back(kGapPrefixTooLong);
                break;
            }
            // At most the tail's length, since needed <= keep + its length.
            const uint64_t take = std::min<uint64_t>(needed > keep ? needed - keep : 0, tail.size());
            // Read before the loop fills the list, so that the check below can tell whether part
            // of this tail was left out.
            const uint64_t room = kMaxInputHashes - list.size();
            for (uint64_t i = take; i > 0 && list.size() < kMaxInputHashes; --i) list.push_back(&tail[i - 1]);
            needed = std::min(needed, keep);
            // Reported when this tail did not fit or when older messages are still wanted with the
            // list full. An input of exactly 64 messages fits and gives no gap.
            if (take > room || (needed > 0 && list.size() == kMaxInputHashes)) {
                call.gaps.push_back(input_too_long_gap());
                break;
            }
            if (needed == 0) break;
            if (!record.base) {
                call.gaps.emplace_back(kGapNoBaseId);
                break;
            }
            current = *record.base;
        }
        return list;
    }

    void identifier_tables() {
        for (const ClaudeResponseChunk& chunk : session_.responses) {
            // Links the two identifiers, so a chunk that carries just the message id can still
            // find its provider request.
            if (chunk.messageId && chunk.requestId) merge_into(messages_, *chunk.messageId, Merged{false, *chunk.requestId});
            if (!chunk.requestRef) continue;
            const Merged ref{false, *chunk.requestRef};
            if (chunk.requestId) merge_into(refs_, key_of(kProviderNs, *chunk.requestId), ref);
            if (chunk.messageId) merge_into(refs_, key_of(kMessageNs, *chunk.messageId), ref);
        }
        // A provider request id takes the reference its message id carries.
        std::vector<std::pair<std::string, Merged>> lifted;
        for (const auto& [messageId, entry] : messages_) {
            // A message id seen with two provider requests cannot tell which of them its reference
            // belongs to.
            if (entry.conflicting) continue;
            if (auto it = refs_.find(key_of(kMessageNs, messageId)); it != refs_.end())
                lifted.emplace_back(key_of(kProviderNs, entry.value), it->second);
        }
        // This can also expose a conflict: if a message leads its provider request to r1 while
        // that provider id already stands for r2, the entry becomes conflicting.
        for (const auto& [key, value] : lifted) merge_into(refs_, key, value);
    }

    const Merged* ref_entry(char ns, const std::optional<std::string>& id) const {
        if (!id) return nullptr;
        auto it = refs_.find(key_of(ns, *id));
        return it == refs_.end() ? nullptr : &it->second;
    }

    // Finds the call a chunk belongs to, or creates one when no request record exists, and adds
    // the chunk's output, anchors and turn context to it.
    void join(const ClaudeResponseChunk& chunk) {
        const Merged* message = nullptr;
        if (chunk.messageId)
            if (auto it = messages_.find(*chunk.messageId); it != messages_.end()) message = &it->second;
        std::optional<std::string> provider = chunk.requestId;
        // The provider id is borrowed from other chunks of the same message, provided that they
        // agree on it.
        const bool providerFromMessage = !provider && message && !message->conflicting;
        if (providerFromMessage) provider = message->value;

        // The request reference the chunk's identifiers lead to.
        bool conflicting = false;
        const std::string* ref = nullptr;
        const Merged* byMessage = ref_entry(kMessageNs, chunk.messageId);
        // With an own provider id, both routes to a reference are compared: if the provider leads
        // to r1 and the message to r2, neither is used.
        if (chunk.requestId) {
            if (const Merged* byProvider = ref_entry(kProviderNs, chunk.requestId)) {
                conflicting = byProvider->conflicting ||
                              (byMessage && (byMessage->conflicting || byMessage->value != byProvider->value));
                if (!conflicting) ref = &byProvider->value;
            } else if (byMessage) {
                conflicting = byMessage->conflicting;
                if (!conflicting) ref = &byMessage->value;
            }
        } else if (providerFromMessage) {
            const Merged* hit = byMessage ? byMessage : ref_entry(kProviderNs, provider);
            if (hit) {
                conflicting = hit->conflicting;
                if (!conflicting) ref = &hit->value;
            }
        } else if (byMessage) {
            conflicting = byMessage->conflicting;
            if (!conflicting) ref = &byMessage->value;
        } else if (message && message->conflicting) {
            // No reference is known and the message id belongs to several provider requests, so
            // the message id alone cannot name one call.
            conflicting = true;
        }

        // A reference written in the chunk itself outranks the conflict. Without one the chunk
        // joins no call; its sections stay in the trace under a label that says so.
        if (conflicting && !chunk.requestRef) {
            for (uint64_t at : chunk.evidence) trace_.evidence[at].label = kUnattributedLabel;
            return;
        }
        // Goes from the most to the least direct identifier. The last branch needs no check,
        // because the index keeps only chunks with at least one identifier: with no reference and
        // no provider id, the message id must be there.
        std::string key = chunk.requestRef ? key_of(kRequestNs, *chunk.requestRef)
                          : ref            ? key_of(kRequestNs, *ref)
                          : provider       ? key_of(kProviderNs, *provider)
                                           : key_of(kMessageNs, *chunk.messageId);
        auto [it, added] = calls_.try_emplace(std::move(key));
        LlmCall& call = it->second;
        // A new entry means that no request record was found, so the call takes its line and model
        // from its first chunk.
        if (added) {
            // Drops the namespace letter again; the entry's own key is read because the local one
            // was moved away.
            call.id = it->first.substr(1);
            call.line = chunk.line;
            call.model = chunk.model;
            call.gaps.emplace_back(kGapNoRequest);
        }
        // Also noted when the chunk was placed by its own reference, as other chunks of the
        // message may have gone elsewhere.
        if ((message && message->conflicting) || conflicting) add_gap_once(call, kGapIdConflict);
        if (!call.model) call.model = chunk.model;
        call.anchorLines.push_back(chunk.line);
        if (chunk.uuid) call.anchorIds.push_back(*chunk.uuid);
        call.evidence.insert(call.evidence.end(), chunk.evidence.begin(), chunk.evidence.end());
        if (!call.response) call.response = LlmResponse{};
        // Chunks arrive in file order, so the parts of a streamed answer are merged in that order.
        merge_response_parts(*call.response, chunk.response);
        walk_parents(call, chunk.parentUuid);
    }

    // The turn context: the user prompts, tool results, injections and
    // attachments between the previous assistant record and the chunk.
    void walk_parents(LlmCall& call, const std::optional<std::string>& start) {
        if (!start) return;
        std::unordered_set<std::string_view> seen;
        const std::string* current = &*start;
        for (;;) {
            if (!seen.insert(*current).second || seen.size() >= kMaxChainIds) {
                if (std::ranges::none_of(call.gaps, [](const std::string& g) { return g.find("父链") != std::string::npos; }))
                    call.gaps.emplace_back(kGapParentChain);
                return;
            }
            auto it = session_.contexts.find(*current);
            // The normal end of the turn: assistant records are not filed as contexts, so the walk
            // stops at one. A chunk whose direct parent is an assistant record therefore adds
            // nothing.
            if (it == session_.contexts.end()) return;
            const ClaudeContextRecord& record = it->second;
            // A conflicting record has lost its parent as well, so the walk cannot go on past it.
            if (!record.evidence) {
                add_gap_once(call, kGapParentConflict);
                return;
            }
            // Sections are added from the nearest record back to the oldest; those reached again
            // by another chunk are removed in finish().
            call.evidence.insert(call.evidence.end(), record.evidence->begin(), record.evidence->end());
            if (!record.parentUuid) return;
            current = &*record.parentUuid;
        }
    }

    void finish(LlmCall& call) {
        std::unordered_set<uint64_t> turnSeen;
        // Several chunks of a call may walk the same parents, so each turn section is kept once:
        // positions 3, 7, 3 become 3, 7. Other scopes are left alone, since an input may really
        // list the same message twice.
        std::erase_if(call.evidence, [&](uint64_t at) {
            return trace_.evidence[at].scope == TraceScope::Turn && !turnSeen.insert(at).second;
        });
        // Holds for a request without any joined chunk as well as for one whose chunks gave no
        // sections.
        if (std::ranges::none_of(call.evidence, [&](uint64_t at) { return trace_.evidence[at].scope == TraceScope::Response; }))
            call.gaps.emplace_back(kGapNoOutput);
        trace_.calls.push_back(std::move(call));
    }

    LlmTrace& trace_;
    const ClaudeSessionIndex& session_;
    // Keyed by key_of with any of the three letters; request records always use the request one.
    std::unordered_map<std::string, LlmCall> calls_;
    std::unordered_map<std::string, Merged> messages_;  // message id → provider request id
    std::unordered_map<std::string, Merged> refs_;      // provider or message id → request reference
};

}  // namespace

namespace {

class ClaudeFold final : public TraceFold {
public:
    explicit ClaudeFold(bool full) : full_(full), index_(full) {}

    // Only the record types the index files change it: a line where no
    // string can be one of those type names (most progress records, file
    // snapshots) is passed over unparsed.
    bool may_matter(std::string_view line) const override {
        // The list must name every type that prepare_record handles, since a line turned away here
        // is not parsed. A match elsewhere in a line merely costs a parse.
        static constexpr std::string_view kTypes[] = {"\"user\"",        "\"attachment\"",       "\"assistant\"",
                                                      "\"system\"",      "\"api-request\"",      "\"api-request-blob\"",
                                                      "\"api-request-shape\""};
        return may_hold_json_token(line, kTypes);
    }
    void record(uint64_t line, simdjson::dom::element rec) override { index_.record(line, rec); }
    // Reads nothing of the index, which take() changes meanwhile.
    bool prepares() const override { return true; }
    // Uses full_ and not the index's own setting, so that nothing shared with take() is read.
    std::unique_ptr<PreparedRecord> prepare(simdjson::dom::element rec) const override {
        return ClaudeIndexer::prepare(rec, full_);
    }
    void take(uint64_t line, std::unique_ptr<PreparedRecord> rec) override { index_.take(line, std::move(rec)); }
    // Copies the index with the fold, so both can go on with different records.
    std::unique_ptr<TraceFold> clone() const override { return std::make_unique<ClaudeFold>(*this); }
    uint64_t kept_bytes() const override { return trace_kept_bytes(index_.trace()); }

    // Moves the trace out, so the fold is used up afterwards; peek() is the call that leaves it
    // usable.
    LlmTrace finish() override { return calls_of(std::move(index_.trace()), index_); }

    // The calls are made from the index without changing it, so a read of a
    // followed file copies only the sections, not the whole index.
    LlmTrace peek() const override { return calls_of(LlmTrace(index_.trace()), index_); }

private:
    // Works on its own trace and only reads the index. The trace must have the section order the
    // index was built with, as positions are looked up directly.
    static LlmTrace calls_of(LlmTrace trace, const ClaudeIndexer& index) {
        for (const auto& [id, session] : index.sessions()) SessionCalls(trace, session).run();
        // Built after all sessions have run, since they share one trace. Sections that no call
        // lists are moved to the session scope, so that they are not shown as part of a request.
        std::vector<bool> listed(trace.evidence.size(), false);
        for (const LlmCall& call : trace.calls)
            for (uint64_t at : call.evidence) listed[at] = true;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (!listed[i]) trace.evidence[i].scope = TraceScope::Session;
        // The calls come out of hash maps in no fixed order; sorting by line restores the order of
        // the session file.
        std::ranges::stable_sort(trace.calls, {}, &LlmCall::line);
        return trace;
    }

    // A second copy of the setting, kept outside the index for prepare().
    bool full_;
    ClaudeIndexer index_;
};

}  // namespace

std::unique_ptr<TraceFold> claude_trace_fold(bool full) { return std::make_unique<ClaudeFold>(full); }

std::expected<LlmTrace, std::string> rebuild_claude_requests(SessionReader& reader, bool full) {
    // Uses the same fold as a followed file does, so both ways of reading share one set of joining
    // rules.
    ClaudeFold fold(full);
    return rebuild_with_fold(fold, reader);
}

}  // namespace tallow
