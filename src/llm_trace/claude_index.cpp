/*
 * Turns parsed session records into trace sections, compaction events and per-session index
 * entries. The work has two halves: prepare_record reads one record on its own and touches no
 * shared state, while Impl::take changes the trace and the index. take() must get the records in
 * file order, because the first record filed under an identifier is the one kept, a compaction
 * summary looks for a boundary taken before it, and index entries refer to sections by their
 * position in the trace. Calling record() runs both halves at once.
 */
#include "llm_trace/claude_index.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/claude_message.hpp"
#include "llm_trace/previews.hpp"
#include "llm_trace/request_sections.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// Decides between the two labels that user_sections gives a meta record; it has to stand at the
// very start of the text, since nothing is trimmed first.
constexpr std::string_view kSkillBasePrefix = "Base directory for this skill:";

// A member that is a string of at least one byte.
std::optional<std::string> opt_text(element value, std::string_view key) {
    // The copy lets the result outlive the parsed document that the view points into.
    if (auto text = json_str_at(value, key)) return std::string(*text);
    return std::nullopt;
}

// Nothing when either step is missing, so callers need a single check for both levels.
std::optional<element> nested(element value, std::string_view outer, std::string_view inner) {
    auto o = json_member(value, outer);
    if (!o) return std::nullopt;
    return json_member(*o, inner);
}

// Builds the event without filing it. A boundary passes no summary, and compaction_summary may
// fill that in when a later record supplies it.
TraceEvent compaction(uint64_t line, std::optional<TraceSummary> summary) {
    TraceEvent event;
    event.kind = TraceEvent::Kind::Compaction;
    event.line = line;
    event.summary = std::move(summary);
    return event;
}

// Counts nothing but a JSON true: a missing member, the number 1 or the string "true" all give
// false.
bool is_true(element value, std::string_view key) {
    auto m = json_member(value, key);
    return m && m->is_bool() && bool(*m);
}

// Feeds the value into `hash` in a canonical form: a tag per type, lengths,
// raw string bytes, object members in ascending key order (a repeated key by
// its last value). Two values give the same bytes exactly when their compact
// JSON texts with sorted keys are equal; unlike those texts, nothing is
// escaped or copied, so a record holding megabytes of tool output costs one
// pass of the hash over them.
void hash_value(Sha256& hash, element v) {
    using simdjson::dom::element_type;
    // Feeds nine bytes: the type letter, then a length, count or value in the machine's own byte
    // order. The fixed width and the lengths keep neighbours apart: ["ab","c"] feeds lengths 2 and
    // 1, ["a","bc"] lengths 1 and 2, so they differ although their letters run together alike.
    auto tag = [&](char t, uint64_t n) {
        char head[9];
        head[0] = t;
        std::memcpy(head + 1, &n, sizeof n);
        hash.update(head, sizeof head);
    };
    switch (v.type()) {
        case element_type::OBJECT: {
            std::vector<std::pair<std::string_view, element>> members;
            for (auto field : simdjson::dom::object(v)) members.emplace_back(field.key, field.value);
            // Makes member order irrelevant: {"b":1,"a":2} and {"a":2,"b":1} feed the same bytes.
            // The count is read after this call, so that it matches the members really hashed.
            sort_json_members(members);
            tag('o', members.size());
            for (const auto& [key, value] : members) {
                tag('k', key.size());
                hash.update(key);
                hash_value(hash, value);
            }
            break;
        }
        case element_type::ARRAY: {
            simdjson::dom::array items(v);
            // Items go in as they stand, without sorting, because a different order makes a
            // different array.
            tag('a', items.size());
            for (element item : items) hash_value(hash, item);
            break;
        }
        case element_type::STRING: {
            std::string_view text(v);
            tag('s', text.size());
            hash.update(text);
            break;
        }
        case element_type::INT64: {
            // Non-negative values share the tag 'u' with the UINT64 case, so a number hashes alike
            // whichever type the parser gave it. The tag also separates -1 from
            // 18446744073709551615, whose eight bytes are identical after the cast.
            const int64_t n = v.get_int64().value_unsafe();
            tag(n < 0 ? 'i' : 'u', static_cast<uint64_t>(n));
            break;
        }
        case element_type::UINT64: tag('u', v.get_uint64().value_unsafe()); break;
        case element_type::DOUBLE: {
            const double d = v.get_double().value_unsafe();
            // The bit pattern is hashed, not the numeric value, so 1.0 (tag 'd') differs from 1
            // (tag 'u'), and 0.0 differs from -0.0.
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            tag('d', bits);
            break;
        }
        // The letter alone carries the value; the number is zero just to keep the nine-byte form.
        case element_type::BOOL: tag(bool(v.get_bool().value_unsafe()) ? 't' : 'f', 0); break;
        case element_type::NULL_VALUE: tag('n', 0); break;
    }
}

