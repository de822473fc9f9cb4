#include "agents/codex/storage/storage_files.hpp"

#include <bit>
#include <functional>

#include "agents/codex/storage/codex_db.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_meta.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

// SipHash-1-3 with a streaming interface (one compression round per 8-byte
// block, three finalisation rounds).
class SipHash13 {
public:
    explicit SipHash13(uint64_t k0 = 0, uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        while (n > 0) {
            tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
            --n;
            if (ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    void write_u64(uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 8);
    }

    uint64_t finish() const {
        SipHash13 s = *this;
        uint64_t b = (static_cast<uint64_t>(s.total_ & 0xff) << 56) | s.tail_;
        s.compress(b);
        s.v2_ ^= 0xff;
        for (int i = 0; i < 3; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    void compress(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    unsigned ntail_ = 0;
    uint64_t total_ = 0;
};

using ThreadFiles = std::function<Result<std::vector<fs::path>>(std::string_view)>;

// A newest database of the home, with what a look at it and at its "-wal"
// found.
struct FoundDb {
    fs::path path;
    CodexHomeSnapshot::DbLook look;
};
// The newest database for a prefix.
using LatestDb = std::function<std::optional<FoundDb>(std::string_view)>;

fs::path wal_companion(const fs::path& db) { return fs::path(db.native() + "-wal"); }

// find_latest_db of the home, looked at now.
std::optional<FoundDb> look_at_latest_db(const fs::path& codex_home, std::string_view prefix) {
    std::optional<fs::path> db = find_latest_db(codex_home, prefix);
    if (!db) return std::nullopt;
    FoundDb found{std::move(*db), {}};
    found.look.db = file_times(found.path);
    found.look.wal = file_times(wal_companion(found.path), &found.look.wal_regular);
    return found;
}

// The storage files, each with its size and time when the look at the
// databases already found them.
using StorageFiles = std::vector<std::pair<fs::path, std::optional<std::optional<FileTimes>>>>;

StorageFiles storage_files_with(std::string_view session, const ThreadFiles& thread_files, const LatestDb& latest_db) {
    StorageFiles out;
    if (!has_codex_locator_prefix(session)) {
        Result<std::vector<fs::path>> files = thread_files(session);
        if (!files) return {};
        for (fs::path& f : *files) out.emplace_back(std::move(f), std::nullopt);
        if (!out.empty()) return out;
    }
    for (std::string_view prefix : {kStateDbPrefix, kThreadHistoryDbPrefix}) {
        std::optional<FoundDb> db = latest_db(prefix);
        if (!db) continue;
        out.emplace_back(db->path, db->look.db);
        if (db->look.wal_regular) out.emplace_back(wal_companion(db->path), db->look.wal);
    }
    return out;
}

std::vector<fs::path> paths_of(StorageFiles files) {
    std::vector<fs::path> out;
    out.reserve(files.size());
    for (auto& [path, times] : files) out.push_back(std::move(path));
    return out;
}

// A path as components (separators and repeated separators do not count),
// each followed by a 0 byte, then the number of bytes fed.
void hash_path(SipHash13& h, const fs::path& path) {
    uint64_t fed = 0;
    for (const fs::path& part : path) {
        if (part.empty()) continue;
        const std::string& text = part.native();
        h.write(text.data(), text.size());
        const unsigned char zero = 0;
        h.write(&zero, 1);
        fed += text.size() + 1;
    }
    h.write_u64(fed);
}

// The newest database as the snapshot found it.
std::optional<FoundDb> snapshot_db(const CodexHomeSnapshot& snapshot, std::string_view prefix) {
    std::optional<fs::path> db = snapshot.latest_db(prefix);
    if (!db) return std::nullopt;
    return FoundDb{std::move(*db), *snapshot.db_look(prefix)};
}

using KnownTimes = std::function<std::optional<FileTimes>(const fs::path&)>;

uint64_t stamp_with(std::string_view session, const ThreadFiles& thread_files, const LatestDb& latest_db,
                    const KnownTimes& known) {
    StorageFiles files = storage_files_with(session, thread_files, latest_db);
    if (!has_codex_locator_prefix(session)) files.emplace_back(std::string(session), std::nullopt);
    for (std::string_view prefix : {kStateDbPrefix, kThreadHistoryDbPrefix}) {
        if (std::optional<FoundDb> db = latest_db(prefix)) {
            files.emplace_back(wal_companion(db->path), db->look.wal);
            files.emplace_back(std::move(db->path), db->look.db);
        }
    }
    SipHash13 h;
    for (const auto& [p, looked] : files) {
        hash_path(h, p);
        std::optional<FileTimes> times = looked ? *looked : known(p);
        if (!looked && !times) times = file_times(p);
        if (!times) continue;
        h.write_u64(times->size);
        h.write_u64(1);
        h.write_u64(times->modified_ns);
    }
    return h.finish();
}

}  // namespace

std::vector<fs::path> session_storage_files(const fs::path& codex_home, std::string_view session) {
    return paths_of(storage_files_with(
        session, [&](std::string_view s) { return thread_rollout_files(codex_home, s); },
        [&](std::string_view prefix) { return look_at_latest_db(codex_home, prefix); }));
}

std::vector<fs::path> session_storage_files(const CodexHomeSnapshot& snapshot, std::string_view session) {
    return paths_of(storage_files_with(
        session, [&](std::string_view s) { return snapshot.thread_rollout_files(s); },
        [&](std::string_view prefix) { return snapshot_db(snapshot, prefix); }));
}

std::vector<fs::path> session_storage_trees(const fs::path& codex_home, std::string_view session) {
    if (has_codex_locator_prefix(session)) return {};
    const fs::path file{std::string(session)};
    // A compressed name, or a file that is not there, is found through more
    // than the trees.
    if (resolve_rollout_path(file) != file) return {};
    std::optional<FileStamp> stamp = file_stamp(file);
    if (!stamp) return {};
    std::optional<CodexSessionMeta> meta = cached_session_meta(file, stamp->modified_ms, stamp->size);
    if (!meta || meta->id.empty()) return {};
    return rollout_trees(codex_home);
}

bool storage_file_settled(const fs::path& created) {
    if (!is_rollout_file_name(created.filename().native())) return true;
    std::optional<FileStamp> stamp = file_stamp(created);
    return !stamp || cached_session_meta(created, stamp->modified_ms, stamp->size).has_value();
}

uint64_t storage_change_stamp(const fs::path& codex_home, std::string_view session) {
    // The databases are looked at once for the stamp, not once per use.
    std::optional<FoundDb> dbs[2];
    bool looked[2] = {false, false};
    return stamp_with(
        session, [&](std::string_view s) { return thread_rollout_files(codex_home, s); },
        [&](std::string_view prefix) {
            const int k = prefix == kStateDbPrefix ? 0 : 1;
            if (!looked[k]) dbs[k] = look_at_latest_db(codex_home, prefix);
            looked[k] = true;
            return dbs[k];
        },
        [](const fs::path&) { return std::optional<FileTimes>(); });
}

uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session) {
    bool settled = false;
    return storage_change_stamp(snapshot, session, settled);
}

uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session, bool& settled) {
    // A rollout file that the snapshot's walk read counts as it was read, and
    // the databases as the snapshot first looked at them: a change since then
    // still changes the stamp at the next look.
    settled = has_codex_locator_prefix(session) || snapshot.walked(session);
    return stamp_with(
        session, [&](std::string_view s) { return snapshot.thread_rollout_files(s); },
        [&](std::string_view prefix) { return snapshot_db(snapshot, prefix); },
        [&](const fs::path& p) {
            std::optional<FileTimes> times = snapshot.read_times(p);
            if (!times) settled = false;  // looked at afresh
            return times;
        });
}

}  // namespace tallow
