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

constexpr std::string_view kSkillBasePrefix = "Base directory for this skill:";

// A member that is a string of at least one byte.
std::optional<std::string> opt_text(element value, std::string_view key) {
    if (auto text = json_str_at(value, key)) return std::string(*text);
    return std::nullopt;
}

std::optional<element> nested(element value, std::string_view outer, std::string_view inner) {
    auto o = json_member(value, outer);
    if (!o) return std::nullopt;
    return json_member(*o, inner);
}

TraceEvent compaction(uint64_t line, std::optional<TraceSummary> summary) {
    TraceEvent event;
    event.kind = TraceEvent::Kind::Compaction;
    event.line = line;
    event.summary = std::move(summary);
    return event;
}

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
            const int64_t n = v.get_int64().value_unsafe();
            tag(n < 0 ? 'i' : 'u', static_cast<uint64_t>(n));
            break;
        }
        case element_type::UINT64: tag('u', v.get_uint64().value_unsafe()); break;
        case element_type::DOUBLE: {
            const double d = v.get_double().value_unsafe();
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            tag('d', bits);
            break;
        }
        case element_type::BOOL: tag(bool(v.get_bool().value_unsafe()) ? 't' : 'f', 0); break;
        case element_type::NULL_VALUE: tag('n', 0); break;
    }
}

// Tells a repeated record from a different one under the same identifier; an
// absent value hashes as null.
Sha256Digest record_digest(std::optional<element> value) {
    Sha256 hash;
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
    if (it->second.digest != digest) conflict(it->second);
    return false;
}

}  // namespace

class ClaudeIndexer::Impl {
public:
    explicit Impl(bool full) { trace_.full = full; }
    // The copy finds its sessions by id again.
    Impl(const Impl& o) : trace_(o.trace_), sessions_(o.sessions_), boundaries_(o.boundaries_) {}
    Impl& operator=(const Impl&) = delete;

    void record(uint64_t line, element rec) {
        const std::string sessionId = opt_text(rec, "sessionId").value_or("");
        ClaudeSessionIndex& session = session_for(sessionId);
        const std::string_view type = json_string_member(rec, "type").value_or("");
        if (type == "system" && json_string_member(rec, "subtype") == std::optional<std::string_view>("compact_boundary")) {
            trace_.events.push_back(compaction(line, std::nullopt));
            if (auto uuid = opt_text(rec, "uuid")) boundaries_[{sessionId, *uuid}] = trace_.events.size() - 1;
            return;
        }
        if (type == "user" && is_true(rec, "isCompactSummary")) compaction_summary(line, rec, sessionId);
        if (type == "user" || type == "attachment") context(session, line, rec, type == "user");
        else if (type == "assistant") response(session, line, rec);
        else if (type == "api-request") request(session, line, rec);
        else if (type == "api-request-blob") blob(session, line, rec);
        else if (type == "api-request-shape") shape(session, line, rec);
    }

    LlmTrace trace_;
    ClaudeSessionIndexes sessions_;

private:
    ClaudeSessionIndex& session_for(const std::string& id) {
        if (last_ && last_->sessionId == id) return *last_;
        auto [it, added] = sessions_.try_emplace(id);
        if (added) it->second.sessionId = id;
        last_ = &it->second;
        return *last_;
    }

    void compaction_summary(uint64_t line, element rec, const std::string& sessionId) {
        std::optional<TraceSummary> summary;
        if (auto content = nested(rec, "message", "content")) {
            std::optional<std::string_view> text;
            if (content->is_string()) {
                text = std::string_view(*content);
            } else if (content->is_array()) {
                simdjson::dom::array parts(*content);
                if (parts.size() > 0) text = json_string_member(parts.at(0).value_unsafe(), "text");
            }
            if (text) {
                std::string_view trimmed = trim_white_space(*text);
                if (!trimmed.empty()) summary = TraceSummary{line, truncate_preview_text(trimmed)};
            }
        }
        if (auto parent = opt_text(rec, "parentUuid")) {
            if (auto it = boundaries_.find({sessionId, *parent}); it != boundaries_.end()) {
                TraceEvent& event = trace_.events[it->second];
                if (!event.summary) event.summary = std::move(summary);
                return;
            }
        }
        trace_.events.push_back(compaction(line, std::move(summary)));
    }

