/*
 * Reads the opening record of a rollout into a CodexSessionMeta, works out which thread it
 * descends from, and classifies internal sessions. session_meta_from_first_line drives the parsing
 * and calls the two id helpers; is_internal_session stands apart and works on plain strings.
 */
#include "agents/codex/items/session_meta.hpp"

#include "agents/codex/items/json_parse.hpp"
#include "util/text.hpp"

namespace tallow {

bool is_valid_thread_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Two different parents give none, since nothing here says which is right. The view borrows from
// the parsed payload.
std::optional<std::string_view> spawn_parent_of(cj::Json payload) {
    auto nonempty = [](std::optional<std::string_view> s) -> std::optional<std::string_view> {
        if (s && !s->empty()) return s;
        return std::nullopt;
    };
    auto fork = nonempty(cj::str_at(payload, "/forked_from_id"));
    auto spawn = nonempty(cj::str_at(payload, "/source/subagent/thread_spawn/parent_thread_id"));
    if (!fork) return spawn;
    if (!spawn) return fork;
    if (*fork == *spawn) return fork;
    return std::nullopt;
}

std::optional<CodexSessionMeta> session_meta_from_first_line(std::string_view line) {
    auto parsed = parse_json_line(scratch_parser(ParserSlot::Meta), line);
    if (!parsed) return std::nullopt;
    cj::Json record = *parsed;
    if (cj::str(record, "type") != std::optional<std::string_view>("session_meta")) return std::nullopt;
    auto payload = cj::member(record, "payload");
    if (!payload) return std::nullopt;
    CodexSessionMeta meta;
    // Fields are copied into owned strings because the next parse with the Meta slot on this
    // thread invalidates the record.
    meta.id = std::string(cj::str(*payload, "id").value_or(""));
    auto cwd = cj::str(*payload, "cwd");
    meta.cwd = cwd ? std::string(*cwd) : std::string("(未知目录)");
    meta.timestamp = cj::owned(cj::str(*payload, "timestamp"));
    auto parent = cj::str_at(*payload, "/source/subagent/thread_spawn/parent_thread_id");
    // Only this id must pass is_valid_thread_id; spawn_parent_id is taken over unchecked.
    if (parent && is_valid_thread_id(*parent)) meta.parent_thread_id = std::string(*parent);
    meta.spawn_parent_id = cj::owned(spawn_parent_of(*payload));
    return meta;
}

bool is_internal_session(std::string_view source, std::optional<std::string_view> thread_source,
                         std::optional<std::string_view> model) {
    if (unicode_lower(thread_source.value_or("")) == "subagent") return true;
    // A substring is enough here, while the thread source and the model must match as a whole.
    if (unicode_lower(source).find("guardian") != std::string::npos) return true;
    if (unicode_lower(model.value_or("")) == "codex-auto-review") return true;
    return false;
}

}  // namespace tallow
