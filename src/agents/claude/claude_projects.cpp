#include "agents/claude/claude_projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <simdjson.h>

#include "agents/claude/claude_record.hpp"
#include "util/dirs.hpp"
#include "util/jsonl_reader.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreeMarker = "--claude-worktrees-";

// The "cwd" of the last line that carries one as a string, or none. A read
// error or a line that is not UTF-8 ends the file; what was found holds.
std::optional<std::string> last_recorded_cwd(const fs::path& file) {
    auto reader = JsonlLineReader::open(file.native());
    if (!reader) return std::nullopt;
    thread_local simdjson::dom::parser parser;
    std::optional<std::string> found;
    while (auto line = reader->next()) {
        // Only lines that name a "cwd" somewhere can carry one.
        if (line->find("\"cwd\"") == std::string_view::npos) continue;
        simdjson::dom::element record;
        if (parse_record_line(parser, *line).get(record)) continue;
        if (auto cwd = json_string_member(record, "cwd")) found = std::string(*cwd);
    }
    return found;
}

std::string display_path(const std::string& dirName, const std::optional<std::string>& cwd) {
    std::string start = cwd ? *cwd : dirName;
    if (!cwd) std::replace(start.begin(), start.end(), '-', '/');
    std::optional<std::string> candidate = start;
    while (candidate) {
        if (encode_project_dir_name(*candidate) == dirName) return *candidate;
        auto parent = lexical_parent(*candidate);
        if (!parent || *parent == *candidate) break;
        candidate = std::move(parent);
    }
    return start;
}

bool is_existing_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One project folder's row, or none when it holds no session file or cannot be
// listed.
std::optional<ProjectSummary> scan_project(const fs::path& folder, std::string dirName) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    ProjectSummary row;
    row.dirName = std::move(dirName);
    std::optional<std::string> cwd;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!is_session_file_entry(*it)) continue;
        ++row.sessionCount;
        if (auto ms = file_modified_ms(it->path())) row.lastModified = std::max(row.lastModified, *ms);
        if (!cwd) cwd = last_recorded_cwd(it->path());
    }
    if (row.sessionCount == 0) return std::nullopt;
    row.displayPath = display_path(row.dirName, cwd);
    row.exists = is_existing_folder(row.displayPath);
    if (size_t p = row.dirName.find(kWorktreeMarker); p != std::string::npos) {
        row.parentDirName = row.dirName.substr(0, p);
        row.worktreeName = row.dirName.substr(p + kWorktreeMarker.size());
    }
    return row;
}

}  // namespace

Result<fs::path> claude_projects_dir() { return agent_history_root("claude"); }

std::string encode_project_dir_name(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string out;
    const bool drive = path.size() >= 2 && path[1] == ':';
    if (!drive) out.push_back('-');
    for (char c : path) out.push_back(c == '/' || c == ':' || c == '\\' ? '-' : c);
    return out;
}

std::optional<std::string> lexical_parent(std::string_view path) {
    // Drop trailing separators and "." components: they are not components.
    for (;;) {
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        if (path.size() > 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    if (path.empty() || path == "/" || path == ".") return std::nullopt;
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

std::optional<uint64_t> file_modified_ms(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool is_session_file_entry(const fs::directory_entry& entry) {
    if (entry.path().extension() != ".jsonl") return false;
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && !fs::is_symlink(status);
}

Result<std::vector<ProjectSummary>> list_claude_projects() {
    auto root = claude_projects_dir();
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::vector<ProjectSummary>{};
    if (ec) return std::unexpected("Failed to read project directory: " + os_error_text(ec));
    std::vector<ProjectSummary> rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto status = it->symlink_status(sec);
        if (sec || !fs::is_directory(status)) continue;
        auto row = scan_project(it->path(), utf8_lossy(it->path().filename().native()));
        if (row) rows.push_back(std::move(*row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProjectSummary& a, const ProjectSummary& b) { return a.lastModified > b.lastModified; });
    return rows;
}

}  // namespace tallow
