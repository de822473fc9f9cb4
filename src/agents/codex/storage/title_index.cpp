/*
 * Builds the map of thread names in one pass over a file of JSON lines, skipping a line that does
 * not parse or lacks a usable id or name.
 */
#include "agents/codex/storage/title_index.hpp"

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

SessionIndex read_session_index(const std::filesystem::path& codex_home) {
    SessionIndex index;
    // A plain line reader over a regular file; the name is never compressed.
    auto reader = open_rollout_reader(codex_home / "session_index.jsonl");
    if (!reader) return index;
    simdjson::dom::parser parser;
    std::string raw;
    for (;;) {
        auto more = (*reader)->read_line(raw);
        if (!more || !*more) break;
        std::string_view line = strip_line_ending(raw);
        if (!is_valid_utf8(line)) break;
        std::optional<cj::Json> value = parse_json_line(parser, line);
        if (!value) continue;
        std::optional<std::string_view> id = cj::str(*value, "id");
        std::optional<std::string_view> name = cj::str(*value, "thread_name");
        // A skipped line leaves an earlier entry alone: if an id is named "Plan" and later "  ",
        // it stays "Plan".
        if (!id || id->empty() || !name) continue;
        std::string_view trimmed = trim_white_space(*name);
        if (trimmed.empty()) continue;
        // The name is copied because the parsed views point into the parser's memory, which the
        // next line's parse reuses.
        SessionIndexEntry entry{std::string(trimmed), std::nullopt};
        if (std::optional<std::string_view> updated = cj::str(*value, "updated_at"))
            entry.updated_at = parse_timestamp_ms(*updated);
        index.insert_or_assign(std::string(*id), std::move(entry));
    }
    return index;
}

}  // namespace tallow
