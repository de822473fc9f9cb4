// A process-wide cache of per-session facts: keyed by a text, valid while the
// stamp the caller read (a file's time and size, or a session's change stamp)
// equals the stored one. It holds at most 20000 entries: the store that would
// make it 20001 first drops the oldest stores until 15000 remain (eviction
// follows the order of storing, not of use). One lock, held only for a lookup
// or a store, never while a file is read; lookups share it, so that the many
// threads of a listing do not queue behind each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallow {

// A key under which two spellings of one path (repeated or trailing
// separators) meet: the components joined by "/".
std::string path_cache_key(const std::filesystem::path& path);

template <class Stamp, class T>
class BoundedCache {
public:
    static constexpr std::size_t kMaxEntries = 20000;
    static constexpr std::size_t kKeepEntries = 15000;

    std::optional<T> get(const std::string& key, const Stamp& stamp) const {
        std::shared_lock lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || !(it->second.stamp == stamp)) return std::nullopt;
        return it->second.value;
    }

    void put(std::string key, Stamp stamp, T value) {
        std::unique_lock lock(mu_);
        map_.insert_or_assign(std::move(key), Entry{std::move(value), std::move(stamp), next_seq_++});
        if (map_.size() <= kMaxEntries) return;
        std::vector<std::pair<uint64_t, const std::string*>> order;
        order.reserve(map_.size());
        for (const auto& [k, e] : map_) order.emplace_back(e.seq, &k);
        std::sort(order.begin(), order.end());
        std::vector<std::string> drop;
        for (std::size_t i = 0; i + kKeepEntries < order.size(); ++i) drop.push_back(*order[i].second);
        for (const std::string& k : drop) map_.erase(k);
    }

    std::size_t size() const {
        std::shared_lock lock(mu_);
        return map_.size();
    }

private:
    struct Entry {
        T value;
        Stamp stamp;
        uint64_t seq;
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Entry> map_;
    uint64_t next_seq_ = 0;
};

}  // namespace tallow
