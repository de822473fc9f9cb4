// The searchable texts of a Codex rollout, as a full read of its thread gives
// them, kept in the program's data folder by the file's state: a later search
// (or a new process) answers an unchanged thread of one file from them, and
// its walk does not read that file at all.
//
// Besides the file, those texts depend only on the thread's entry in the title
// index (a name given there later becomes a reminder among the messages): the
// entry the texts were read under is kept beside them, and texts read under
// another entry do not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/storage/title_index.hpp"
#include "agents/model/search_text.hpp"
#include "util/bounded_cache.hpp"  // FileState

namespace tallow {

// What is kept for a file in one state.
struct KeptRolloutTexts {
    // The texts were too large to keep: a search reads the file as before.
    bool too_large = false;
    std::string packed;  // pack_search_texts of the entries
};

// Whether a record is kept for the rollout `path` in `state`, without reading it.
bool holds_rollout_texts(std::string_view path, const FileState& state);
// The record kept for the rollout `path` in `state`, read under the title
// index entry `entry` (none: the thread had none); none otherwise.
std::optional<KeptRolloutTexts> kept_rollout_texts(std::string_view path, const FileState& state,
                                                   const SessionIndexEntry* entry);
// Keeps the texts of the rollout `path` read in `state` under `entry`.
void keep_rollout_texts(std::string_view path, const FileState& state, const SessionIndexEntry* entry,
                        const std::vector<SearchTextEntry>& texts);
// Marks the rollout `path` in `state` as one whose texts no search asked for
// (a thread the search does not list): a later walk need not read it either.
// A search that does ask reads it then, as it reads a file without a record.
void keep_rollout_unasked(std::string_view path, const FileState& state);
// Writes the records to the data folder when one changed.
void save_kept_rollout_texts();
// Forgets the records; the data folder is read again on next use. For tests.
void reload_kept_rollout_texts();

}  // namespace tallow
