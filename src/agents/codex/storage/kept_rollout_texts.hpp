// The searchable texts of a Codex thread, as its full read gives them, kept in
// the program's data folder by the state of the file they were read from: a
// later search (or a new process) answers an unchanged thread from them, and
// its walk does not read that file at all. A thread of one rollout file is
// kept under the file's path; a thread kept only in the paginated history
// under its locator, by the state of that database.
//
// What else the texts depend on is kept beside them as a guard, and texts read
// under another guard do not count: for a rollout, the thread's entry in the
// title index (a name given there later becomes a reminder among the
// messages); for a database thread, the states of the databases and their
// logs.
#pragma once

#include <memory>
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
    std::string_view packed;  // pack_search_texts of the entries, held by `holder`
    std::shared_ptr<const void> holder;
};

// The guard of a rollout's texts read under the title index entry `entry`
// (none: the thread had none).
std::string title_entry_guard(const SessionIndexEntry* entry);
// The guard of a database thread's texts read while the databases' change
// stamp was `stamp`.
std::string database_guard(uint64_t stamp);

// Whether a record is kept for `path` in `state`, without reading it.
bool holds_rollout_texts(std::string_view path, const FileState& state);
// The record kept for `path` in `state` under `guard`; none otherwise.
std::optional<KeptRolloutTexts> kept_rollout_texts(std::string_view path, const FileState& state,
                                                   std::string_view guard);
// What a record's texts say of the prepared query `q`: every text when one
// holds it, an empty list when none does; none when they cannot tell (too
// large to keep, or not readable).
std::optional<std::vector<SearchTextEntry>> kept_texts_holding(const KeptRolloutTexts& kept, std::string_view q);
// Keeps the texts of `path` read in `state` under `guard`.
void keep_rollout_texts(std::string_view path, const FileState& state, std::string_view guard,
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
