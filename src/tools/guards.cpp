/*
 * Decides which paths the tools may work on, and reads files under those rules. The path check
 * goes down from the root and refuses links on the way, and both the file reader and the workspace
 * lookup run it before they touch their target. A workspace must also be an existing folder that
 * an agent lists among its projects. Failures come back as error texts.
 */
#include "tools/guards.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agents/adapter.hpp"
#include "tools/tool_paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos) out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::string inspect_error(const fs::path& p, int err) {
    return "Cannot inspect " + path_text(p) + ": " + os_error_text(err);
}

}  // namespace

// Compares the text alone, without looking at the disk: "/a/./b/" equals "/a/b". A ".." is kept as
// an ordinary component, so "/a/../b" does not equal "/b".
bool same_managed_path(std::string_view a, std::string_view b) {
    auto strip = [](std::vector<std::string_view> v) {
        std::erase(v, std::string_view("."));
        return v;
    };
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return strip(components(a)) == strip(components(b));
}

std::expected<void, std::string> check_managed_path(const fs::path& path, bool allow_final_link) {
    const std::string& text = path.native();
    if (!text.starts_with('/')) return std::unexpected(std::string(kNotManagedPathError));
    auto parts = components(text);
    // A ".." is refused, not resolved, so the prefixes built below only ever go deeper.
    for (auto c : parts)
        if (c == "." || c == "..") return std::unexpected(std::string(kNotManagedPathError));
    std::string prefix = "/";
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0)
        return errno == ENOENT ? std::expected<void, std::string>() : std::unexpected(inspect_error(prefix, errno));
    // For "/a/b" this inspects "/a" and then "/a/b". lstat describes a link itself, where stat
    // would pass through it unnoticed.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (prefix.size() > 1) prefix += '/';
        prefix.append(parts[i]);
        if (::lstat(prefix.c_str(), &st) != 0) {
            // Nothing can exist below a missing component, so the rest needs no look. A path yet
            // to be created therefore passes, and callers must handle absence themselves.
            if (errno == ENOENT) return {};
            return std::unexpected(inspect_error(prefix, errno));
        }
        if (S_ISLNK(st.st_mode)) {
            // Only the last component may be a link, and only for a caller that deals with the
            // link itself, as the tree fingerprint does.
            if (allow_final_link && i + 1 == parts.size()) return {};
            return std::unexpected(std::string(kLinkOutsideError) + path_text(prefix));
        }
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read_managed_file(const fs::path& path, uint64_t limit) {
    if (auto ok = check_managed_path(path, false); !ok) return std::unexpected(ok.error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing file gives an empty optional, while a file of no bytes gives an empty string.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(inspect_error(path, errno));
    }
    const std::string not_regular = std::string(kNotRegularError) + path_text(path);
    const std::string too_large = std::string(kTooLargeError) + path_text(path);
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
    if (static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(too_large);
    // O_NOFOLLOW: a link put in the file's place since the check is refused,
    // not followed.
    auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!file) {
        if (file.error().not_regular || file.error().err == ELOOP) return std::unexpected(not_regular);
        return std::unexpected("Cannot open " + path_text(path) + ": " + os_error_text(file.error().err));
    }
    std::string bytes;
    // One byte over the limit is enough to prove the file too large. The count is checked again
    // after reading because the file can grow after its size was taken.
    const uint64_t want = limit + 1;
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(file->st.st_size) + 1)));
    size_t have = 0;
    while (true) {
        // With a limit of 100, a 40-byte file gets a 41-byte buffer, and the spare byte lets the
        // next read report the end. If the file has grown, the buffer widens to 101 at most, and
        // filling that ends the loop.
        if (have == bytes.size()) {
            if (bytes.size() >= want) break;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(want, bytes.size() * 2 + 4096)));
        }
        const ssize_t n = ::read(file->fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(cannot_read_error(path, errno));
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    if (have > limit) return std::unexpected(too_large);
    bytes.resize(have);
    return std::optional<std::string>(std::move(bytes));
}

std::string cannot_read_error(const fs::path& path, int err) {
    return "Cannot read " + path_text(path) + ": " + os_error_text(err);
}

std::expected<ToolScope, std::string> resolve_tool_scope(const std::optional<std::string>& cwd) {
    // No folder, or an empty one, selects the default scope without any check.
    if (!cwd || cwd->empty()) return ToolScope{};
    const fs::path path(*cwd);
    if (auto ok = check_managed_path(path, false); !ok) return std::unexpected(ok.error());
    struct stat st {};
    // The path check lets a missing folder pass, so existence is settled here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kWorkspaceGoneError));
    for (const char* agent : {"claude", "codex"}) {
        auto adapter = agent_for(agent);
        if (!adapter) continue;
        // A listing that cannot be made leaves that agent without projects.
        auto projects = (*adapter)->list_projects(true, true);
        if (!projects) continue;
        // The match is by spelling, and the scope keeps the caller's path, not the project's.
        for (const auto& p : *projects)
            if (p.exists && same_managed_path(p.displayPath, *cwd)) return ToolScope{path};
    }
    return std::unexpected(std::string(kUnknownWorkspaceError));
}

}  // namespace tallow
