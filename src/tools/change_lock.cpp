/*
 * Ties the per-user file lock to an object's lifetime: a constructor step that fails leaves the
 * descriptor at -1, which held() reports and run() answers with a refusal.
 */
#include "tools/change_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/dirs.hpp"

namespace tallow {

std::string_view unavailable_text(ToolChangeKind kind) {
    return kind == ToolChangeKind::skill ? kSkillChangesUnavailable : kMcpChangesUnavailable;
}

UserChangeLock::UserChangeLock() {
    auto dir = app_data_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    const std::filesystem::path file = *dir / "tool-changes.lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    int rc;
    // A signal can interrupt the wait without the lock being taken, so EINTR waits again.
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

UserChangeLock::~UserChangeLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits while a change runs, so calling it from inside one would deadlock.
bool ToolChangeLock::usable() {
    std::lock_guard lock(mu_);
    return !broken_;
}

ToolChangeLock& tool_change_lock() {
    static ToolChangeLock lock;
    return lock;
}

}  // namespace tallow
