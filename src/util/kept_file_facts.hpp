// Facts learned of files, kept in the program's data folder so that a new
// process can take them instead of reading the files again. Each record holds
// the state of its file (size, times, identity) taken before the file was
// read: it is good only while a look at the file shows that same state, so a
// file appended to, truncated or replaced is read again.
//
// The facts themselves are JSON values that the owner writes and reads; the
// store keeps them as text. One store is one file of the data folder:
//   {"files": [[path, size, modifiedNs, changedNs, device, inode, fact…], …]}
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/bounded_cache.hpp"  // FileState

namespace tallow {

// Where one kept file of the data folder's "listing" folder lies, followed as
// the data folder moves (a test's does): the file is then read again from its
// new place, and what was read from the old one is not written to the new.
class KeptFilePlace {
public:
    explicit KeptFilePlace(std::string file_name) : name_(std::move(file_name)) {}
    // Whether the file was read from where it lies now.
    bool current() const;
    // Looks where the file lies now: true when it is to be read (again) from
    // read_from(), which is none without a data folder.
    bool moved();
    const std::optional<std::filesystem::path>& read_from() const { return from_; }
    // Whether the file read lies where the kept file lies now.
    bool still_there() const;
    // Writes `bytes` in place of the file read, through a temporary file
    // beside it and a rename; a failure leaves the old file. False when
    // nothing was written (nothing read, or the data folder moved since).
    bool replace(std::string_view bytes) const;
    // Forgets what was read: the file is read again on next use.
    void forget();

private:
    std::string name_;
    bool loaded_ = false;
    std::optional<std::filesystem::path> from_;  // the kept file read
    std::shared_ptr<const std::filesystem::path> folder_;  // its folder, as last looked up
};

// A path cache key with its hash (std::hash of its text), taken once for the
// several tables a listing looks each of thousands of files up in.
struct HashedKey {
    explicit HashedKey(std::string_view text) : text(text), hash(std::hash<std::string_view>{}(text)) {}
    std::string_view text;
    std::size_t hash;
};
// Hashing and comparing for tables keyed by such texts, where a HashedKey is
// looked up by the hash it holds.
struct HashedKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    std::size_t operator()(const HashedKey& key) const { return key.hash; }
};
struct HashedKeyEqual {
    using is_transparent = void;
    static std::string_view text_of(std::string_view text) { return text; }
    static std::string_view text_of(const HashedKey& key) { return key.text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return text_of(a) == text_of(b);
    }
};

class KeptFileFacts {
public:
    struct Record {
        FileState state;
        std::vector<std::string> facts;  // JSON texts, `fact_count` of them
    };

    // `file_name` inside the data folder's "listing" folder; a row whose facts
    // are not `fact_count` is left out when the file is read.
    KeptFileFacts(std::string file_name, std::size_t fact_count, std::size_t max_entries = 100000);
    KeptFileFacts(const KeptFileFacts&) = delete;
    KeptFileFacts& operator=(const KeptFileFacts&) = delete;

    // The record of a path cache key, reading the kept file on first use (and
    // again when the data folder moved).
    std::optional<Record> find(const std::string& key);
    // One fact of the key's record when that record holds `state`: a listing
    // looks up one fact of every file, and a copy of the whole record cost
    // it more than the lookup.
    std::optional<std::string> find_fact(const std::string& key, const FileState& state, std::size_t fact);
    std::optional<std::string> find_fact(const HashedKey& key, const FileState& state, std::size_t fact);
    // All facts of the key's record when that record holds `state`, in one
    // lookup: for a caller that takes several facts of each file.
    std::optional<std::vector<std::string>> find_facts(const std::string& key, const FileState& state);
    std::optional<std::vector<std::string>> find_facts(const HashedKey& key, const FileState& state);
    // The same without copies: `look` is handed the facts' texts, good only
    // during the call, when the key's record holds `state` (and is not called
    // otherwise); whether it was.
    bool look_at_facts(const std::string& key, const FileState& state,
                       const std::function<void(const std::string_view* facts)>& look);
    bool look_at_facts(const HashedKey& key, const FileState& state,
                       const std::function<void(const std::string_view* facts)>& look);
    // Reads the kept file now, unless it is read already: so that a caller can
    // have it read beside other work rather than on its first lookup.
    void prepare();
    // Replaces the record of a key; `record.facts` must have `fact_count` texts.
    void put(std::string key, Record record);
    // Changes one fact of the key's record when that record still holds
    // `state`; false (nothing changed) otherwise.
    bool put_fact(const std::string& key, const FileState& state, std::size_t fact, std::string json);
    // Writes the records to the data folder when one changed since the last
    // write, through a temporary file and a rename; a failure leaves the old
    // file. Past `max_entries`, only the records this process used are kept.
    void save();
    // The same in two steps: the records are taken as they stand now, and the
    // returned call writes them (none when nothing changed), on any thread,
    // so that a caller can go on while the file is written and synced.
    std::function<void()> take_for_saving();
    // Forgets every record in memory; the kept file is read again on next use.
    void reload();

private:
    // A record as kept in memory: the facts of a row read from the kept file
    // are left where they lie in its bytes (a new process takes a few of the
    // thousands of rows it reads), and copied out only when asked for or
    // changed.
    struct Kept {
        FileState state;
        std::string_view written;        // the facts' texts as the kept file has them, comma-separated
        std::vector<std::string> own;    // else each fact's text, once changed or put here
        // Looked up or stored by this process; lookups mark it side by side.
        mutable std::atomic<bool> used = false;
        Kept(FileState state, std::string_view written, std::vector<std::string> own, bool used)
            : state(state), written(written), own(std::move(own)), used(used) {}
        Kept(Kept&& other) noexcept
            : state(other.state), written(other.written), own(std::move(other.own)), used(other.used.load()) {}
        Kept& operator=(Kept&& other) noexcept {
            state = other.state;
            written = other.written;
            own = std::move(other.own);
            used = other.used.load();
            return *this;
        }
    };
    // The record's facts, or one of them.
    std::vector<std::string> facts_of(const Kept& kept) const;
    std::string fact_of(const Kept& kept, std::size_t fact) const;
    // `look` applied to the key's record, none when there is none; the record
    // is marked used.
    template <class Look>
    auto looked_up(const HashedKey& key, Look look) -> decltype(look(std::declval<const Kept&>()));
    void load();  // with mu_ held exclusively

    const std::size_t fact_count_, max_entries_;
    // Lookups share it: a listing's threads look up thousands of files at once.
    std::shared_mutex mu_;
    bool changed_ = false;
    KeptFilePlace place_;  // checked with mu_ held, shared or not
    // Keyed by texts in `text_` (a path as the kept file has it) or in
    // `keys_` (one that needed unescaping, or was put here); neither moves
    // while the records point into it.
    std::unordered_map<std::string_view, Kept, HashedKeyHash, HashedKeyEqual> records_;
    std::string text_;  // the kept file's bytes, padded for the parser
    std::deque<std::string> keys_;
};

}  // namespace tallow
