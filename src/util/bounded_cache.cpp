#include "util/bounded_cache.hpp"

namespace tallow {

std::string path_cache_key(const std::filesystem::path& path) {
    std::string key;
    for (const std::filesystem::path& part : path) {
        if (part.empty()) continue;  // the trailing-separator element
        if (!key.empty() && key != "/") key += '/';
        key += part.native();
    }
    return key;
}

}  // namespace tallow
