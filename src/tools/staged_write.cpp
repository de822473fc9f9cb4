/*
 * Replaces a file's content through staged_write and computes the stamps and revisions by which a
 * change to a file is noticed. stage_file_write supplies a stamp comparison to staged_replace,
 * which checks the destination, creates its folder and passes content and steps on. The path check
 * runs before the folder is created and again in the recheck step, so a path that stops qualifying
 * in between ends the write.
 */
#include "tools/staged_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/file_write.hpp"
#include "util/regular_file.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> sys_error(int err) { return std::unexpected(os_error_text(err)); }

}  // namespace

std::expected<std::string, std::string> mcp_file_stamp(const fs::path& path) {
    auto bytes = read_managed_file(path, kMcpFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    // The read has two layers: the outer one holds an error, the inner one is empty when there is
    // no file. "missing" cannot be mistaken for a digest, which has 64 hex digits.
    if (!*bytes) return std::string("missing");
    return sha256_hex(**bytes);
}

FileRev file_rev(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so its size and time are not those of its target.
    if (::lstat(path.c_str(), &st) != 0) return {};
    FileRev rev;
    rev.exists = true;
    rev.bytes = static_cast<uint64_t>(st.st_size);
    // 5 s and 250'000'000 ns give 5250. A time before 1970 leaves the field empty.
    if (st.st_mtim.tv_sec >= 0) rev.modifiedMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // A failed read leaves only the hash empty; size and time are still reported.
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
    // Refuses "/a/b/", which has no file name, and a bare "b", which has no parent folder to stage
    // in.
    if (!destination.has_filename() || !destination.has_parent_path() || destination.parent_path() == destination)
        return std::unexpected(std::string("Expected a file destination"));
    const fs::path parent = destination.parent_path();
    struct stat st {};
    bool existed = false;
    if (::lstat(destination.c_str(), &st) == 0) {
        // A rename would replace a link itself, not the file it points to, so links are refused
        // along with folders.
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
            return std::unexpected(std::string(kNotRegularError) + path_text(destination));
        existed = true;
    } else if (errno != ENOENT) {
        // Only a destination known to be absent counts as new; other lstat failures end the write.
        return sys_error(errno);
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    StagedWriteSteps steps;
    steps.createMode = create_mode;
    if (existed && keep_mode) steps.mode = st.st_mode;
    steps.recheck = [&]() -> std::expected<void, std::string> {
        if (auto ok = check_managed_path(destination, false); !ok) return ok;
        return recheck();
    };
    steps.renameError = [&](int err) { return replace_file_error(destination, err); };
    // The new content is in place once renamed, so a failed flush of the
    // folder after it is not reported as a failed write.
    return staged_write(parent, destination.filename().native(), content, steps);
}

std::expected<void, std::string> stage_file_write(const fs::path& destination, std::string_view content, bool backup,
                                                  const StampCheck& check) {
    return staged_replace(destination, content, !backup, [&]() -> std::expected<void, std::string> {
        // check.path need not be the destination: for a backup it is the configuration file being
        // copied. A file that has appeared since "missing" was recorded also fails the comparison.
        auto stamp = mcp_file_stamp(check.path);
        if (!stamp) return std::unexpected(stamp.error());
        if (*stamp != check.expected) return std::unexpected("MCP contents changed while preparing " + check.label);
        return {};
    });
}

}  // namespace tallow
