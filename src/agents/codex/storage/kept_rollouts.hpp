// What the Codex listing learned of each rollout file (its first-record
// metadata, its last activity and its summary), kept in the program's data
// folder by the file's state, so that a new process lists an unchanged home
// from a walk of the files' status alone.
//
// The walk looks at every rollout file's status and tells it here with the
// meta; the facts learned later of the same file (by its time and size, as the
// listing hands them on) are kept under the state that walk saw. A file whose
// state differs from its record's is read again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agents/codex/items/session_meta.hpp"
#include "agents/codex/storage/session_listing.hpp"

namespace tallow {

// The meta kept for a walked rollout whose status is `st`, when its record
// holds that state. Either way the file counts as seen at `st` from now on.
// With `activity`, the last activity kept beside it is taken there too, when
// the record holds one.
std::optional<CodexSessionMeta> kept_rollout_meta(std::string_view path, const struct stat& st,
                                                  std::optional<KeptActivity>* activity = nullptr);
// Starts the file's record afresh at `st` with the meta read of it.
void keep_rollout_meta(std::string_view path, const struct stat& st, const CodexSessionMeta& meta);
// Counts the file as seen at `st` without looking at its record.
void saw_rollout(std::string_view path, const struct stat& st);
// Whether the file's record holds the state `st` and every fact a reading of
// the file gives the listing: its meta, last activity (not of a compressed
// file, whose activity the listing never reads) and summary. Either way
// the file counts as seen at `st`.
bool kept_rollout_facts(std::string_view path, const struct stat& st);

// The activity and summary kept for a file seen at this time and size.
std::optional<KeptActivity> kept_rollout_activity(std::string_view path, int64_t modified_ms, uint64_t size);
std::optional<RolloutSummary> kept_rollout_summary(std::string_view path, int64_t modified_ms, uint64_t size);
// Keeps them in the record of a file seen at this time and size; else nothing.
void keep_rollout_activity(std::string_view path, int64_t modified_ms, uint64_t size, KeptActivity activity);
void keep_rollout_summary(std::string_view path, int64_t modified_ms, uint64_t size, const RolloutSummary& summary);

// What a search's read of a hit learned of the lines after it, for a file in
// one state: no line from the byte (a line start) `no_images_from` on can be a
// tool output that gives an image; a compressed file decodes to its end.
struct KeptLaterLines {
    std::optional<uint64_t> no_images_from;
    bool decodes = false;
};
// Those of the file whose status is `st`, when its record holds that state.
std::optional<KeptLaterLines> kept_rollout_later_lines(std::string_view path, const struct stat& st);
// Keeps them in the file's record when it holds the state `st`; else nothing.
void keep_rollout_later_lines(std::string_view path, const struct stat& st, const KeptLaterLines& later);

// Reads the kept records now, unless they are read already: a walk has them
// read beside its listing of the folders.
void read_kept_rollouts();
// Writes the records to the data folder when one changed.
void save_kept_rollouts();
// The records as they stand now, and what writes them (none when nothing
// changed): see KeptFileFacts::take_for_saving.
std::function<void()> take_kept_rollouts_for_saving();
// Forgets the records and what was seen; the data folder is read again on
// next use. For tests.
void reload_kept_rollouts();

}  // namespace tallow
