/*
 * Repeats pread, which leaves the descriptor's file position alone, until the stretch is filled.
 */
#include "util/pread_fully.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tallow {

bool pread_fully(int fd, char* to, uint64_t len, uint64_t at, uint64_t& got) {
    got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, to + got, static_cast<size_t>(len - got), static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // End of file still returns true, so callers needing all `len` bytes must check `got`.
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace tallow
