#include "util/regular_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace tallow {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags) {
    return open_regular_file(path.c_str(), flags);
}

std::expected<RegularFile, OpenFailure> open_regular_file(const char* path, int flags) {
    return open_regular_file_at(AT_FDCWD, path, flags);
}

std::expected<RegularFile, OpenFailure> open_regular_file_at(int dir, const char* path, int flags) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    // The flag stays on: Linux ignores it for reads and writes of regular
    // files (they never return EAGAIN), and clearing it would cost two more
    // system calls for every file a search opens.
    RegularFile file{UniqueFd(::openat(dir, path, flags | O_CLOEXEC | O_NONBLOCK))};
    if (file.fd.get() < 0) return std::unexpected(OpenFailure{errno, false});
    if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(OpenFailure{errno, false});
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(OpenFailure{S_ISDIR(file.st.st_mode) ? EISDIR : EINVAL, true});
    return file;
}

bool pread_fully(int fd, char* to, uint64_t len, uint64_t at, uint64_t& got) {
    got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, to + got, static_cast<size_t>(len - got), static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return true;
}

bool pread_exact(int fd, char* buf, size_t len, off_t offset) {
    uint64_t got = 0;
    return pread_fully(fd, buf, len, static_cast<uint64_t>(offset), got) && got == len;
}

}  // namespace tallow
