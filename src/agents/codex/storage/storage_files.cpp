#include "agents/codex/storage/storage_files.hpp"

#include <bit>
#include <functional>
#include <sys/stat.h>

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
// find_latest_db of the home for a prefix.
using LatestDb = std::function<std::optional<fs::path>(std::string_view)>;

fs::path wal_companion(const fs::path& db) { return fs::path(db.native() + "-wal"); }

std::vector<fs::path> storage_files_with(std::string_view session, const ThreadFiles& thread_files,
                                         const LatestDb& latest_db) {
    if (!has_codex_locator_prefix(session)) {
        Result<std::vector<fs::path>> files = thread_files(session);
        if (!files) return {};
        if (!files->empty()) return std::move(*files);
    }
    std::vector<fs::path> out;
    for (std::string_view prefix : {kStateDbPrefix, kThreadHistoryDbPrefix}) {
        std::optional<fs::path> db = latest_db(prefix);
        if (!db) continue;
        out.push_back(*db);
        fs::path wal = wal_companion(*db);
        std::error_code ec;
        if (fs::is_regular_file(wal, ec)) out.push_back(std::move(wal));
    }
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

using KnownTimes = std::function<std::optional<FileTimes>(const fs::path&)>;

uint64_t stamp_with(std::string_view session, const ThreadFiles& thread_files, const LatestDb& latest_db,
                    const KnownTimes& known) {
    std::vector<fs::path> paths = storage_files_with(session, thread_files, latest_db);
    if (!has_codex_locator_prefix(session)) paths.emplace_back(std::string(session));
    for (std::string_view prefix : {kStateDbPrefix, kThreadHistoryDbPrefix}) {
        if (std::optional<fs::path> db = latest_db(prefix)) {
            paths.push_back(wal_companion(*db));
            paths.push_back(std::move(*db));
        }
    }
    SipHash13 h;
    for (const fs::path& p : paths) {
        hash_path(h, p);
        std::optional<FileTimes> times = known(p);
        if (!times) {
            struct stat st{};
            if (::stat(p.c_str(), &st) != 0) continue;
            times = FileTimes{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                                                                     static_cast<uint64_t>(st.st_mtim.tv_nsec)};
        }
        h.write_u64(times->size);
        h.write_u64(1);
        h.write_u64(times->modified_ns);
    }
    return h.finish();
}

}  // namespace

std::vector<fs::path> session_storage_files(const fs::path& codex_home, std::string_view session) {
    return storage_files_with(
        session, [&](std::string_view s) { return thread_rollout_files(codex_home, s); },
        [&](std::string_view prefix) { return find_latest_db(codex_home, prefix); });
}

std::vector<fs::path> session_storage_files(const CodexHomeSnapshot& snapshot, std::string_view session) {
    return storage_files_with(
        session, [&](std::string_view s) { return snapshot.thread_rollout_files(s); },
        [&](std::string_view prefix) { return snapshot.latest_db(prefix); });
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
    return stamp_with(
        session, [&](std::string_view s) { return thread_rollout_files(codex_home, s); },
        [&](std::string_view prefix) { return find_latest_db(codex_home, prefix); },
        [](const fs::path&) { return std::optional<FileTimes>(); });
}

uint64_t storage_change_stamp(const CodexHomeSnapshot& snapshot, std::string_view session) {
    // A rollout file that the snapshot's walk read counts as it was read: a
    // change since then still changes the stamp at the next look.
    return stamp_with(
        session, [&](std::string_view s) { return snapshot.thread_rollout_files(s); },
        [&](std::string_view prefix) { return snapshot.latest_db(prefix); },
        [&](const fs::path& p) { return snapshot.read_times(p); });
}

}  // namespace tallow
