#include "tools/staged_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/file_write.hpp"
#include "util/regular_file.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::mutex fault_mu;
std::function<int(std::string_view)> fault_hook;

int injected(std::string_view step) {
    std::lock_guard lock(fault_mu);
    return fault_hook ? fault_hook(step) : 0;
}

std::unexpected<std::string> sys_error(int err) { return std::unexpected(os_error_text(err)); }

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

void set_staged_write_fault(std::function<int(std::string_view step)> fault) {
    std::lock_guard lock(fault_mu);
    fault_hook = std::move(fault);
}

std::expected<std::string, std::string> mcp_file_stamp(const fs::path& path) {
    auto bytes = read_managed_file(path, kMcpFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::string("missing");
    return sha256_hex(**bytes);
}

FileRev file_rev(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    FileRev rev;
    rev.exists = true;
    rev.bytes = static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) rev.modifiedMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (auto bytes = read_managed_file(path, kSkillFileLimit); bytes && *bytes) rev.sha256 = sha256_hex(**bytes);
    return rev;
}

void write_json(JsonWriter& w, const FileRev& v) {
    w.begin_object();
    w.key("exists").boolean(v.exists);
    w.key("bytes").uint(v.bytes);
    w.key("modifiedMs");
    if (v.modifiedMs) w.int64(*v.modifiedMs);
    else w.null();
    w.key("sha256");
    if (v.sha256) w.string(*v.sha256);
    else w.null();
    w.end_object();
}

std::string replace_file_error(const fs::path& path, int err) {
    return "Failed to replace " + path_text(path) + ": " + os_error_text(err);
}

std::expected<void, std::string> staged_replace(const fs::path& destination, std::string_view content, bool keep_mode,
                                                const std::function<std::expected<void, std::string>()>& recheck,
                                                unsigned create_mode) {
    if (auto ok = check_managed_path(destination, false); !ok) return ok;
    if (!destination.has_filename() || !destination.has_parent_path() || destination.parent_path() == destination)
        return std::unexpected(std::string("Expected a file destination"));
    const fs::path parent = destination.parent_path();
    struct stat st {};
    bool existed = false;
    if (::lstat(destination.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
            return std::unexpected(std::string(kNotRegularError) + path_text(destination));
        existed = true;
    } else if (errno != ENOENT) {
        return sys_error(errno);
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    // What a killed earlier write left here goes first.
    remove_stale_temp_files(parent);
    auto uuid = random_uuid_v4();
    if (!uuid) return sys_error(EIO);
    const fs::path temp = parent / (".tallowmere-" + *uuid + ".tmp");
    // O_EXCL: never an existing file (nor a link planted under that name).
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (fd.get() < 0) return sys_error(errno);

    auto commit = [&]() -> std::expected<void, std::string> {
        int err = injected("write");
        if (err != 0 || !write_all(fd.get(), content, err)) return sys_error(err);
        if (existed && keep_mode) {
            err = injected("mode");
            if (err == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0) err = errno;
            if (err != 0) return sys_error(err);
        }
        err = injected("flush");
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        if (err != 0) return sys_error(err);
        fd = UniqueFd();
        if (auto ok = check_managed_path(destination, false); !ok) return ok;
        if (auto ok = recheck(); !ok) return ok;
        err = injected("rename");
        if (err == 0 && ::rename(temp.c_str(), destination.c_str()) != 0) err = errno;
        if (err != 0) return std::unexpected(replace_file_error(destination, err));
        return {};
    };
    auto done = commit();
    if (!done) {
        fd = UniqueFd();
        ::unlink(temp.c_str());
        return done;
    }
    // The rename is only durable once the folder is flushed. The new content is
    // in place whatever this answers, so a failure here is not reported as a
    // failed write.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

std::expected<void, std::string> stage_file_write(const fs::path& destination, std::string_view content, bool backup,
                                                  const StampCheck& check) {
    return staged_replace(destination, content, !backup, [&]() -> std::expected<void, std::string> {
        auto stamp = mcp_file_stamp(check.path);
        if (!stamp) return std::unexpected(stamp.error());
        if (*stamp != check.expected) return std::unexpected("MCP contents changed while preparing " + check.label);
        return {};
    });
}

}  // namespace tallow
