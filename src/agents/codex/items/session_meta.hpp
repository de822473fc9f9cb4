// The first record of a Codex rollout ("session_meta") read into the facts the
// listing and the reader need: thread id, working folder, start time text and
// the parent thread. Pure: storage opens the file and hands over the first line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/items/json_access.hpp"

namespace tallow {

struct CodexSessionMeta {
    std::string id;                                // "" when the payload has none
    std::string cwd;                               // "(未知目录)" when the payload has none
    std::optional<std::string> timestamp;          // the payload's text, unparsed
    std::optional<std::string> parent_thread_id;   // only a valid thread id
    std::optional<std::string> spawn_parent_id;    // see spawn_parent_of
    bool operator==(const CodexSessionMeta&) const = default;
};

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_valid_thread_id(std::string_view id);

// The lineage parent of a session_meta payload: "/forked_from_id" and the
// spawn parent "/source/subagent/thread_spawn/parent_thread_id" (non-empty
// strings); one present gives it, two give it only when equal.
std::optional<std::string_view> spawn_parent_of(cj::Json payload);

// The metadata of a rollout from its first line (the text up to the first line
// feed): the record must be {"type":"session_meta","payload":…}.
std::optional<CodexSessionMeta> session_meta_from_first_line(std::string_view line);

// Threads the listing marks as internal: a "subagent" thread source, a source
// containing "guardian", or the model "codex-auto-review" (full lower-casing).
bool is_internal_session(std::string_view source, std::optional<std::string_view> thread_source,
                         std::optional<std::string_view> model);

}  // namespace tallow
