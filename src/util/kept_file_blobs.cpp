/*
 * Keeps one value per key, stored with the state of the file it belongs to, in a single file on
 * disk. load() reads that file's header and index, and lookups compare the caller's state with the
 * record's before value bytes are read and checked. New values stay in memory until save() writes
 * the records that are not stale and fit the bound into a replacement file. The record table is
 * guarded by mu_, while find_bytes() reads value bytes after the lock is released. The functions
 * at the end pack words and texts into a string and read them back.
 */
#include "util/kept_file_blobs.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>


namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'T', 'M', 'K', 'B'};
// load() ignores a file with another number, so a change to the layout save() writes needs a new
// one.
constexpr uint32_t kVersion = 1;
// magic, version, the index's length, its check, the number of records
constexpr size_t kHeaderBytes = 4 + 4 + 8 + 8 + 8;

uint64_t load_word(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Reads fixed-size numbers and texts off the index, failing once past its end.
struct Cursor {
    std::string_view bytes;
    size_t at = 0;
    bool ok = true;
    template <class T>
    T number() {
        T v{};
        // at never passes the end, so the subtraction cannot wrap. A failure sticks: later reads
        // give zero or an empty text, and the caller can test ok once after a group.
        if (!ok || bytes.size() - at < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, bytes.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string_view text(size_t n) {
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return {};
        }
        std::string_view s = bytes.substr(at, n);
        at += n;
        return s;
    }
};

}  // namespace

uint64_t blob_check(std::string_view bytes) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // The length goes in first, because the tail below is filled up with zeros: without it, a text
    // and the same text with a zero byte added could get the same check. Stored files hold these
    // results, so a change here makes existing ones fail the check.
    uint64_t h = 0x243F6A8885A308D3ull ^ (bytes.size() * kMul);
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        h = (h ^ load_word(bytes.data() + i)) * kMul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    h = (h ^ tail) * kMul;
    h ^= h >> 32;
    return h;
}

KeptFileBlobs::KeptFileBlobs(std::string file_name, uint64_t max_bytes, uint64_t max_value_bytes)
    : max_bytes_(max_bytes), max_value_bytes_(max_value_bytes), place_(std::move(file_name)) {}

// Call with mu_ held. Once the place has moved, everything is emptied first, so each early return
// after that leaves an empty table, never part of a file.
void KeptFileBlobs::load() {
    if (!place_.moved()) return;
    records_.clear();
    file_.reset();
    values_at_ = values_size_ = 0;
    changed_ = false;
    const std::optional<fs::path>& p = place_.read_from();
    if (!p) return;
    auto file = open_regular_file(*p);
    if (!file) return;
    const uint64_t size = static_cast<uint64_t>(file->st.st_size);
    if (size < kHeaderBytes) return;
    auto values = std::make_shared<ValuesFile>();
    values->fd = std::move(file->fd);
    // The program replaces its kept files by a rename, never in place, so the
    // mapped bytes stay those checked here for as long as they are read.
    if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, values->fd.get(), 0); map != MAP_FAILED) {
        values->map = static_cast<const char*>(map);
        values->size = size;
    }
    // The header and the index are read off the mapping, or into memory
    // when there is none.
    std::string read;
    // Without a mapping the view points into read, which the next call overwrites; so the header
    // is copied into head before the index is fetched.
    const auto bytes_at = [&](uint64_t at, uint64_t n) -> std::optional<std::string_view> {
        if (values->map) return std::string_view(values->map + at, n);
        read.assign(n, '\0');
        if (!pread_exact(values->fd.get(), read.data(), n, static_cast<off_t>(at))) return std::nullopt;
        return std::string_view(read);
    };
    char head[kHeaderBytes];
    const auto head_bytes = bytes_at(0, kHeaderBytes);
    if (!head_bytes) return;
    std::memcpy(head, head_bytes->data(), kHeaderBytes);
    uint32_t version;
    std::memcpy(&version, head + 4, sizeof version);
    const uint64_t index_size = load_word(head + 8), index_check = load_word(head + 16), count = load_word(head + 24);
    // An index is a few hundred bytes a record: a damaged length is not
    // taken for the room to read it into.
    constexpr uint64_t kMostIndexBytes = uint64_t{64} << 20;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || version != kVersion || index_size > size - kHeaderBytes ||
        index_size > kMostIndexBytes)
        return;
    const auto index = bytes_at(kHeaderBytes, index_size);
    if (!index || blob_check(*index) != index_check) return;
    const uint64_t values_size = size - kHeaderBytes - index_size;
    Cursor c{*index};
    std::unordered_map<std::string, Record> records;
    // The fields must be read in the order save() writes them. A count too large ends once the
    // index runs out.
    for (uint64_t i = 0; i < count && c.ok; ++i) {
        const std::string_view key = c.text(c.number<uint32_t>());
        Record r;
        r.state.size = c.number<uint64_t>();
        r.state.modifiedNs = c.number<int64_t>();
        r.state.changedNs = c.number<int64_t>();
        r.state.device = c.number<uint64_t>();
        r.state.inode = c.number<uint64_t>();
        r.at = c.number<uint64_t>();
        r.size = c.number<uint64_t>();
        r.check = c.number<uint64_t>();
        // Testing the offset first keeps the subtraction from wrapping: with 100 value bytes,
        // offset 90 and size 20 fail, since only 10 remain.
        if (!c.ok || r.at > values_size || r.size > values_size - r.at) return;
        records.insert_or_assign(std::string(key), std::move(r));
    }
    if (!c.ok || c.at != index->size()) return;
    records_ = std::move(records);
    file_ = std::move(values);
    values_at_ = kHeaderBytes + index_size;
    values_size_ = values_size;
}

