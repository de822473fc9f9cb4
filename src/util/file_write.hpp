// Writing whole files so that a reader never sees half of one and a failure
// leaves what was there: the bytes go to a temporary file beside the target,
// are flushed to disk, and the temporary file then takes the target's name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tallow {

// Writes every byte of `bytes` to `fd`, starting again after an interrupted
// call. False on an error or a write that makes no progress (errno tells).
bool write_all(int fd, std::string_view bytes);

// Creates `dir`/`name` holding `bytes` with permission bits `mode`. Never
// replaces anything: when the name exists the call fails with EEXIST's text
// and the existing file is untouched. Failures give the system's text.
std::expected<void, std::string> write_new_file(const std::filesystem::path& dir, const std::string& name,
                                                std::string_view bytes, mode_t mode);

// Replaces the regular file `path` with `bytes`, keeping its permission bits.
// Fails (and changes nothing) when `path` is not a regular file, a link
// included.
std::expected<void, std::string> replace_regular_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or replaces `path` with `bytes` and exactly the permission bits
// `mode`, whatever the file it replaces had: for files only their owner may
// read (a credential, a key). A link in its place is replaced, never
// followed; the folder is flushed so that the new name survives a crash.
std::expected<void, std::string> put_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode = 0600);

// Removes this program's own temporary files (".tallowmere-*.tmp", regular
// files only, links never followed) left in the folder `dirfd` by a process
// that died mid-write: only those last changed before this process started,
// so a write in flight elsewhere keeps its file. Best effort: errors are
// ignored. Answers how many went.
size_t remove_stale_temp_files(int dirfd);
size_t remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace tallow
