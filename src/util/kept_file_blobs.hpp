// Larger values learned of files (a session's searchable texts), kept in the
// program's data folder by each file's state as KeptFileFacts keeps its facts:
// a record is good only while a look at its file shows the same size, times
// and identity. Unlike those facts, the values are read only as far as they
// are asked for: a new process reads the index of the kept file on first use
// and each value when a caller wants it, so one that looks at a few files of
// a large home reads a few values.
//
// The kept file is binary: a header (magic, version, the index's length and
// its check), the index (each record's key, state, and its value's place,
// length and check) and the values. Anything that does not read back as
// written (a cut or damaged file, a value whose check fails) is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/bounded_cache.hpp"  // FileState
#include "util/kept_file_facts.hpp"  // KeptFilePlace
#include "util/regular_file.hpp"

namespace tallow {

// A kept value's bytes, valid while `holder` lives (the kept file's mapping,
// or the value itself).
struct KeptBytes {
    std::shared_ptr<const void> holder;
    std::string_view bytes;
};

class KeptFileBlobs {
public:
    // `file_name` inside the data folder's "listing" folder. A value over
    // `max_value_bytes` is not kept; the kept file holds at most `max_bytes`
    // of values, those this process used first.
    KeptFileBlobs(std::string file_name, uint64_t max_bytes, uint64_t max_value_bytes);
    KeptFileBlobs(const KeptFileBlobs&) = delete;
    KeptFileBlobs& operator=(const KeptFileBlobs&) = delete;

    // Whether a value is kept for the key under `state`, without reading it.
    bool holds(const std::string& key, const FileState& state);
    // The value kept for the key under `state`; none for another state, or
    // when the value does not read back as written. A record found under
    // another state is dropped at the next save.
    std::optional<std::string> find(const std::string& key, const FileState& state);
    // The same, without copying the value out of the kept file.
    std::optional<KeptBytes> find_bytes(const std::string& key, const FileState& state);
    // Replaces the key's record.
    void put(std::string key, const FileState& state, std::string value);
    // Writes the records when one changed since the last write, through a
    // temporary file and a rename; a failure leaves the old file.
    void save();
    // Forgets every record; the kept file is read again on next use.
    void reload();

private:
    struct Record {
        FileState state;
        uint64_t at = 0, size = 0, check = 0;  // in the kept file's values
        std::shared_ptr<const std::string> own;  // a value put here
        bool used = false, stale = false;
    };
    void load();  // with mu_ held
    // The key's record under `state` (a copy, with the file its value lies
    // in), marked used; none otherwise.
    // The kept file, open, and mapped when the system allowed it: a search
    // reads hundreds of small values, each a system call when read apart.
    struct ValuesFile {
        UniqueFd fd;
        const char* map = nullptr;
        uint64_t size = 0;
        ValuesFile() = default;
        ValuesFile(const ValuesFile&) = delete;
        ValuesFile& operator=(const ValuesFile&) = delete;
        ~ValuesFile();
    };
    struct Found {
        Record record;
        std::shared_ptr<const ValuesFile> file;
        uint64_t values_at = 0;
    };
    std::optional<Found> looked_up(const std::string& key, const FileState& state);
    // The bytes of a record that lies in the kept file; none when they cannot
    // be read or fail their check.
    std::optional<KeptBytes> read_value(const Record& r, const std::shared_ptr<const ValuesFile>& file,
                                          uint64_t values_at) const;

    const uint64_t max_bytes_, max_value_bytes_;
    std::mutex mu_;
    bool changed_ = false;
    KeptFilePlace place_;
    std::unordered_map<std::string, Record> records_;
    // The kept file as read, open for its values, and where they begin.
    std::shared_ptr<const ValuesFile> file_;
    uint64_t values_at_ = 0, values_size_ = 0;
};

// A check of bytes, to tell a damaged value from a good one (not a guard
// against a crafted file: the data folder is the user's own).
uint64_t blob_check(std::string_view bytes);

// A kept value written as eight-byte words and texts (a text as its length,
// then its bytes), and read back in the same order.
void put_kept_word(std::string& out, uint64_t v);
void put_kept_text(std::string& out, std::string_view text);
// A file's state as words: whether it is there, then its size, times and
// identity (zeros when it is not there).
void put_kept_state(std::string& out, const std::optional<FileState>& state);
class KeptWords {
public:
    explicit KeptWords(std::string_view bytes) : rest_(bytes) {}
    // The next word; 0 once the bytes run out, after which ok() is false.
    uint64_t word();
    // The next text; empty once the bytes run out, as above.
    std::string text();
    bool ok() const { return ok_; }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
    bool ok_ = true;
};

}  // namespace tallow
