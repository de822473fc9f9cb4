#include "util/bounded_cache.hpp"

#include <sys/stat.h>

namespace tallow {

std::string path_cache_key(const std::filesystem::path& path) { return text_path_cache_key(path.native()); }

bool is_path_cache_key(std::string_view text) {
    // One pass over the bytes: a search for "//" stopped at every separator.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '/' && text[i - 1] == '/') return false;
    return text.size() < 2 || text.back() != '/';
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
