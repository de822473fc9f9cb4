// Codex's title index, "session_index.jsonl" in the Codex home: the latest name
// the user gave each thread. Read afresh on every call; nothing is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace tallow {

struct SessionIndexEntry {
    std::string thread_name;           // trimmed; never empty
    std::optional<int64_t> updated_at;  // Unix milliseconds
    bool operator==(const SessionIndexEntry&) const = default;
};

using SessionIndex = std::unordered_map<std::string, SessionIndexEntry>;

// The index by thread id; a later line for an id replaces the earlier one. A
// missing file gives an empty index; a read error or a line that is not UTF-8
// ends the reading with what was read.
SessionIndex read_session_index(const std::filesystem::path& codex_home);

}  // namespace tallow
