// A process-wide cache of per-session facts: keyed by a text, valid while the
// stamp the caller read (a file's time and size, or a session's change stamp)
// equals the stored one. It holds at most 20000 entries: the store that would
// make it 20001 first drops the oldest stores until 15000 remain (eviction
// follows the order of storing, not of use). Locks are held only for a lookup
// or a store, never while a file is read. The entries are spread over shards
// by key, each with a lock of its own, so that the many threads of a walk or a
// listing storing and looking up different files do not queue behind one
// lock; only the rare eviction takes them all.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>
#include <sys/stat.h>

namespace tallow {

// A key under which two spellings of one path (repeated or trailing
// separators) meet: the components joined by "/".
std::string path_cache_key(const std::filesystem::path& path);
// The same for a path held as text: no path object made for it.
std::string text_path_cache_key(std::string_view path);
// Whether the text is its own key (most paths are): a lookup then needs no
// key made.
bool is_path_cache_key(std::string_view path);
// Whether the text holds two separators in a row, looked for eight bytes at a
// time: a search for "//" stops at every separator of the thousands of paths
// a listing checks.
bool has_doubled_separator(std::string_view path);

// The state of a file that something was read from, as a stamp: a file
// written since, or another file put under the same name, has another one.
struct FileState {
    uint64_t size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    uint64_t device = 0, inode = 0;
    bool operator==(const FileState&) const = default;
};

// The state of the file at `path` (links followed); none when it cannot be
// read (it does not exist, say).
std::optional<FileState> file_state(const std::string& path);
// The same from a status already taken.
FileState file_state_of(const struct stat& st);

template <class Stamp, class T>
class BoundedCache {
public:
    static constexpr std::size_t kMaxEntries = 20000;
    static constexpr std::size_t kKeepEntries = 15000;

    std::optional<T> get(std::string_view key, const Stamp& stamp) const {
        // An empty cache (a new process's) answers without the key hashed.
        if (size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
        const std::size_t hash = hash_of(key);
        const Shard& shard = shards_[hash % kShards];
        std::lock_guard lock(shard.mu);
        auto it = shard.map.find(KeyView{key, hash});
        if (it == shard.map.end() || !(it->second.stamp == stamp)) return std::nullopt;
        return it->second.value;
    }

    void put(std::string key, Stamp stamp, T value) {
        const std::size_t hash = hash_of(key);
        Shard& shard = shards_[hash % kShards];
        {
            std::lock_guard lock(shard.mu);
            const uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
            if (shard.map.insert_or_assign(Key{std::move(key), hash}, Entry{std::move(value), std::move(stamp), seq}).second)
                size_.fetch_add(1, std::memory_order_relaxed);
        }
        if (size_.load(std::memory_order_relaxed) > kMaxEntries) evict();
    }

    std::size_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kShards = 64;

    struct Entry {
        T value;
        Stamp stamp;
        uint64_t seq;
    };
    // A key held with its hash: the shard and the shard's table are chosen by
    // the one hash taken of it, and a lookup hashes the text it is given once.
    struct Key {
        std::string text;
        std::size_t hash;
    };
    struct KeyView {
        std::string_view text;
        std::size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& k) const noexcept { return k.hash; }
        std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
        }
    };
    using Table = std::unordered_map<Key, Entry, KeyHash, KeyEqual>;
    struct Shard {
        mutable std::mutex mu;
        Table map;
    };

    static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // Drops the oldest stores of all shards until kKeepEntries remain; a
    // store racing this one may have evicted already.
    void evict() {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(kShards);
        for (Shard& shard : shards_) locks.emplace_back(shard.mu);
        const std::size_t held = size_.load(std::memory_order_relaxed);
        if (held <= kMaxEntries) return;
        std::vector<std::tuple<uint64_t, Shard*, typename Table::iterator>> order;
        order.reserve(held);
        for (Shard& shard : shards_)
            for (auto it = shard.map.begin(); it != shard.map.end(); ++it) order.emplace_back(it->second.seq, &shard, it);
        std::sort(order.begin(), order.end(),
                  [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
        const std::size_t drop = order.size() - std::min(order.size(), kKeepEntries);
        // Erasing an entry leaves the places of the others as they were.
        for (std::size_t i = 0; i < drop; ++i) std::get<1>(order[i])->map.erase(std::get<2>(order[i]));
        size_.store(order.size() - drop, std::memory_order_relaxed);
    }

    std::array<Shard, kShards> shards_;
    std::atomic<uint64_t> next_seq_{0};
    std::atomic<std::size_t> size_{0};
};

}  // namespace tallow
