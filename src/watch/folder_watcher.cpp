/*
 * Turns inotify events on a set of folders into callback calls made on one reader thread. That
 * thread sleeps in poll until the inotify descriptor or the stop eventfd is ready. Folders may be
 * added while it runs, so the list from watch descriptor to folder is shared under folders_mu_.
 * Shutdown signals the eventfd and joins the thread before either descriptor is closed.
 */
#include "watch/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallow {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kEntriesMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

FolderEventKind folder_event_kind(uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) return FolderEventKind::Create;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) return FolderEventKind::Remove;
    // A metadata change (touch) counts as a modification; the check then finds
    // the messages unchanged.
    if (mask & (IN_MODIFY | IN_ATTRIB)) return FolderEventKind::Modify;
    // Only the end of a write lands here; the writes themselves came as IN_MODIFY.
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) return FolderEventKind::Access;
    return FolderEventKind::Other;
}

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(Callback callback) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return std::unexpected(errno_text(errno));
    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(in);
        return std::unexpected(errno_text(e));
    }
    std::unique_ptr<FolderWatcher> w(new FolderWatcher(in, ev, std::move(callback)));
    // The thread starts once the object is whole. If it cannot start, reader_ is not joinable, so
    // the destructor just closes both descriptors.
    try {
        w->reader_ = std::thread([raw = w.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return w;
}

FolderWatcher::FolderWatcher(int inotify_fd, int stop_fd, Callback callback)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), callback_(std::move(callback)) {}

FolderWatcher::~FolderWatcher() {
    // The join waits for a callback in progress, so the watcher must not be destroyed from its own
    // callback.
    if (reader_.joinable()) {
        const uint64_t one = 1;
        while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        reader_.join();
    }
    ::close(inotify_fd_);  // removes every watch of this instance
    ::close(stop_fd_);
}

std::expected<void, std::string> FolderWatcher::watch(const std::filesystem::path& folder, FolderEvents events) {
    // Adding a folder that is already watched returns the same descriptor and replaces its event
    // mask.
    int wd = inotify_add_watch(inotify_fd_, folder.c_str(), events == FolderEvents::All ? kWatchMask : kEntriesMask);
    if (wd < 0) return std::unexpected(errno_text(errno));
    std::lock_guard lock(folders_mu_);
    for (auto& [have, name] : folders_)
        if (have == wd) {
            name = folder;
            return {};
        }
    folders_.emplace_back(wd, folder);
    return {};
}

void FolderWatcher::run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the inotify descriptor, so a stop wins over events still queued.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            callback_(FolderNotification{true, FolderEventKind::Other, {}});
            continue;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            // Records vary in length: the header, then len bytes of padded name. Advancing here
            // lets each continue below reach the next record.
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                callback_(FolderNotification{true, FolderEventKind::Other, {}});
                continue;
            }
            // Tells only that a watch has ended, not that an entry changed.
            if (e->mask & IN_IGNORED) continue;
            FolderNotification note{false, folder_event_kind(e->mask), {}, (e->mask & IN_ISDIR) != 0};
            {
                // The lock covers the lookup alone: a callback may call watch, which takes the
                // same mutex. A len of 0 means the event is about the watched folder itself.
                std::lock_guard lock(folders_mu_);
                for (const auto& [wd, folder] : folders_)
                    if (wd == e->wd) note.paths.push_back(e->len > 0 ? folder / e->name : folder);
            }
            callback_(note);
        }
    }
}

}  // namespace tallow