// Tells a repeated record from a different one under the same identifier; an
// absent value hashes as null.
Sha256Digest record_digest(std::optional<element> value) {
    Sha256 hash;
    // The fallback bytes equal what the null case of hash_value feeds: the letter and eight zero
    // bytes. The explicit length 9 is needed because a plain C string would end at the first zero.
    if (value) hash_value(hash, *value);
    else hash.update("n\0\0\0\0\0\0\0\0", 9);
    return hash.finish();
}

// Where a record with an identifier already filed stands: true when it is new
// and is to be filed; false when it repeats the filed one or differs from it,
// the filed entry then being marked by `conflict`.
template <typename Map, typename Conflict>
bool first_of_identifier(Map& map, const std::string& id, const Sha256Digest& digest, Conflict&& conflict) {
    auto it = map.find(id);
    if (it == map.end()) return true;
    // The filed digest stays that of the first record. For records A, B, A under one identifier, B
    // marks the entry as conflicting and the second A does not clear the mark.
    if (it->second.digest != digest) conflict(it->second);
    return false;
}

// What one record gives on its own, before it is filed: the sections it adds
// (their line set when taken), its digest and identifiers.
struct ClaudeRecord final : PreparedRecord {
    enum class Kind : uint8_t { Other, Boundary, Context, Response, Request, Blob, Shape };
    // Stays Other for unhandled types, for records without their key and for responses without any
    // identifier; take() then adds whatever sections there are and files nothing.
    Kind kind = Kind::Other;
    std::string sessionId;
    // A boundary's or context record's uuid, a request's id, a blob's or
    // shape's hash.
    std::optional<std::string> key;
    // Used by context records and compaction summaries; a response keeps its parent in its chunk
    // instead.
    std::optional<std::string> parentUuid;
    bool summarizes = false;  // a compaction summary, with its text if any
    std::optional<std::string> summary;
    Sha256Digest digest{};
    LlmTrace sections;              // only its sections, lines not set yet
    ClaudeResponseChunk chunk;      // of a response, its evidence not set yet
    ClaudeRequestRecord request;    // of a request, its line not set yet
};

void add(LlmTrace& out, TraceScope scope, TraceKind kind, std::string_view label, std::string text) {
    add_evidence(out, 0, scope, kind, std::string(label), std::move(text));
}

// Takes string content, or the "text" of the first array item, and ignores later items. Blank text
// gives nothing, and the compaction event is then made without a summary.
std::optional<std::string> summary_text(element rec) {
    auto content = nested(rec, "message", "content");
    if (!content) return std::nullopt;
    std::optional<std::string_view> text;
    if (content->is_string()) {
        text = std::string_view(*content);
    } else if (content->is_array()) {
        simdjson::dom::array parts(*content);
        // The size check has to come first, because value_unsafe does not test whether the item
        // exists.
        if (parts.size() > 0) text = json_string_member(parts.at(0).value_unsafe(), "text");
    }
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return truncate_preview_text(trimmed);
}

