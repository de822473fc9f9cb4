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

// The data folder's "listing" folder where the kept files lie, worked out
// again only when a variable it comes from has changed; none without a data
// folder.
std::shared_ptr<const std::filesystem::path> kept_facts_folder();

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
    // All facts of the key's record when that record holds `state`, in one
    // lookup: for a caller that takes several facts of each file.
    std::optional<std::vector<std::string>> find_facts(const std::string& key, const FileState& state);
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
    // Whether the records are those of the kept file in the current data
    // folder; with mu_ held, shared or not.
    bool current() const;
    // `look` applied to the key's record, none when there is none; the record
    // is marked used.
    template <class Look>
    auto looked_up(const std::string& key, Look look) -> decltype(look(std::declval<const Kept&>()));
    void load();  // with mu_ held exclusively
    std::optional<std::filesystem::path> path() const;

    const std::string file_name_;
    const std::size_t fact_count_, max_entries_;
    // Lookups share it: a listing's threads look up thousands of files at once.
    std::shared_mutex mu_;
    bool loaded_ = false, changed_ = false;
    std::optional<std::filesystem::path> from_;  // the kept file the records were read from
    std::shared_ptr<const std::filesystem::path> folder_;  // its folder, as last looked up
    // Keyed by texts in `text_` (a path as the kept file has it) or in
    // `keys_` (one that needed unescaping, or was put here); neither moves
    // while the records point into it.
    std::unordered_map<std::string_view, Kept> records_;
    std::string text_;  // the kept file's bytes, padded for the parser
    std::deque<std::string> keys_;
};

}  // namespace tallow
