/*
 * Learns from a rollout which thread it belongs to and where its messages carried skill, memory or
 * retrieval text, then finds the same text again in a request body. The first step folds the
 * records into a ThreadLineage whose provenance map is keyed by message id. The second step takes
 * that map and one call, and labels an input part when message id, position and exact text all
 * match. A message without an id takes part in neither step.
 */
#include "llm_trace/codex_lineage.hpp"

#include <algorithm>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/json_paths.hpp"
#include "llm_trace/previews.hpp"
#include "util/json_member.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// The type is tested before the conversion because simdjson's cast to string_view throws on any
// other type.
bool is_string(std::optional<element> v, std::string_view text) {
    return v && v->is_string() && std::string_view(*v) == text;
}

void read_message_provenance(ThreadLineage& lineage, element payload) {
    if (!is_string(json_member(payload, "type"), "message")) return;
    auto id = json_str_at(payload, "id");
    if (!id) return;
    auto content = json_member(payload, "content");
    auto kinds = json_path(payload, {"internal_chat_message_metadata_passthrough", "content_item_kinds"});
    auto metadata = json_path(payload, {"internal_chat_message_metadata_passthrough", "content_item_metadata"});
    if (!content || !kinds || !metadata || !content->is_array() || !kinds->is_array() || !metadata->is_array())
        return;
    simdjson::dom::array c(*content), k(*kinds), m(*metadata);
    // The three arrays run in parallel, so pairing stops at the shortest: 3 content items with 2
    // kinds and 3 metadata entries give positions 0 and 1. This bound is also what lets at(i)
    // below be used without an error check.
    const std::size_t n = std::min({c.size(), k.size(), m.size()});
    std::vector<ProvenanceEntry> entries;
    for (std::size_t i = 0; i < n; ++i)
        if (auto entry = provenance_entry(i, c.at(i).value_unsafe(), k.at(i).value_unsafe(), m.at(i).value_unsafe()))
            entries.push_back(std::move(*entry));
    if (entries.empty()) return;
    // A message recorded twice with provenance: neither record is trusted.
    auto [it, added] = lineage.provenance.try_emplace(std::string(*id), std::move(entries));
    // The emptied entry stays in the map, so a third record with the same id meets it again and
    // cannot bring provenance back.
    if (!added) it->second.clear();
}

}  // namespace

std::optional<ProvenanceEntry> provenance_entry(uint64_t index, element item, element kind, element metadata) {
    auto type = json_path(metadata, {"provenance"});
    auto t = type ? json_str_at(*type, "type") : std::nullopt;
    if (!t) return std::nullopt;
    TraceKind result;
    if (*t == "retrieval") {
        result = TraceKind::Rag;
    } else if (*t == "memories" || *t == "memory") {
        result = TraceKind::Memory;
    } else if (*t == "skills" && kind.is_string() && std::string_view(kind) == "skills.selected_skill_instructions") {
        result = TraceKind::Skill;
    } else {
        return std::nullopt;
    }
    auto text = json_str_at(item, "text");
    if (!text) return std::nullopt;
    // The index is the position in the content array, not in the list of entries, so skipped items
    // before this one cause no shift.
    return ProvenanceEntry{std::string(*text), result, index};
}

std::optional<ThreadLineage> codex_thread_lineage(SessionReader& reader) {
    ThreadLineage lineage;
    bool stop = false;
    (void)for_each_trace_record(reader, [&](uint64_t, element record) {
        if (stop) return;
        auto type = json_string_member(record, "type");
        auto payload = json_member(record, "payload");
        if (!type || !payload) return;
        if (*type == "session_meta") {
            // The first session_meta that names a thread wins; a later one changes neither the
            // thread nor its parent.
            if (!lineage.threadId.empty()) return;
            auto id = json_str_at(*payload, "id");
            if (!id) id = json_str_at(*payload, "session_id");
            if (!id) {
                // The callback returns nothing and cannot end the reading itself, so the flag
                // makes it ignore the remaining records and the result is none.
                stop = true;
                return;
            }
            lineage.threadId = std::string(*id);
            auto parent = json_path(*payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
            if (parent && parent->is_string()) lineage.parentThreadId = std::string(std::string_view(*parent));
        } else if (*type == "response_item") {
            read_message_provenance(lineage, *payload);
        }
    });
    if (stop || lineage.threadId.empty()) return std::nullopt;
    return lineage;
}

void add_provenance_evidence(LlmTrace& trace, LlmCall& call, element body, const ProvenanceMap& provenance) {
    if (provenance.empty()) return;
    auto input = json_member(body, "input");
    if (!input || !input->is_array()) return;
    for (element item : simdjson::dom::array(*input)) {
        auto id = json_str_at(item, "id");
        if (!id) continue;
        auto entries = provenance.find(std::string(*id));
        if (entries == provenance.end()) continue;
        auto content = json_member(item, "content");
        if (!content || !content->is_array()) continue;
        simdjson::dom::array parts(*content);
        for (const ProvenanceEntry& entry : entries->second) {
            // The position comes from the rollout, so it is checked against this request's own
            // parts before it is used.
            if (entry.index >= parts.size()) continue;
            element part = parts.at(entry.index).value_unsafe();
            auto text = json_str_at(part, "text");
            if (!text || *text != entry.text) continue;
            std::string label;
            if (entry.kind == TraceKind::Skill) {
                // The label comes from the second line of the text, less a trailing carriage
                // return. The opening and closing name tags take 6 and 7 characters, so a line of
                // 16 leaves 16 - 13 = 3 characters from offset 6. A second line of another shape
                // leaves the label empty, and the section is still added.
                std::string_view rest = *text;
                const std::size_t first = rest.find('\n');
                if (first != std::string_view::npos) {
                    rest = rest.substr(first + 1);
                    std::string_view second = rest.substr(0, rest.find('\n'));
                    if (second.ends_with('\r')) second.remove_suffix(1);
                    if (second.size() >= 13 && second.starts_with("<name>") && second.ends_with("</name>"))
                        label = std::string(second.substr(6, second.size() - 13));
                }
            }
            call.evidence.push_back(add_evidence(trace, call.line, TraceScope::Request, entry.kind, std::move(label),
                                                 evidence_text(trace, *json_member(part, "text"))));
        }
    }
}

}  // namespace tallow
