/*
 * Creates and removes the links that place a Skill folder in a store, with a marked copy where a
 * symbolic link cannot be made. create_link tries the link and falls back to install_copy, which
 * builds the copy under a temporary name beside its final place and renames it once complete.
 * remove_link_or_copy deletes nothing until it has confirmed what the path is: a link by its
 * chain, a copy by its marker, read again after the folder is moved aside. Several steps that
 * change the disk can be made to fail through one mutex-guarded hook that all threads share.
 */
#include "tools/skill_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "tools/skill_plan.hpp"
#include "tools/tool_paths.hpp"
#include "util/dirs.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::mutex fault_mu;
std::function<int(std::string_view, const fs::path&)> fault_hook;
// Keeps two copies started by different threads in the same millisecond from choosing the same
// name.
std::atomic<uint32_t> copy_counter{0};

std::optional<std::string> read_link_text(const fs::path& p) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// A link counts as present even when its target is gone, because lstat looks at the entry itself.
bool exists_own(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

std::string staging_stem(const fs::path& p) {
    if (!p.has_filename()) return "skill";
    const std::string n = p.filename().native();
    return is_valid_utf8(n) ? n : std::string("skill");
}

// Removes name below the open folder dirfd and returns 0 or an errno value. Names are looked up
// from open folders, not from full paths, so a rename higher up cannot redirect the walk. An entry
// that is already gone counts as removed; a link is unlinked without touching its target.
int remove_tree_at(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    // O_NOFOLLOW | O_DIRECTORY: a folder swapped for a link since the look-up
    // is refused, never entered.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), &::closedir);
    if (!d) {
        // Kept before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return err;
    }
    while (true) {
        // readdir returns null both at the end and on failure; clearing errno first is what tells
        // them apart.
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return errno;
            break;
        }
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (int err = remove_tree_at(::dirfd(d.get()), e->d_name); err != 0) return err;
    }
    d.reset();
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The managed-copy fallback of create_link.
std::expected<void, std::string> install_copy(const fs::path& target, const fs::path& link) {
    if (!link.has_parent_path()) return refuse("Link path has no parent: " + path_text(link));
    const fs::path marker_in_source = target / std::string(kCopyMarkerName);
    // The copy's own marker goes in under this name, so a source that has one would clash with it.
    if (exists_own(marker_in_source))
        return refuse("Cannot copy " + path_text(target) + ": it already contains a file named " +
                      std::string(kCopyMarkerName) + ", which is the name this app uses to mark managed copies.");
    const fs::path parent = link.parent_path();
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return refuse("Failed to create " + path_text(parent) + ": " + os_error_text(ec));
        fs::path temp;
        bool made = false;
        for (int i = 0; i < 8 && !made; ++i) {
            // The name looks like ".foo.copy-4321-1700000000000-0.tmp". It lies in the same parent
            // as the link, since a rename cannot cross file systems.
            temp = parent / ("." + staging_stem(link) + ".copy-" + std::to_string(::getpid()) + "-" +
                             std::to_string(now_ms()) + "-" + std::to_string(copy_counter.fetch_add(1)) + ".tmp");
            if (::mkdir(temp.c_str(), 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return refuse("Failed to create a temporary directory: " + os_error_text(errno));
            }
        }
        if (!made)
            return refuse("Failed to create a temporary directory under " + path_text(parent) +
                          ": the name kept being taken");
        auto drop = [&](std::string text) {
            (void)remove_tree_no_follow(temp);
            return refuse(std::move(text));
        };
        // Equal fingerprints before and after the copy show that the source held still; otherwise
        // the copy could mix old and new files.
        auto f1 = folder_fingerprint(target);
        if (!f1) return drop(f1.error());
        if (auto ok = copy_tree(target, temp); !ok) return drop(ok.error());
        auto f2 = folder_fingerprint(target);
        if (!f2) return drop(f2.error());
        if (*f1 != *f2) {
            (void)remove_tree_no_follow(temp);
            if (attempt == 0) continue;
            return refuse("Cannot copy " + path_text(target) + ": it kept changing while being copied");
        }
        // The copied root keeps the source folder's mode.
        struct stat src_st {};
        if (::stat(target.c_str(), &src_st) == 0) ::chmod(temp.c_str(), src_st.st_mode & 07777);
        auto cf = folder_fingerprint(temp);
        if (!cf) return drop(cf.error());
        // The marker records the final path, not the temporary one, because removal later compares
        // it with the place where the copy is found.
        CopyMarker m{std::string(kCopyMarkerKind), path_text(target), *f2, *cf, path_text(link)};
        const std::string bytes = encode_copy_marker(m);
        const fs::path marker = temp / std::string(kCopyMarkerName);
        UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        int err = fd.get() < 0 ? errno : skill_fs_fault("marker", marker);
        std::string_view rest(bytes);
        // write may take fewer bytes than asked, so the rest is offered again until none is left;
        // a call broken off by a signal is repeated.
        while (err == 0 && !rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        // Flushed before the rename, so that the marker's content is on disk by the time the copy
        // appears under its final name.
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        fd = UniqueFd();
        if (err != 0) return drop("Failed to write copy marker: " + os_error_text(err));
        err = skill_fs_fault("rename", link);
        // Should something have appeared at link meanwhile, this fails instead of replacing it,
        // and the copy is dropped.
        if (err == 0) err = rename_no_replace(temp, link);
        if (err != 0) return drop("Failed to install copied link: " + os_error_text(err));
        return {};
    }
    return refuse("Cannot copy " + path_text(target) + ": it kept changing while being copied");
}

}  // namespace

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void set_skill_fs_fault(std::function<int(std::string_view, const fs::path&)> fault) {
    std::lock_guard lock(fault_mu);
    fault_hook = std::move(fault);
}

// Returns 0 to go on or an errno value that callers treat as the step's own failure. The hook runs
// with the mutex held, so it must not call this function or set_skill_fs_fault, or it would lock
// itself out.
int skill_fs_fault(std::string_view step, const fs::path& path) {
    std::lock_guard lock(fault_mu);
    return fault_hook ? fault_hook(step, path) : 0;
}

// The kernel tests for an existing target and renames in one step, leaving no gap as a separate
// look-up would; a taken name comes back as EEXIST.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

int remove_tree_no_follow(const fs::path& path) {
    if (int err = skill_fs_fault("rmtree", path); err != 0) return err;
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().native();
    if (name.empty()) return EINVAL;
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return errno;
    int err = remove_tree_at(pfd, name.c_str());
    ::close(pfd);
    return err;
}

// Records the links passed one by one and sets target only when the chain ends at something that
// exists. A dangling end, an unreadable link or reaching kMaxLinkHops leaves it unset, and the hop
// limit is also what ends a cycle.
LinkChain follow_link_chain(const fs::path& path) {
    LinkChain chain;
    fs::path q = path;
    while (true) {
        if (!is_link(q)) break;
        auto dest = read_link_text(q);
        if (!dest) return chain;
        fs::path next(*dest);
        if (!next.is_absolute() && q.has_parent_path()) next = q.parent_path() / next;
        chain.hops.push_back(next);
        q = next;
        if (chain.hops.size() == kMaxLinkHops) return chain;
    }
    struct stat st {};
    if (::stat(q.c_str(), &st) == 0) chain.target = q;
    return chain;
}

std::expected<void, std::string> create_link(const fs::path& target, const fs::path& link) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse("Link source is not a directory: " + path_text(target));
    if (exists_own(link)) return refuse("Link target already exists: " + path_text(link));
    if (link.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(link.parent_path(), ec);
        if (ec) return refuse("Failed to create link parent directory: " + os_error_text(ec));
    }
    // The target text is stored as given, so the link reads as the user named it.
    int err = skill_fs_fault("symlink", link);
    // Any failure to link leads to the copy, whatever the errno; if the name was taken meanwhile,
    // the copy's final rename refuses it.
    if (err == 0 && ::symlink(target.c_str(), link.c_str()) == 0) return {};
    return install_copy(target, link);
}