    uint64_t add(uint64_t line, TraceScope scope, TraceKind kind, std::string_view label, std::string text) {
        return add_evidence(trace_, line, scope, kind, std::string(label), std::move(text));
    }

    void context(ClaudeSessionIndex& session, uint64_t line, element rec, bool user) {
        auto uuid = opt_text(rec, "uuid");
        if (!uuid) return;
        const Sha256Digest digest = record_digest(rec);
        if (!first_of_identifier(session.contexts, *uuid, digest, [](ClaudeContextRecord& r) {
                r.evidence.reset();
                r.parentUuid.reset();
            }))
            return;
        ClaudeContextRecord entry{digest, std::vector<uint64_t>{}, opt_text(rec, "parentUuid"), line};
        std::vector<uint64_t>& ev = *entry.evidence;
        if (user) {
            user_sections(line, rec, ev);
        } else {
            attachment_sections(line, rec, ev);
        }
        session.contexts.emplace(std::move(*uuid), std::move(entry));
    }

    void attachment_sections(uint64_t line, element rec, std::vector<uint64_t>& ev) {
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
            ev.push_back(add(line, TraceScope::Turn, k.kind, k.label, evidence_text(trace_, rendered.value_or(*attachment))));
            return;
        }
        if (rendered)
            ev.push_back(add(line, TraceScope::Turn, TraceKind::Environment, "会话附件", evidence_text(trace_, *rendered)));
    }

    void user_sections(uint64_t line, element rec, std::vector<uint64_t>& ev) {
        const bool summary = is_true(rec, "isCompactSummary");
        auto message = json_member(rec, "message");
        if (!summary && !is_true(rec, "isMeta")) {
            if (message) ev = render_trace_message(trace_, line, TraceScope::Turn, *message);
            return;
        }
        auto content = message ? json_member(*message, "content") : std::nullopt;
        std::string text = content ? evidence_text(trace_, *content) : std::string("null");
        if (summary) {
            ev.push_back(add(line, TraceScope::Turn, TraceKind::Environment, "压缩摘要", std::move(text)));
            return;
        }
        std::optional<std::string_view> leading;
        if (content && content->is_string()) {
            leading = std::string_view(*content);
        } else if (content && content->is_array()) {
            simdjson::dom::array parts(*content);
            if (parts.size() > 0) leading = json_string_member(parts.at(0).value_unsafe(), "text");
        }
        const bool skill = leading && leading->starts_with(kSkillBasePrefix);
        ev.push_back(add(line, TraceScope::Turn, skill ? TraceKind::Skill : TraceKind::Environment,
                         skill ? "技能注入记录" : "系统注入记录", std::move(text)));
    }

    void response(ClaudeSessionIndex& session, uint64_t line, element rec) {
        auto message = json_member(rec, "message");
        auto model = message ? opt_text(*message, "model") : std::nullopt;
        if ((message && json_string_member(*message, "model") == std::optional<std::string_view>("<synthetic>")) ||
            is_true(rec, "isApiErrorMessage"))
            return;
        ClaudeResponseChunk chunk;
        chunk.requestRef = opt_text(rec, "requestRef");
        chunk.requestId = opt_text(rec, "requestId");
        chunk.messageId = message ? opt_text(*message, "id") : std::nullopt;
        if (!chunk.requestRef && !chunk.requestId && !chunk.messageId) {
            if (message) render_trace_message(trace_, line, TraceScope::Session, *message);
            return;
        }
        chunk.uuid = opt_text(rec, "uuid");
        chunk.parentUuid = opt_text(rec, "parentUuid");
        chunk.model = std::move(model);
        chunk.line = line;
        if (message) {
            chunk.evidence = render_trace_message(trace_, line, TraceScope::Response, *message);
            if (auto content = json_member(*message, "content")) chunk.response = response_from_content(*content);
        }
        session.responses.push_back(std::move(chunk));
    }

    void request(ClaudeSessionIndex& session, uint64_t line, element rec) {
        auto id = opt_text(rec, "id");
        if (!id) return;
        const Sha256Digest digest = record_digest(rec);
        if (!first_of_identifier(session.requests, *id, digest, [](ClaudeRequestRecord& r) { r.conflicting = true; }))
            return;
        ClaudeRequestRecord entry;
        entry.digest = digest;
        entry.line = line;
        if (auto params = json_member(rec, "params")) entry.model = opt_text(*params, "model");
        entry.shapeHash = opt_text(rec, "shapeHash");
        entry.base = opt_text(rec, "base");
        if (auto keep = json_member(rec, "keep")) {
            if (keep->is_uint64()) entry.keep = uint64_t(*keep);
        }
        if (auto tail = json_member(rec, "tail"); tail && tail->is_array()) {
            std::vector<std::string> hashes;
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
        session.requests.emplace(std::move(*id), std::move(entry));
    }

    void blob(ClaudeSessionIndex& session, uint64_t line, element rec) {
        auto hash = opt_text(rec, "hash");
        if (!hash) return;
        auto message = json_member(rec, "message");
        const Sha256Digest digest = record_digest(message);
        if (!first_of_identifier(session.blobs, *hash, digest, [](ClaudeSectionRecord& r) { r.evidence.reset(); }))
            return;
        std::vector<uint64_t> ev;
        if (message) ev = render_trace_message(trace_, line, TraceScope::Request, *message);
        session.blobs.emplace(std::move(*hash), ClaudeSectionRecord{digest, std::move(ev), line});
    }

    void shape(ClaudeSessionIndex& session, uint64_t line, element rec) {
        auto hash = opt_text(rec, "shapeHash");
        if (!hash) return;
        auto shape = json_member(rec, "shape");
        const Sha256Digest digest = record_digest(shape);
        if (!first_of_identifier(session.shapes, *hash, digest, [](ClaudeSectionRecord& r) { r.evidence.reset(); }))
            return;
        std::vector<uint64_t> ev;
        auto add_system = [&](element item) {
            if (item.is_string())
                ev.push_back(add(line, TraceScope::Request, TraceKind::Instruction, "系统提示", evidence_text(trace_, item)));
        };
        if (auto system = shape ? json_member(*shape, "system") : std::nullopt) {
            if (system->is_string()) {
                add_system(*system);
            } else if (system->is_array()) {
                for (element item : simdjson::dom::array(*system)) add_system(json_member(item, "text").value_or(item));
            }
        }
        if (auto tools = shape ? json_member(*shape, "tools") : std::nullopt; tools && tools->is_array()) {
            simdjson::dom::array list(*tools);
            if (list.size() == 0) ev.push_back(add(line, TraceScope::Request, TraceKind::Tools, "候选工具", "[]"));
            for (element tool : list) {
                std::string_view label = json_string_member(tool, "name").value_or("未记录名称");
                ev.push_back(add(line, TraceScope::Request, TraceKind::Tools, label, evidence_text(trace_, tool)));
            }
        }
        session.shapes.emplace(std::move(*hash), ClaudeSectionRecord{digest, std::move(ev), line});
    }

    ClaudeSessionIndex* last_ = nullptr;
    // (session id, uuid of a compaction boundary) → its event.
    std::map<std::pair<std::string, std::string>, std::size_t> boundaries_;
};

ClaudeIndexer::ClaudeIndexer(bool full) : impl_(std::make_unique<Impl>(full)) {}
ClaudeIndexer::ClaudeIndexer(const ClaudeIndexer& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
ClaudeIndexer::ClaudeIndexer(ClaudeIndexer&&) noexcept = default;
ClaudeIndexer::~ClaudeIndexer() = default;

void ClaudeIndexer::record(uint64_t line, simdjson::dom::element rec) { impl_->record(line, rec); }
LlmTrace& ClaudeIndexer::trace() { return impl_->trace_; }
const LlmTrace& ClaudeIndexer::trace() const { return impl_->trace_; }
const ClaudeSessionIndexes& ClaudeIndexer::sessions() const { return impl_->sessions_; }

}  // namespace tallow
