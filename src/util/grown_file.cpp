/*
 * Hashes a prefix's length and its two ends into one comparable text.
 */
#include "util/grown_file.hpp"

#include <algorithm>

#include "util/regular_file.hpp"
#include "util/sha256.hpp"

namespace tallow {

std::string grown_mark(int fd, uint64_t end) {
    const uint64_t head = std::min(end, kGrownHeadBytes);
    // Clamped to the head's end so the pieces never overlap: end 300 gives 256 + 44 bytes.
    const uint64_t tailFrom = std::max(head, end > kGrownTailBytes ? end - kGrownTailBytes : 0);
    std::string bytes(head + (end - tailFrom), '\0');
    if (!pread_exact(fd, bytes.data(), head, 0) ||
        !pread_exact(fd, bytes.data() + head, end - tailFrom, static_cast<off_t>(tailFrom)))
        return {};
    Sha256 hash;
    // Keeps equal samples from prefixes of different lengths apart.
    hash.update(std::to_string(end));
    hash.update(bytes);
    return to_hex(hash.finish());
}

}  // namespace tallow
