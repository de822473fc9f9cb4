#include "review_runtime/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/file_write.hpp"
#include "util/utc_text.hpp"

namespace tallow {
namespace {

// One lock for every append of the process: the size check and the rotation
// must not interleave with another append.
std::mutex& diagnostics_lock() {
    static std::mutex m;
    return m;
}

void code_to_stderr(std::string_view code) {
    std::string line(code);
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace

std::expected<RegularFile, int> open_diagnostic_file(const std::filesystem::path& path) {
    // Opened without following a link, then judged by what was opened: a check
    // of the path before opening could be raced.
    RegularFile file{UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                     0600))};
    if (file.fd.get() < 0) return std::unexpected(errno);
    if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(errno);
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(S_ISDIR(file.st.st_mode) ? EISDIR : EINVAL);
    return file;
}

void append_diagnostic(const std::filesystem::path& evidence_dir, std::string_view code) {
    std::lock_guard lock(diagnostics_lock());
    const std::filesystem::path log = evidence_dir / kDiagnosticsLogName;
    const std::filesystem::path rotated = evidence_dir / kDiagnosticsRotatedName;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string line = format_utc_millis(int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000).value_or("");
    line += ' ';
    line += code;
    line += '\n';

    auto file = open_diagnostic_file(log);
    if (!file) return code_to_stderr(code);
    if (static_cast<uint64_t>(file->st.st_size) + line.size() <= kDiagnosticsLogLimit) {
        if (!write_all(file->fd.get(), line)) code_to_stderr(code);
        return;
    }
    file->fd = UniqueFd();
    if (::rename(log.c_str(), rotated.c_str()) != 0) return code_to_stderr(code);
    file = open_diagnostic_file(log);
    if (!file || !write_all(file->fd.get(), line)) code_to_stderr(code);
}

}  // namespace tallow
