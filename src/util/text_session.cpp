#include "util/text_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

std::string errno_text() { return os_error_text(std::error_code(errno, std::system_category())); }

}  // namespace

std::expected<std::string, std::string> validate_session_name(std::string_view name) {
    std::string_view t = trim_white_space(name);
    if (t.empty()) return std::unexpected("Name cannot be empty");
    if (scalar_count(t) > 200) return std::unexpected("Name too long");
    return std::string(t);
}

std::expected<void, std::string> append_jsonl_entry(const std::filesystem::path& path, std::string_view line) {
    return append_jsonl_entries(path, {line});
}

std::expected<void, std::string> append_jsonl_entries(const std::filesystem::path& path,
                                                      const std::vector<std::string_view>& lines) {
    bool needs_newline = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        if (auto file = open_regular_file(path, O_RDONLY)) {
            char last = '\n';
            if (::pread(file->fd.get(), &last, 1, st.st_size - 1) == 1) needs_newline = last != '\n';
        }
    }
    auto file = open_regular_file(path, O_WRONLY | O_APPEND);
    if (!file) {
        // Anything but a regular file is refused as an invalid argument.
        errno = file.error().not_regular ? EINVAL : file.error().err;
        return std::unexpected("Failed to open session file: " + errno_text());
    }
    const int fd = file->fd.get();

    // Everything goes in one buffer, so that the lines land together at the
    // end of the file; each byte remembers which step of the append it is.
    std::string bytes;
    struct Step {
        size_t end;
        const char* message;
    };
    std::vector<Step> steps;
    if (needs_newline) {
        bytes += '\n';
        steps.push_back({bytes.size(), "Failed to append newline: "});
    }
    for (std::string_view line : lines) {
        bytes += line;
        steps.push_back({bytes.size(), "Failed to write rename entry: "});
        bytes += '\n';
        steps.push_back({bytes.size(), "Failed to write newline: "});
    }

    size_t written = 0;
    off_t ours = -1;  // where our bytes begin in the file
    int err = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (ours < 0) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            ours = end < 0 ? -2 : end - n;
        }
        written += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err == 0) return {};

    const char* message = steps.back().message;
    for (const Step& s : steps)
        if (written < s.end) {
            message = s.message;
            break;
        }
    // Take back a partial append, so that no broken line is left behind: but
    // only while nothing was appended after it.
    struct stat now {};
    if (written > 0 && ours >= 0 && ::fstat(fd, &now) == 0 && now.st_size == ours + static_cast<off_t>(written))
        if (::ftruncate(fd, ours) == 0) ::fsync(fd);
    return std::unexpected(message + os_error_text(std::error_code(err, std::system_category())));
}

}  // namespace tallow