// Returns the file along with the record, so the caller can read the value without the lock even
// if save() or reload() drops file_ meanwhile.
std::optional<KeptFileBlobs::Found> KeptFileBlobs::looked_up(const std::string& key, const FileState& state) {
    std::lock_guard lock(mu_);
    load();
    auto it = records_.find(key);
    if (it == records_.end() || it->second.stale) return std::nullopt;
    if (!(it->second.state == state)) {
        // The file changed since: its record is of no more use.
        it->second.stale = true;
        changed_ = true;
        return std::nullopt;
    }
    // save() writes used records first. changed_ stays as it is, so lookups that match cause no
    // rewrite.
    it->second.used = true;
    return Found{it->second, file_, values_at_};
}

KeptFileBlobs::ValuesFile::~ValuesFile() {
    if (map) ::munmap(const_cast<char*>(map), size);
}

std::optional<KeptBytes> KeptFileBlobs::read_value(const Record& r, const std::shared_ptr<const ValuesFile>& file,
                                                   uint64_t values_at) const {
    // A value from put() is still in memory and has no check to compare.
    if (r.own) return KeptBytes{r.own, *r.own};
    if (!file) return std::nullopt;
    KeptBytes value;
    if (file->map && values_at + r.at + r.size <= file->size) {
        // The result shares ownership of the mapping, so its bytes stay valid after the table has
        // moved to another file.
        value = KeptBytes{file, std::string_view(file->map + values_at + r.at, r.size)};
    } else {
        auto read = std::make_shared<std::string>(r.size, '\0');
        if (!pread_exact(file->fd.get(), read->data(), read->size(), static_cast<off_t>(values_at + r.at)))
            return std::nullopt;
        value = KeptBytes{read, *read};
    }
    if (blob_check(value.bytes) != r.check) return std::nullopt;
    return value;
}

// Reads no value bytes, so true does not promise that find_bytes() will succeed.
bool KeptFileBlobs::holds(const std::string& key, const FileState& state) { return looked_up(key, state).has_value(); }

std::optional<KeptBytes> KeptFileBlobs::find_bytes(const std::string& key, const FileState& state) {
    auto found = looked_up(key, state);
    if (!found) return std::nullopt;
    auto value = read_value(found->record, found->file, found->values_at);
    if (!value) {
        // Damaged: not written again.
        std::lock_guard lock(mu_);
        // The lock was free during the read, so the record is looked up again; a value put in the
        // meantime is in memory and is left alone.
        auto it = records_.find(key);
        if (it != records_.end() && it->second.state == state && !it->second.own) {
            it->second.stale = true;
            changed_ = true;
        }
    }
    return value;
}

std::optional<std::string> KeptFileBlobs::find(const std::string& key, const FileState& state) {
    auto value = find_bytes(key, state);
    if (!value) return std::nullopt;
    return std::string(value->bytes);
}