// Without an attachment type no section is made, but the record is still filed with an empty list,
// so the parent walk can pass through it to earlier records.
void attachment_sections(LlmTrace& out, element rec) {
    auto attachment = json_member(rec, "attachment");
    auto type = attachment ? json_string_member(*attachment, "type") : std::nullopt;
    if (!type) return;
    const auto rendered = json_member(rec, "rendered");
    struct Known {
        std::string_view types[2];
        TraceKind kind;
        std::string_view label;
    };
    static constexpr Known kKnown[] = {
        {{"rag_result", "retrieval_result"}, TraceKind::Rag, "检索材料"},
        {{"agent_memory", "relevant_memories"}, TraceKind::Memory, "记忆材料"},
        {{"skill_listing", ""}, TraceKind::SkillCatalog, "技能清单"},
        {{"invoked_skills", ""}, TraceKind::Skill, "已调用技能记录"},
    };
    for (const Known& k : kKnown) {
        if (*type != k.types[0] && *type != k.types[1]) continue;
        // The rendered form is preferred; the raw attachment stands in for it when there is none.
        add(out, TraceScope::Turn, k.kind, k.label, evidence_text(out, rendered.value_or(*attachment)));
        return;
    }
    // Types outside the table are shown just when they carry a rendered form; otherwise they give
    // no section.
    if (rendered) add(out, TraceScope::Turn, TraceKind::Environment, "会话附件", evidence_text(out, *rendered));
}

void user_sections(LlmTrace& out, element rec) {
    // Tested before the meta flag, so a record that is both gets the summary label. A record that
    // is neither is an ordinary message and is rendered block by block.
    const bool summary = is_true(rec, "isCompactSummary");
    auto message = json_member(rec, "message");
    if (!summary && !is_true(rec, "isMeta")) {
        if (message) render_trace_message(out, 0, TraceScope::Turn, *message);
        return;
    }
    auto content = message ? json_member(*message, "content") : std::nullopt;
    // A flagged record without content still gives one section, with the text "null", so that its
    // place in the turn is visible.
    std::string text = content ? evidence_text(out, *content) : std::string("null");
    if (summary) {
        add(out, TraceScope::Turn, TraceKind::Environment, "压缩摘要", std::move(text));
        return;
    }
    // Only picks the label. The section's text is made from the whole content, even when the
    // prefix is found in the first item alone.
    std::optional<std::string_view> leading;
    if (content && content->is_string()) {
        leading = std::string_view(*content);
    } else if (content && content->is_array()) {
        simdjson::dom::array parts(*content);
        if (parts.size() > 0) leading = json_string_member(parts.at(0).value_unsafe(), "text");
    }
    const bool skill = leading && leading->starts_with(kSkillBasePrefix);
    add(out, TraceScope::Turn, skill ? TraceKind::Skill : TraceKind::Environment, skill ? "技能注入记录" : "系统注入记录",
        std::move(text));
}

// Makes the record one of `kind` filed under its string member `key`, told
// apart from another under that key by the digest of `value`; false when
// the record has no such key.
bool filed_under(ClaudeRecord& r, element rec, ClaudeRecord::Kind kind, std::string_view key, std::optional<element> value) {
    r.key = opt_text(rec, key);
    if (!r.key) return false;
    // The kind changes only once a key is found. Callers stop on false before making sections, so
    // a record without its key leaves no trace in take().
    r.kind = kind;
    // What is compared depends on the caller: context and request records are hashed whole, blobs
    // and shapes by their inner value, so two blobs with the same message count as repeats even if
    // their other fields differ.
    r.digest = record_digest(value);
    return true;
}

void prepare_context(ClaudeRecord& r, element rec, bool user) {
    if (!filed_under(r, rec, ClaudeRecord::Kind::Context, "uuid", rec)) return;
    r.parentUuid = opt_text(rec, "parentUuid");
    if (user) user_sections(r.sections, rec);
    else attachment_sections(r.sections, rec);
}

