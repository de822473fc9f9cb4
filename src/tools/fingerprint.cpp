/*
 * Walks a path depth first and feeds a tagged, length-prefixed description of what it finds into
 * one SHA-256. The same budget and hasher pass by reference through the whole recursion, so the
 * limits hold for the tree as a whole and not per folder. The first error ends the walk and no
 * digest is given.
 */
#include "tools/fingerprint.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Writes the low byte first whatever the machine's byte order: 258 becomes 02 01 and six zero
// bytes.
void feed_u64(Sha256& h, uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    h.update(b, sizeof b);
}

// The length in front keeps neighbouring strings apart: "ab" then "c" would otherwise feed the
// same bytes as "a" then "bc".
void feed_bytes(Sha256& h, std::string_view s) {
    feed_u64(h, s.size());
    h.update(s);
}

std::unexpected<std::string> sys_error(int err) { return std::unexpected(os_error_text(err)); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// At most `limit` names of the folder, "." and ".." left out.
std::expected<std::vector<std::string>, int> list_names(const fs::path& dir, uint64_t limit) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        // fdopendir takes over the descriptor only on success, so it is closed here, with errno
        // saved before close can change it.
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    while (names.size() < limit) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            break;
        }
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    return names;
}

}  // namespace

std::expected<void, std::string> hash_tree_entry(const fs::path& path, WalkBudget& budget, Sha256& hasher) {
    if (auto ok = check_managed_path(path, true); !ok) return ok;
    if (budget.entries_left == 0) return std::unexpected(std::string("Too many files in the change preview"));
    // Holds the count before this entry is taken off. With 3 left, a folder uses one and lists up
    // to 3 names; the third child then finds 0 and fails the walk.
    const uint64_t before = budget.entries_left--;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Absence is a state with its own tag and not an error, so a path that appears later
        // changes the digest.
        if (errno == ENOENT) {
            hasher.update("missing");
            return {};
        }
        return std::unexpected("Cannot inspect " + path_text(path) + ": " + os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        hasher.update("link");
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
        while (true) {
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return sys_error(errno);
            // A full buffer may mean a cut-off target, so only a shorter result is accepted. A
            // 5-byte target first fills its 5 bytes, then is read again with 10.
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        feed_bytes(hasher, target);
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        hasher.update("dir");
        // Never more names than the budget could still take: a huge folder is
        // not read in full only to fail.
        auto names = list_names(path, before);
        if (!names) return sys_error(names.error());
        // readdir promises no order, and the digest must not depend on it.
        std::sort(names->begin(), names->end());  // byte order of the names
        feed_u64(hasher, names->size());
        for (const auto& name : *names) {
            feed_bytes(hasher, name);
            if (auto ok = hash_tree_entry(path / name, budget, hasher); !ok) return ok;
        }
        hasher.update("enddir");
        return {};
    }
    hasher.update("file");
    feed_u64(hasher, static_cast<uint64_t>(st.st_size));
    // A FIFO, socket or device counts by its metadata alone: opening a FIFO
    // would wait for a writer.
    if (!S_ISREG(st.st_mode)) return {};
    auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!file) return sys_error(file.error().err);
    char buf[8192];
    while (true) {
        // One byte beyond the budget at most: enough to tell that it is exceeded.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, budget.bytes_left + 1));
        const ssize_t n = ::read(file->fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error(errno);
        }
        if (n == 0) break;
        // A file that ends exactly at the budget passes: with 0 left, one byte is asked for and
        // the read returns 0.
        if (static_cast<uint64_t>(n) > budget.bytes_left)
            return std::unexpected(std::string("Files exceed the change preview size limit"));
        budget.bytes_left -= static_cast<uint64_t>(n);
        hasher.update(buf, static_cast<size_t>(n));
    }
    return {};
}

std::expected<std::string, std::string> fingerprint_tree(const fs::path& path) {
    WalkBudget budget;
    Sha256 hasher;
    if (auto ok = hash_tree_entry(path, budget, hasher); !ok) return std::unexpected(ok.error());
    return to_hex(hasher.finish());
}

}  // namespace tallow
