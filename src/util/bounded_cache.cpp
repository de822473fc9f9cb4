#include "util/bounded_cache.hpp"

#include <cstdint>
#include <cstring>

#include <sys/stat.h>

namespace tallow {

std::string path_cache_key(const std::filesystem::path& path) { return text_path_cache_key(path.native()); }

bool is_path_cache_key(std::string_view text) {
    return !(text.size() >= 2 && text.back() == '/') && !has_doubled_separator(text);
}

bool has_doubled_separator(std::string_view text) {
    // Eight bytes at a time (a search for "//" stopped at every separator),
    // each window overlapping the last by one byte, so that a pair across
    // two windows is met in the second.
    constexpr uint64_t kOnes = 0x0101010101010101, kSlashes = '/' * kOnes, kLow7 = 0x7f * kOnes;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 7) {
        uint64_t w;
        std::memcpy(&w, text.data() + at, 8);
        const uint64_t x = w ^ kSlashes;
        const uint64_t slash = ~(((x & kLow7) + kLow7) | x | kLow7);  // the top bit of each byte that is '/'
        if (slash & (slash >> 8)) return true;
    }
    for (std::size_t i = at + 1; i < text.size(); ++i)
        if (text[i] == '/' && text[i - 1] == '/') return true;
    return false;
}

std::string text_path_cache_key(std::string_view text) {
    // Runs of separators count as one and a trailing one as none, as when the
    // path is taken apart into its components. Most paths have neither: they
    // are copied whole rather than byte by byte.
    if (is_path_cache_key(text)) return std::string(text);
    std::string key;
    key.reserve(text.size());
    for (char c : text)
        if (c != '/' || key.empty() || key.back() != '/') key.push_back(c);
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

FileState file_state_of(const struct stat& st) {
    return FileState{static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                     static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileState> file_state(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_state_of(st);
}

}  // namespace tallow
