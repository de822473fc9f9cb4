// Reading a stretch of an open file at an offset, whatever the kernel hands
// back per call.
#pragma once

#include <cstdint>

namespace tallow {

// Reads `len` bytes at offset `at` into `to`, or fewer when the file ends
// first; `got` learns how many. False when a read fails.
bool pread_fully(int fd, char* to, uint64_t len, uint64_t at, uint64_t& got);

}  // namespace tallow
