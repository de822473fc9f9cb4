#include "util/bounded_cache.hpp"

namespace tallow {

std::string path_cache_key(const std::filesystem::path& path) {
    // Runs of separators count as one and a trailing one as none, as when the
    // path is taken apart into its components.
    const std::string& text = path.native();
    std::string key;
    key.reserve(text.size());
    for (char c : text)
        if (c != '/' || key.empty() || key.back() != '/') key.push_back(c);
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace tallow
