#include "util/file_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <openssl/rand.h>

#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return os_error_text(err); }

// Taken when the program is loaded, before any file of its own is written.
const struct timespec process_start = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}();

bool before_start(const struct timespec& t) {
    return t.tv_sec < process_start.tv_sec || (t.tv_sec == process_start.tv_sec && t.tv_nsec < process_start.tv_nsec);
}

std::mutex fault_mu;
std::function<int(std::string_view)> fault_hook;

int injected(std::string_view step) {
    std::lock_guard lock(fault_mu);
    return fault_hook ? fault_hook(step) : 0;
}

// A temporary file in the folder `dirfd`, filled, given its mode and flushed;
// its name comes back. The name starts with a dot and does not end with
// ".jsonl", so that no agent or listing takes it for a session.
std::expected<std::string, int> stage(int dirfd, std::string_view bytes, const StagedWriteSteps& steps) {
    remove_stale_temp_files(dirfd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        unsigned char r[6] = {};
        if (RAND_bytes(r, sizeof r) != 1) r[0] = static_cast<unsigned char>(attempt);
        std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
        const std::string name = std::string(".tallowmere-") + suffix + ".tmp";
        // O_EXCL: never an existing file (nor a link planted under that name).
        const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                steps.createMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(errno);
        }
        int err = injected("write");
        if (err == 0 && !write_all(fd, bytes)) err = errno;
        if (err == 0 && steps.mode) {
            err = injected("mode");
            if (err == 0 && ::fchmod(fd, *steps.mode & 07777) != 0) err = errno;
        }
        if (err == 0) {
            err = injected("flush");
            if (err == 0 && ::fsync(fd) != 0) err = errno;
        }
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlinkat(dirfd, name.c_str(), 0);
            return std::unexpected(err);
        }
        return name;
    }
    return std::unexpected(EEXIST);
}

// Gives the temporary file `temp` the name `name` unless something has it.
int take_free_name(int dirfd, const std::string& temp, const std::string& name) {
    if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that kind of rename: a hard link also refuses an
    // existing name.
    const int err = ::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    return err;
}

}  // namespace

void set_staged_write_fault(std::function<int(std::string_view step)> fault) {
    std::lock_guard lock(fault_mu);
    fault_hook = std::move(fault);
}

std::expected<void, std::string> staged_write(const fs::path& dir, const std::string& name, std::string_view bytes,
                                              const StagedWriteSteps& steps) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) return std::unexpected(errno_text(errno));
    auto temp = stage(d.get(), bytes, steps);
    if (!temp) return std::unexpected(errno_text(temp.error()));
    if (steps.recheck) {
        if (auto ok = steps.recheck(); !ok) {
            ::unlinkat(d.get(), temp->c_str(), 0);
            return ok;
        }
    }
    int err = injected("rename");
    if (err == 0 && steps.keepExisting) {
        err = take_free_name(d.get(), *temp, name);
    } else if (err == 0 && ::renameat(d.get(), temp->c_str(), d.get(), name.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(d.get(), temp->c_str(), 0);
        return std::unexpected(steps.renameError ? steps.renameError(err) : errno_text(err));
    }
    // The rename is only durable once the folder is flushed.
    if (::fsync(d.get()) != 0 && steps.folderFlushRequired) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> write_new_file(const fs::path& dir, const std::string& name, std::string_view bytes,
                                                mode_t mode) {
    // Taking the name without replacing: a session that appeared under it in
    // the meantime stays as it is.
    return staged_write(dir, name, bytes, {.mode = mode, .keepExisting = true});
}

namespace {

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

std::expected<void, std::string> replace_regular_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_text(EINVAL));
    return staged_write(folder_of(path), path.filename().native(), bytes, {.mode = st.st_mode});
}

std::expected<void, std::string> put_private_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    // Staged owner-only from its creation, so the bytes are never readable by others.
    return staged_write(folder_of(path), path.filename().native(), bytes,
                        {.mode = mode, .folderFlushRequired = true});
}

size_t remove_stale_temp_files(int dirfd) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(".tallowmere-") || !name.ends_with(".tmp")) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!before_start(st.st_mtim)) continue;
        if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

size_t remove_stale_temp_files(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const size_t removed = remove_stale_temp_files(fd);
    ::close(fd);
    return removed;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace tallow