void KeptFileBlobs::put(std::string key, const FileState& state, std::string value) {
    std::lock_guard lock(mu_);
    load();
    if (value.size() > max_value_bytes_) {
        // Too large to keep: whatever the key held is of an older state.
        if (auto it = records_.find(key); it != records_.end() && !it->second.stale) {
            it->second.stale = true;
            changed_ = true;
        }
        return;
    }
    Record r;
    r.state = state;
    r.size = value.size();
    r.own = std::make_shared<const std::string>(std::move(value));
    r.used = true;
    records_.insert_or_assign(std::move(key), std::move(r));
    changed_ = true;
}

void KeptFileBlobs::save() {
    std::lock_guard lock(mu_);
    // The data folder may have moved since the records were read (a test's).
    if (!changed_ || !place_.still_there()) return;
    // The records this process used first, then the rest, each while the
    // values stay within the bound.
    std::vector<const std::pair<const std::string, Record>*> order;
    // The pointers stay valid because records_ is not altered until the file has been written.
    order.reserve(records_.size());
    for (const bool used : {true, false})
        for (const auto& entry : records_)
            if (!entry.second.stale && entry.second.used == used) order.push_back(&entry);
    std::string index, values;
    uint64_t count = 0;
    for (const auto* entry : order) {
        const Record& r = entry->second;
        // min() keeps the subtraction from wrapping. With a bound of 100 and 70 bytes taken, a
        // value of 40 is passed over, but a later one of 20 still fits.
        if (r.size > max_bytes_ - std::min(max_bytes_, values.size())) continue;
        auto value = read_value(r, file_, values_at_);
        if (!value) continue;
        const std::string_view kept = value->bytes;
        put_u32(index, static_cast<uint32_t>(entry->first.size()));
        index += entry->first;
        put_u64(index, r.state.size);
        put_u64(index, static_cast<uint64_t>(r.state.modifiedNs));
        put_u64(index, static_cast<uint64_t>(r.state.changedNs));
        put_u64(index, r.state.device);
        put_u64(index, r.state.inode);
        // The offset counts from the start of the values, so it is written before this value is
        // added.
        put_u64(index, values.size());
        put_u64(index, kept.size());
        put_u64(index, blob_check(kept));
        values += kept;
        ++count;
    }
    std::string bytes(kMagic, sizeof kMagic);
    put_u32(bytes, kVersion);
    put_u64(bytes, index.size());
    put_u64(bytes, blob_check(index));
    put_u64(bytes, count);
    bytes += index;
    bytes += values;
    changed_ = false;
    // After a failed replacement the records and the old file stay in use.
    if (!place_.replace(bytes)) return;
    // The values put here are read from the new file from now on.
    records_.clear();
    file_.reset();
    place_.forget();
}

// Values put but not yet saved are dropped as well.
void KeptFileBlobs::reload() {
    std::lock_guard lock(mu_);
    records_.clear();
    file_.reset();
    values_at_ = values_size_ = 0;
    changed_ = false;
    place_.forget();
}

void put_kept_word(std::string& out, uint64_t v) {
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(bytes, 8);
}

// The length in front lets a text hold any bytes: abc takes 8 + 3 bytes.
void put_kept_text(std::string& out, std::string_view text) {
    put_kept_word(out, text.size());
    out += text;
}

void put_kept_state(std::string& out, const std::optional<FileState>& state) {
    // Six words are written with or without a state, so a reader must take the five after the flag
    // in both cases.
    put_kept_word(out, state ? 1 : 0);
    const FileState s = state.value_or(FileState{});
    for (uint64_t v : {s.size, static_cast<uint64_t>(s.modifiedNs), static_cast<uint64_t>(s.changedNs), s.device, s.inode})
        put_kept_word(out, v);
}

uint64_t KeptWords::word() {
    if (!ok_ || rest_.size() < 8) {
        ok_ = false;
        return 0;
    }
    uint64_t v;
    std::memcpy(&v, rest_.data(), 8);
    rest_.remove_prefix(8);
    return v;
}

std::string KeptWords::text() {
    const uint64_t length = word();
    // The length is tested before the copy, so a damaged one reserves nothing. An empty text with
    // ok_ still set is a valid result.
    if (!ok_ || length > rest_.size()) {
        ok_ = false;
        return {};
    }
    std::string out(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return out;
}

}  // namespace tallow
