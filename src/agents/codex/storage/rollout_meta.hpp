// The first-record metadata of a rollout file, read through the rollout reader
// and kept in a process-wide cache so that a listing does not re-read unchanged
// files. The conversion of the first line lives with the Codex items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/stat.h>

#include "agents/codex/items/session_meta.hpp"

namespace tallow {

struct KeptActivity;

// The `session_meta` record of the rollout's first line (either form of the
// rollout is found); none when it cannot be read or is another record.
std::optional<CodexSessionMeta> read_session_meta(const std::filesystem::path& path);

// read_session_meta behind the cache, valid while time and size are unchanged.
// Absent metadata is not cached.
std::optional<CodexSessionMeta> cached_session_meta(const std::filesystem::path& path, int64_t modified_ms,
                                                    uint64_t size);

// cached_session_meta of a file the listing walked, with the status taken
// there: also kept in the data folder by the file's state (see kept_rollouts).
// The path is taken as text: a listing looks at thousands of them. With
// `activity`, the last activity kept for that state is taken beside the meta
// when the data folder answers (see kept_rollout_meta).
std::optional<CodexSessionMeta> walked_session_meta(const std::string& path, const struct stat& st,
                                                    std::optional<KeptActivity>* activity = nullptr);

// The meta of a rollout read whole (`content`, decompressed), as
// read_session_meta finds it in those bytes, stored in the cache under the
// stamp when present.
std::optional<CodexSessionMeta> remember_session_meta(std::string_view path, int64_t modified_ms, uint64_t size,
                                                      std::string_view content);
// The same for a file opened in the state `st`: the meta the data folder
// keeps for that state answers without the first line being parsed (a long
// one: it holds the session's instructions).
std::optional<CodexSessionMeta> remember_session_meta(std::string_view path, const struct stat& st,
                                                      std::string_view content);

// Last-write time in Unix milliseconds (0 before 1970) and size of a file,
// links followed; none when the metadata cannot be read.
struct FileStamp {
    int64_t modified_ms = 0;
    uint64_t size = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
FileStamp stamp_of(const struct stat& st);

}  // namespace tallow