void prepare_response(ClaudeRecord& r, element rec) {
    auto message = json_member(rec, "message");
    auto model = message ? opt_text(*message, "model") : std::nullopt;
    // Synthetic messages and API error messages are left out entirely: the kind stays Other and no
    // section is made.
    if ((message && json_string_member(*message, "model") == std::optional<std::string_view>("<synthetic>")) ||
        is_true(rec, "isApiErrorMessage"))
        return;
    ClaudeResponseChunk& chunk = r.chunk;
    chunk.requestRef = opt_text(rec, "requestRef");
    chunk.requestId = opt_text(rec, "requestId");
    chunk.messageId = message ? opt_text(*message, "id") : std::nullopt;
    // Any one of the three identifiers is enough to place the chunk. The join relies on this when
    // it falls back to the message id without checking it.
    if (!chunk.requestRef && !chunk.requestId && !chunk.messageId) {
        // Its sections alone, in the session's scope.
        if (message) render_trace_message(r.sections, 0, TraceScope::Session, *message);
        return;
    }
    // Set after the early returns above, so a record of this kind has at least one identifier.
    r.kind = ClaudeRecord::Kind::Response;
    chunk.uuid = opt_text(rec, "uuid");
    chunk.parentUuid = opt_text(rec, "parentUuid");
    chunk.model = std::move(model);
    if (message) {
        render_trace_message(r.sections, 0, TraceScope::Response, *message);
        if (auto content = json_member(*message, "content")) chunk.response = response_from_content(*content);
    }
}

void prepare_request(ClaudeRecord& r, element rec) {
    // The digest covers the whole record, so any differing field under one id makes the request
    // conflicting.
    if (!filed_under(r, rec, ClaudeRecord::Kind::Request, "id", rec)) return;
    ClaudeRequestRecord& entry = r.request;
    entry.digest = r.digest;
    if (auto params = json_member(rec, "params")) entry.model = opt_text(*params, "model");
    entry.shapeHash = opt_text(rec, "shapeHash");
    entry.base = opt_text(rec, "base");
    // A negative, fractional or textual value leaves keep unset, and input_list then reports a gap
    // instead of treating it as zero.
    if (auto keep = json_member(rec, "keep")) {
        if (keep->is_uint64()) entry.keep = uint64_t(*keep);
    }
    if (auto tail = json_member(rec, "tail"); tail && tail->is_array()) {
        std::vector<std::string> hashes;
        // One item that is not a string discards the whole list. A shortened tail would shift the
        // message counts that input_list works out from keep plus the tail's length. An empty
        // array is kept as a valid, empty tail.
        bool strings = true;
        for (element h : simdjson::dom::array(*tail)) {
            if (!h.is_string()) {
                strings = false;
                break;
            }
            hashes.emplace_back(std::string_view(h));
        }
        if (strings) entry.tail = std::move(hashes);
    }
}

void prepare_blob(ClaudeRecord& r, element rec) {
    auto message = json_member(rec, "message");
    // A blob without a message is filed all the same, with no sections; request_call counts it
    // among the missing messages.
    if (!filed_under(r, rec, ClaudeRecord::Kind::Blob, "hash", message)) return;
    if (message) render_trace_message(r.sections, 0, TraceScope::Request, *message);
}

void prepare_shape(ClaudeRecord& r, element rec) {
    auto shape = json_member(rec, "shape");
    if (!filed_under(r, rec, ClaudeRecord::Kind::Shape, "shapeHash", shape)) return;
    LlmTrace& out = r.sections;
    // Values that are not strings are passed over, so a system member without any text adds no
    // section and the call later reports the missing prompt.
    auto add_system = [&](element item) {
        if (item.is_string()) add(out, TraceScope::Request, TraceKind::Instruction, "系统提示", evidence_text(out, item));
    };
    if (auto system = shape ? json_member(*shape, "system") : std::nullopt) {
        if (system->is_string()) {
            add_system(*system);
        } else if (system->is_array()) {
            // An item may be a block with a "text" member or a bare string; the fallback to the
            // item itself covers the second form.
            for (element item : simdjson::dom::array(*system)) add_system(json_member(item, "text").value_or(item));
        }
    }
    if (auto tools = shape ? json_member(*shape, "tools") : std::nullopt; tools && tools->is_array()) {
        simdjson::dom::array list(*tools);
        // An explicitly empty list still makes one section. Without it request_call would find no
        // Tools section and report the tools as unrecorded.
        if (list.size() == 0) add(out, TraceScope::Request, TraceKind::Tools, "候选工具", "[]");
        for (element tool : list) {
            std::string_view label = json_string_member(tool, "name").value_or("未记录名称");
            add(out, TraceScope::Request, TraceKind::Tools, label, evidence_text(out, tool));
        }
    }
}

