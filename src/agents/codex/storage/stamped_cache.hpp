// A process-wide cache of per-file facts keyed by path and valid while the
// file's modification time and size are what the caller saw (the bounds and
// eviction of BoundedCache).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "util/bounded_cache.hpp"

namespace tallow {

template <class T>
class StampedCache {
public:
    std::optional<T> get(const std::filesystem::path& path, int64_t modified_ms, uint64_t size) const {
        return get_text(path.native(), modified_ms, size);
    }
    // The same for a path held as text (a walked file's).
    std::optional<T> get_text(std::string_view path, int64_t modified_ms, uint64_t size) const {
        // A listing looks up every file of a home: no key made for each, and
        // in a new process, whose cache is empty, the path not even looked at.
        if (cache_.size() == 0) return std::nullopt;
        if (is_path_cache_key(path)) return cache_.get(path, {modified_ms, size});
        return cache_.get(text_path_cache_key(path), {modified_ms, size});
    }
    void put(const std::filesystem::path& path, int64_t modified_ms, uint64_t size, T value) {
        cache_.put(path_cache_key(path), {modified_ms, size}, std::move(value));
    }
    // The same for a path held as text (a walked file's).
    void put_text(std::string_view path, int64_t modified_ms, uint64_t size, T value) {
        cache_.put(text_path_cache_key(path), {modified_ms, size}, std::move(value));
    }
    std::size_t size() const { return cache_.size(); }

private:
    BoundedCache<std::pair<int64_t, uint64_t>, T> cache_;
};

}  // namespace tallow
