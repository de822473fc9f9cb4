// Telling a file that only grew since it was read from one written anew: a
// reader that goes on from an offset keeps a mark of the bytes before it (the
// first ones and the last ones), and goes on only while the mark still
// matches. A change in the middle of the file is not seen; the agents only
// ever append, and a file written anew differs in its first or last bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tallow {

inline constexpr uint64_t kGrownHeadBytes = 256;
inline constexpr uint64_t kGrownTailBytes = 128;

// The mark of the file's bytes before offset `end`: a SHA-256 digest, in
// lower-case hex, of up to 256 bytes at its start and 128 bytes before `end`;
// empty when they cannot be read.
std::string grown_mark(int fd, uint64_t end);

}  // namespace tallow