// Reads nothing but its arguments, which is what lets several records be prepared at once.
ClaudeRecord prepare_record(element rec, bool full) {
    ClaudeRecord r;
    r.sections.full = full;
    // Records without a session id are not dropped; they share one index.
    r.sessionId = opt_text(rec, "sessionId").value_or("");
    const std::string_view type = json_string_member(rec, "type").value_or("");
    // A boundary carries no sections. Without a uuid it still becomes an event, but no summary can
    // be matched to it.
    if (type == "system" && json_string_member(rec, "subtype") == std::optional<std::string_view>("compact_boundary")) {
        r.kind = ClaudeRecord::Kind::Boundary;
        r.key = opt_text(rec, "uuid");
        return r;
    }
    // Such a record does two jobs: it completes a compaction event here and is also prepared as a
    // context record below.
    if (type == "user" && is_true(rec, "isCompactSummary")) {
        r.summarizes = true;
        r.summary = summary_text(rec);
        r.parentUuid = opt_text(rec, "parentUuid");
    }
    if (type == "user" || type == "attachment") prepare_context(r, rec, type == "user");
    else if (type == "assistant") prepare_response(r, rec);
    else if (type == "api-request") prepare_request(r, rec);
    else if (type == "api-request-blob") prepare_blob(r, rec);
    else if (type == "api-request-shape") prepare_shape(r, rec);
    return r;
}

}  // namespace

// Owns the trace and the indexes that point into it by position; the two have to be kept and
// copied together.
class ClaudeIndexer::Impl {
public:
    explicit Impl(bool full) { trace_.full = full; }
    // The copy finds its sessions by id again.
    Impl(const Impl& o) : trace_(o.trace_), sessions_(o.sessions_), boundaries_(o.boundaries_) {}
    Impl& operator=(const Impl&) = delete;

    void take(uint64_t line, ClaudeRecord&& r) {
        using Kind = ClaudeRecord::Kind;
        ClaudeSessionIndex& session = session_for(r.sessionId);
        if (r.kind == Kind::Boundary) {
            trace_.events.push_back(compaction(line, std::nullopt));
            // A repeated boundary uuid points to the newest event, so a summary that follows goes
            // to that one.
            if (r.key) boundaries_[{r.sessionId, *r.key}] = trace_.events.size() - 1;
            return;
        }
        // Has to run before the switch, which moves the parent uuid out of the record when filing
        // it as context.
        if (r.summarizes) compaction_summary(line, r);
        switch (r.kind) {
            case Kind::Context:
                // A conflict clears both the sections and the parent, so walk_parents stops there
                // with a gap. Repeats and conflicting records add no sections of their own.
                if (first_of_identifier(session.contexts, *r.key, r.digest, [](ClaudeContextRecord& c) {
                        c.evidence.reset();
                        c.parentUuid.reset();
                    })) {
                    ClaudeContextRecord entry{r.digest, add_sections(line, r), std::move(r.parentUuid), line};
                    session.contexts.emplace(std::move(*r.key), std::move(entry));
                }
                break;
            case Kind::Response:
                // Responses are not checked for repeats, because chunks of one streamed message
                // share their identifiers; they are kept in the order taken.
                r.chunk.line = line;
                r.chunk.evidence = add_sections(line, r);
                session.responses.push_back(std::move(r.chunk));
                break;
            case Kind::Request:
                // A conflicting request stays filed with its flag set, so it still yields a call
                // that states the conflict.
                if (first_of_identifier(session.requests, *r.key, r.digest,
                                        [](ClaudeRequestRecord& q) { q.conflicting = true; })) {
                    r.request.line = line;
                    session.requests.emplace(std::move(*r.key), std::move(r.request));
                }
                break;
            case Kind::Blob: file_section(session.blobs, line, r); break;
            case Kind::Shape: file_section(session.shapes, line, r); break;
            case Kind::Other: add_sections(line, r); break;  // an unfiled response's sections
            case Kind::Boundary: break;
        }
    }

