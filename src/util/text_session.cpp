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

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> validate_session_name(std::string_view name) {
    std::string_view t = trim_white_space(name);
    if (t.empty()) return std::unexpected("Name cannot be empty");
    if (scalar_count(t) > 200) return std::unexpected("Name too long");
    return std::string(t);
}

std::expected<void, std::string> append_jsonl_entry(const std::filesystem::path& path, std::string_view line) {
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
    std::expected<void, std::string> result;
    if (needs_newline && !write_all(fd, "\n"))
        result = std::unexpected("Failed to append newline: " + errno_text());
    else if (!write_all(fd, line))
        result = std::unexpected("Failed to write rename entry: " + errno_text());
    else if (!write_all(fd, "\n"))
        result = std::unexpected("Failed to write newline: " + errno_text());
    return result;
}

}  // namespace tallow
