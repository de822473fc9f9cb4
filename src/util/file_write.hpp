// Writing whole files so that a reader never sees half of one and a failure
// leaves what was there: the bytes go to a fresh temporary file beside the
// target (O_EXCL, never through a link), are flushed to disk, the caller's
// last checks run, the temporary file then takes the target's name and the
// folder is flushed. A failure leaves no temporary file behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// Writes every byte of `bytes` to `fd`, starting again after an interrupted
// call. False on an error or a write that makes no progress (errno tells).
bool write_all(int fd, std::string_view bytes);

// How `staged_write` puts the bytes in place.
struct StagedWriteSteps {
    // The temporary file is created with `createMode` less the umask; with
    // `mode` set it is then given exactly those permission bits.
    unsigned createMode = 0600;
    std::optional<mode_t> mode;
    // Runs once the bytes are flushed and the temporary file is closed, just
    // before the rename; its error ends the write with the target untouched.
    std::function<std::expected<void, std::string>()> recheck;
    // Never replace: when the name exists the write fails with EEXIST's text.
    bool keepExisting = false;
    // A failed flush of the folder after the rename fails the call; otherwise
    // it is only tried (the new content is in place either way).
    bool folderFlushRequired = false;
    // The text of a failed rename from its errno; the system's text when unset.
    std::function<std::string(int err)> renameError;
};

// Writes `bytes` to `dir`/`name` through a temporary file in `dir`, removing
// first what a killed earlier write left there. Failures give the system's
// text unless the steps say otherwise.
std::expected<void, std::string> staged_write(const std::filesystem::path& dir, const std::string& name,
                                              std::string_view bytes, const StagedWriteSteps& steps);

// Tests only: called with the name of each step of a staged write ("write",
// "mode", "flush", "rename"); a non-zero errno makes that step fail with it.
void set_staged_write_fault(std::function<int(std::string_view step)> fault);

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
