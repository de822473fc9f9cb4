/*
 * Finds the metadata in a rollout's first line and remembers it under the file's path,
 * modification time in milliseconds and size. Lookups go from cheap to dear: the process-wide
 * cache, then for walked or opened files the record kept in the data folder, and last a parse of
 * the line itself. A changed time or size makes the cached entry miss, so nothing is invalidated
 * by hand. Failed reads are not stored, and the next call tries again.
 */
#include "agents/codex/storage/rollout_meta.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/stamped_cache.hpp"
#include "util/regular_file.hpp"

namespace fs = std::filesystem;

namespace tallow {

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

std::optional<CodexSessionMeta> read_session_meta(const fs::path& path) {
    std::optional<fs::path> resolved = resolve_rollout_path(path);
    // A path that did not resolve also skips this branch and is left to the rollout reader below,
    // as a compressed file is.
    if (resolved && !resolved->native().ends_with(".zst")) {
        // Only the first line counts: it is read in growing steps, so that a
        // session watched while it grows (its stamp, and so this cache entry,
        // changes at every append) costs about that line, not a whole buffer.
        auto file = open_regular_file(*resolved);
        if (!file) return std::nullopt;
        std::string line;
        uint64_t step = 512;
        for (;;) {
            const std::size_t old = line.size();
            line.resize(old + step);
            uint64_t got = 0;
            if (!pread_fully(file->fd.get(), line.data() + old, step, old, got)) return std::nullopt;
            line.resize(old + got);
            // The search starts at the newly read bytes, since the earlier steps found no newline
            // in theirs. Reads begin at offsets 0, 512, 1536 and so on, each step doubling up to 1
            // MiB.
            if (std::size_t nl = line.find('\n', old); nl != std::string::npos) {
                line.resize(nl + 1);
                break;
            }
            // A short read means the end of the file: a first line without a newline is parsed as
            // it stands.
            if (got < step) break;
            step = std::min<uint64_t>(step * 2, uint64_t(1) << 20);
        }
        if (line.empty()) return std::nullopt;
        return session_meta_from_first_line(line);
    }
    auto reader = open_codex_rollout(path);
    if (!reader) return std::nullopt;
    std::string line;
    auto got = (*reader)->read_line(line);
    if (!got || !*got) return std::nullopt;
    return session_meta_from_first_line(line);
}

namespace {

StampedCache<CodexSessionMeta>& meta_cache() {
    static StampedCache<CodexSessionMeta> cache;
    return cache;
}

}  // namespace

std::optional<CodexSessionMeta> cached_session_meta(const fs::path& path, int64_t modified_ms, uint64_t size) {
    if (auto hit = meta_cache().get(path, modified_ms, size)) return hit;
    std::optional<CodexSessionMeta> meta = read_session_meta(path);
    if (meta) meta_cache().put(path, modified_ms, size, *meta);
    return meta;
}

std::optional<CodexSessionMeta> walked_session_meta(const std::string& path, const struct stat& st,
                                                    std::optional<KeptActivity>* activity) {
    const FileStamp stamp = stamp_of(st);
    if (auto hit = meta_cache().get_text(path, stamp.modified_ms, stamp.size)) {
        // This hit returns before the data folder is asked, so the file is reported here;
        // `activity` stays as the caller set it.
        saw_rollout(path, st);
        return hit;
    }
    // A meta the data folder keeps is not copied into this process's cache:
    // the kept record answers the next walk as well, and a new process, whose
    // cache is empty, then looks every file up there alone.
    if (std::optional<CodexSessionMeta> kept = kept_rollout_meta(path, st, activity)) return kept;
    std::optional<CodexSessionMeta> meta = read_session_meta(fs::path(path));
    if (!meta) return std::nullopt;
    keep_rollout_meta(path, st, *meta);
    meta_cache().put_text(path, stamp.modified_ms, stamp.size, *meta);
    return meta;
}

std::optional<CodexSessionMeta> remember_session_meta(std::string_view path, int64_t modified_ms, uint64_t size,
                                                      std::string_view content) {
    std::size_t nl = content.find('\n');
    // The newline stays part of the line, as in read_session_meta; content without one is taken
    // whole.
    std::string_view line = nl == std::string_view::npos ? content : content.substr(0, nl + 1);
    if (line.empty()) return std::nullopt;
    std::optional<CodexSessionMeta> meta = session_meta_from_first_line(line);
    if (meta) meta_cache().put_text(path, modified_ms, size, *meta);
    return meta;
}

std::optional<CodexSessionMeta> remember_session_meta(std::string_view path, const struct stat& st,
                                                      std::string_view content) {
    const FileStamp stamp = stamp_of(st);
    if (std::optional<CodexSessionMeta> kept = kept_rollout_meta(path, st)) {
        // Unlike walked_session_meta, this copies the kept meta into the process cache, so a later
        // lookup with the same stamp hits there.
        meta_cache().put_text(path, stamp.modified_ms, stamp.size, *kept);
        return kept;
    }
    return remember_session_meta(path, stamp.modified_ms, stamp.size, content);
}

FileStamp stamp_of(const struct stat& st) {
    // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12345. A time before
    // 1970, such as -1 s and 500000000 ns, gives -500 and is stored as 0.
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return FileStamp{ms < 0 ? 0 : ms, static_cast<uint64_t>(st.st_size)};
}

}  // namespace tallow
