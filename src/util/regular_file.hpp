// Opening files in agent folders for reading or appending: only regular files,
// and never with a blocking open, so that a FIFO in a session's place cannot
// hang a scan. The descriptor is owned and closed when it goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

namespace tallow {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct RegularFile {
    UniqueFd fd;
    struct stat st {};  // as it was when opened
};

// Why a file could not be opened: the system's error number, and whether the
// path names something other than a regular file (then EISDIR for a folder,
// EINVAL for anything else).
struct OpenFailure {
    int err = 0;
    bool not_regular = false;
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND …) plus close-on-exec
// when it is a regular file. The descriptor keeps O_NONBLOCK, which Linux
// ignores for regular files: use it for plain reads and writes only, never
// hand it to something that treats the flag differently (io_uring, a child).
std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags = O_RDONLY);
// The same for a path held as text: no path object taken apart for it.
std::expected<RegularFile, OpenFailure> open_regular_file(const char* path, int flags = O_RDONLY);
// The same for `path` relative to the open folder `dir` (openat): the kernel
// looks up only what lies below that folder.
std::expected<RegularFile, OpenFailure> open_regular_file_at(int dir, const char* path, int flags = O_RDONLY);

// Reads `len` bytes at offset `at` into `to`, or fewer when the file ends
// first; `got` learns how many. Interrupted reads are resumed. False when a
// read fails.
bool pread_fully(int fd, char* to, uint64_t len, uint64_t at, uint64_t& got);

// Reads exactly `len` bytes at `offset`; false on an error or when the file
// ends first.
bool pread_exact(int fd, char* buf, size_t len, off_t offset);

}  // namespace tallow