// With expected set, the path must be a link to that folder or a managed copy of it. Without it,
// only a link that resolves to nothing may go. A refusal before the unlink or the staging rename
// leaves the disk as it was.
std::expected<void, std::string> remove_link_or_copy(const fs::path& path, const std::optional<fs::path>& expected) {
    const fs::path p = strip_verbatim_prefix(path);
    const std::string shown = path_text(p);
    if (is_link(p)) {
        if (expected) {
            auto chain = follow_link_chain(p);
            std::optional<fs::path> d = chain.target;
            // When the chain leads nowhere, the first target text stands in, so a link to a folder
            // since deleted can still be matched.
            if (!d) {
                auto dest = read_link_text(p);
                if (dest) {
                    d = fs::path(*dest);
                    if (!d->is_absolute() && p.has_parent_path()) d = p.parent_path() / *d;
                }
            }
            if (!d || !same_skill_path(*d, *expected))
                return refuse("Refusing to remove " + shown + ": it does not point at " + path_text(*expected));
        } else if (follow_link_chain(p).target) {
            return refuse("Refusing to remove " + shown +
                          ": it still resolves to something. Use PointingAt when you know what it should point to.");
        }
        int err = skill_fs_fault("unlink", p);
        if (err == 0 && ::unlink(p.c_str()) != 0) err = errno;
        if (err != 0) return refuse("Failed to remove link: " + os_error_text(err));
        return {};
    }
    if (!expected)
        return refuse("Refusing to remove " + shown + ": it is not a link, so there is no broken link to clean up");
    auto marker = read_copy_marker(p);
    if (!marker) return refuse("Refusing to remove " + shown + ": it is not a link or a managed copy");
    if (!same_skill_path(fs::path(marker->original), *expected))
        return refuse("Refusing to remove " + shown + ": it is a copy of " + marker->original + ", not of " +
                      path_text(*expected));
    if (!p.has_parent_path()) return refuse("Managed copy has no parent: " + shown);
    // Moving the copy aside by one rename frees its name at once and lets the marker be read again
    // where users of p no longer reach it.
    const fs::path staged = p.parent_path() / ("." + staging_stem(p) + ".removing-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(now_ms()) + ".tmp");
    int err = skill_fs_fault("rename", p);
    if (err == 0) err = rename_no_replace(p, staged);
    if (err != 0) return refuse("Failed to stage " + shown + " for removal: " + os_error_text(err));
    // Verified again where it now lies: the marker must still say the same.
    auto again = read_marker_file(staged);
    // copy_path is held against p and not staged, since the marker was written for the place the
    // copy had.
    const bool intact = again && same_skill_path(fs::path(again->original), *expected) &&
                        same_skill_path(fs::path(again->copy_path), p);
    if (!intact) {
        (void)rename_no_replace(staged, p);
        return refuse("Refusing to remove " + shown + ": it changed while we were verifying it");
    }
    // A failure here leaves the remainder under the staged name, while p is already free.
    if (int rm = remove_tree_no_follow(staged); rm != 0) return refuse("Failed to remove copied link: " + os_error_text(rm));
    return {};
}

}  // namespace tallow