    LlmTrace trace_;
    ClaudeSessionIndexes sessions_;

private:
    // Consecutive records of one session skip the map lookup through last_.
    ClaudeSessionIndex& session_for(const std::string& id) {
        if (last_ && last_->sessionId == id) return *last_;
        auto [it, added] = sessions_.try_emplace(id);
        if (added) it->second.sessionId = id;
        last_ = &it->second;
        return *last_;
    }

    // The record's sections into the trace, in order, with its line.
    std::vector<uint64_t> add_sections(uint64_t line, ClaudeRecord& r) {
        std::vector<uint64_t> at;
        for (TraceEvidence& e : r.sections.evidence) {
            e.line = line;
            // The position is read before the append: with 10 sections in the trace, two new ones
            // get 10 and 11. Sections are only appended here, so filed positions stay right.
            at.push_back(trace_.evidence.size());
            trace_.evidence.push_back(std::move(e));
        }
        return at;
    }

    void file_section(std::unordered_map<std::string, ClaudeSectionRecord>& map, uint64_t line, ClaudeRecord& r) {
        // On a conflict the entry remains without sections, which the join treats like an
        // identifier it cannot find.
        if (!first_of_identifier(map, *r.key, r.digest, [](ClaudeSectionRecord& s) { s.evidence.reset(); })) return;
        ClaudeSectionRecord entry{r.digest, add_sections(line, r), line};
        map.emplace(std::move(*r.key), std::move(entry));
    }

    void compaction_summary(uint64_t line, ClaudeRecord& r) {
        std::optional<TraceSummary> summary;
        if (r.summary) summary = TraceSummary{line, std::move(*r.summary)};
        if (r.parentUuid) {
            // The session id is part of the key, so an equal uuid in another session does not
            // match.
            if (auto it = boundaries_.find({r.sessionId, *r.parentUuid}); it != boundaries_.end()) {
                TraceEvent& event = trace_.events[it->second];
                // The first summary to reach a boundary wins; a later one is dropped.
                if (!event.summary) event.summary = std::move(summary);
                return;
            }
        }
        // Reached when the summary has no parent or its parent is not a known boundary: the
        // compaction then gets an event of its own.
        trace_.events.push_back(compaction(line, std::move(summary)));
    }

    // Points into sessions_, whose elements stay in place when the map grows. A copy starts with
    // null, as the old pointer would lead into the original's map.
    ClaudeSessionIndex* last_ = nullptr;
    // (session id, uuid of a compaction boundary) → its event.
    std::map<std::pair<std::string, std::string>, std::size_t> boundaries_;
};

ClaudeIndexer::ClaudeIndexer(bool full) : impl_(std::make_unique<Impl>(full)) {}
// Copies the whole state, so records taken by one indexer do not show in the other.
ClaudeIndexer::ClaudeIndexer(const ClaudeIndexer& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
// Defaulted here, where Impl is a complete type. The indexer moved from has no state left and must
// not be used again.
ClaudeIndexer::ClaudeIndexer(ClaudeIndexer&&) noexcept = default;
ClaudeIndexer::~ClaudeIndexer() = default;

void ClaudeIndexer::record(uint64_t line, simdjson::dom::element rec) { impl_->take(line, prepare_record(rec, impl_->trace_.full)); }
std::unique_ptr<PreparedRecord> ClaudeIndexer::prepare(simdjson::dom::element rec, bool full) {
    return std::make_unique<ClaudeRecord>(prepare_record(rec, full));
}
void ClaudeIndexer::take(uint64_t line, std::unique_ptr<PreparedRecord> rec) {
    // The cast is unchecked: the record must come from prepare(), and its contents are moved out.
    impl_->take(line, std::move(static_cast<ClaudeRecord&>(*rec)));
}
// Whoever moves the trace out must keep its section order, since the indexes refer to sections by
// position.
LlmTrace& ClaudeIndexer::trace() { return impl_->trace_; }
const LlmTrace& ClaudeIndexer::trace() const { return impl_->trace_; }
const ClaudeSessionIndexes& ClaudeIndexer::sessions() const { return impl_->sessions_; }

}  // namespace tallow
