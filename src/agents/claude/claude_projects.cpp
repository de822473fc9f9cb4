#include "agents/claude/claude_projects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <memory>
#include <system_error>

#include <simdjson.h>
#include <tbb/parallel_for.h>

#include "agents/claude/claude_cwd_store.hpp"
#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_record.hpp"
#include "util/bounded_cache.hpp"
#include "util/dirs.hpp"
#include "util/jsonl_reader.hpp"
#include "util/grown_file.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreeMarker = "--claude-worktrees-";

std::optional<uint64_t> modified_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The "cwd" a line carries at the top of its record, or none.
std::optional<std::string> cwd_of_line(std::string_view line) {
    // Only lines that name a "cwd" somewhere can carry one.
    if (line.find("\"cwd\"") == std::string_view::npos) return std::nullopt;
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element record;
    if (parse_record_line(parser, line).get(record)) return std::nullopt;
    if (auto cwd = json_string_member(record, "cwd")) return std::string(*cwd);
    return std::nullopt;
}

// The length of `p[0, n)` without a character cut off at its end: a read part
// ends anywhere, and the rest of a character comes with the next part.
size_t whole_characters(const char* p, size_t n) {
    for (size_t i = 1; i <= std::min<size_t>(3, n); ++i) {
        const auto b = static_cast<unsigned char>(p[n - i]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return len > i ? n - i : n;
    }
    return n;
}

// Whether the file's first `size` bytes are UTF-8. Read in parts into one
// buffer per thread, small enough to stay in the core's cache while it is
// checked and never cleared first; mapping the file instead made the threads
// listing projects side by side queue on the process's address space.
bool utf8_prefix(int fd, uint64_t size) {
    constexpr size_t kPart = size_t{256} << 10;
    thread_local const std::unique_ptr<char[]> buf(new char[kPart + 4]);
    size_t held = 0;  // the start of a character cut by the part before
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPart, size - at));
        if (!pread_exact(fd, buf.get() + held, want, static_cast<off_t>(at))) return false;
        at += want;
        const size_t n = held + want;
        const size_t whole = at == size ? n : whole_characters(buf.get(), n);
        if (!is_valid_utf8(std::string_view(buf.get(), whole))) return false;
        held = n - whole;
        std::memmove(buf.get(), buf.get() + whole, held);
    }
    return true;
}

// The line of a file that carries the last "cwd" among the file's bytes
// before `end` (a line's end), or none: the file is read from `end` backwards,
// since sessions carry the working folder on nearly every line.
struct CwdLine {
    std::string cwd;
    uint64_t begin = 0, end = 0;  // the line, its line feed excluded
};
std::optional<CwdLine> last_cwd_line(int fd, uint64_t end) {
    // The last line usually carries one: the first part read is small, and
    // each further part twice the one before, up to 1 MiB.
    size_t part = size_t{64} << 10;
    std::string data;  // the bytes from `at` to the end of the lines not yet looked at
    uint64_t at = end;
    while (at > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(part, at));
        part = std::min(part * 2, size_t{1} << 20);
        at -= want;
        data.insert(0, want, '\0');
        // The parser reads a little past a line's end: room for it after the last one.
        if (data.capacity() < data.size() + simdjson::SIMDJSON_PADDING)
            data.reserve(data.size() + simdjson::SIMDJSON_PADDING);
        if (!pread_exact(fd, data.data(), want, static_cast<off_t>(at))) return std::nullopt;
        // Whole lines, newest first; the first one is whole only at the start.
        size_t stop = data.size();
        for (;;) {
            const size_t lf = stop == 0 ? std::string::npos : data.rfind('\n', stop - 1);
            if (lf == std::string::npos && at > 0) break;
            const size_t begin = lf == std::string::npos ? 0 : lf + 1;
            std::string_view line = std::string_view(data).substr(begin, stop - begin);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto cwd = cwd_of_line(line)) return CwdLine{std::move(*cwd), at + begin, at + stop};
            if (lf == std::string::npos) break;
            stop = lf;
        }
        data.resize(stop);
    }
    return std::nullopt;
}

// Just after the file's last line feed (0 when it has none).
std::optional<uint64_t> last_line_end(int fd, uint64_t size) {
    constexpr size_t kPart = size_t{64} << 10;
    std::string buf(kPart, '\0');
    for (uint64_t at = size; at > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPart, at));
        at -= want;
        if (!pread_exact(fd, buf.data(), want, static_cast<off_t>(at))) return std::nullopt;
        const size_t lf = std::string_view(buf.data(), want).rfind('\n');
        if (lf != std::string_view::npos) return at + lf + 1;
    }
    return 0;
}


// Reads the lines after facts.wholeEnd (where the reader stands) to the end
// of the file, as the forward reading reads them: whole lines go into the
// facts, a last line without a line feed only into the answer, the file's
// last recorded working folder. A read error ends the reading; what was found
// holds.
std::optional<std::string> read_on(JsonlLineReader& reader, ClaudeCwdFacts& facts) {
    std::optional<std::string> partial;
    while (!facts.stopped) {
        auto line = reader.next();
        if (!line) break;
        const bool whole = reader.last_line_terminated();
        if (!is_valid_utf8(*line)) {
            facts.stopped = whole;
            break;
        }
        auto cwd = cwd_of_line(*line);
        if (!whole) {
            partial = std::move(cwd);
            break;
        }
        if (cwd) facts.cwd = std::move(cwd);
        facts.wholeEnd = reader.offset();
    }
    facts.mark = grown_mark(reader.fd(), facts.wholeEnd);
    return partial ? partial : facts.cwd;
}

// The facts of a file read for the first time. The last line that carries a
// "cwd" is found from the end; it holds once every byte before it is UTF-8,
// which only a read of them can tell (a line that is not would have ended
// the reading before it). Otherwise the lines are read forwards.
// `first_non_utf8`, when known, is where the file's first line that is not
// UTF-8 begins (UINT64_MAX: none is), which tells it without a read.
ClaudeCwdFacts fresh_facts(int fd, uint64_t size, std::optional<uint64_t> first_non_utf8) {
    ClaudeCwdFacts facts;
    const std::optional<uint64_t> wholeEnd = last_line_end(fd, size);
    if (!wholeEnd) return facts;
    auto found = last_cwd_line(fd, *wholeEnd);
    if (!found || !(first_non_utf8 ? *first_non_utf8 >= found->begin : utf8_prefix(fd, found->begin))) return facts;
    // The lines after it carry none; one that is not UTF-8 ends the reading.
    std::string after(*wholeEnd - found->end, '\0');
    if (!pread_exact(fd, after.data(), after.size(), static_cast<off_t>(found->end))) return facts;
    facts.stopped = !is_valid_utf8(after);
    facts.cwd = std::move(found->cwd);
    facts.wholeEnd = *wholeEnd;
    return facts;
}

// The file's last recorded working folder: the facts kept for it when its
// state is unchanged; when it only grew since (the same file, longer, the
// mark of the bytes before the last whole line read unchanged), read on from
// there; else read as a new file.
ClaudeCwdEntry learn_last_cwd(const std::string& file, const FileState& state,
                              const std::optional<ClaudeCwdEntry>& kept) {
    ClaudeCwdEntry entry{state, {}, std::nullopt};
    auto reader = JsonlLineReader::open(file, JsonlLineReader::Utf8::PassBytes);
    if (!reader) return entry;
    const int fd = reader->fd();
    // A file of the size it had is not one that grew: rewritten in place,
    // perhaps with its time set back, it is read as a new one.
    const bool grown = kept && reader->device() == kept->state.device && reader->inode() == kept->state.inode &&
                       reader->size_at_open() > kept->state.size &&
                       reader->size_at_open() >= kept->facts.wholeEnd &&
                       grown_mark(fd, kept->facts.wholeEnd) == kept->facts.mark;
    // A search that read the file whole for its row knows which of its lines
    // are UTF-8, while the file is as it was then.
    std::optional<uint64_t> first_non_utf8;
    if (const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
        batch && !grown && reader->device() == state.device && reader->inode() == state.inode &&
        reader->size_at_open() == state.size)
        first_non_utf8 = batch->first_non_utf8(file, state);
    entry.facts = grown ? kept->facts : fresh_facts(fd, reader->size_at_open(), first_non_utf8);
    if (!reader->start_at(entry.facts.wholeEnd)) {
        entry.facts = ClaudeCwdFacts{};
        return entry;
    }
    entry.result = read_on(*reader, entry.facts);
    return entry;
}

// The last recorded working folder of a session file, kept per file state in
// the data folder. Every listing of the projects reads one session of each
// project, and its last "cwd" holds only once every byte before it is known
// to be UTF-8: on a large home that is most of the home.
std::optional<std::string> remembered_last_cwd(const std::string& file) {
    // Taken before the read: a write during it leaves a state that misses.
    const std::optional<FileState> state = file_state(file);
    if (!state) return learn_last_cwd(file, FileState{}, std::nullopt).result;
    std::string key = path_cache_key(file);
    std::optional<ClaudeCwdEntry> kept = find_claude_cwd(key);
    if (kept && kept->state == *state) return std::move(kept->result);
    ClaudeCwdEntry entry = learn_last_cwd(file, *state, kept);
    std::optional<std::string> result = entry.result;
    remember_claude_cwd(std::move(key), std::move(entry));
    return result;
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

// Fills displayPath and exists from the working folder that the first of the
// files (in listing order) that records one gives.
void resolve_project_path(ProjectSummary& row, const std::vector<std::string>& files) {
    std::optional<std::string> cwd;
    for (const std::string& f : files)
        if ((cwd = remembered_last_cwd(f))) break;
    row.displayPath = display_path(row.dirName, cwd);
    row.exists = is_existing_folder(row.displayPath);
}

// One project folder's row, or none when it holds no session file or cannot be
// listed. Within a search the path is left to complete_claude_project_row:
// only the projects the search answers hits in need it.
std::optional<ProjectSummary> scan_project(const fs::path& folder, std::string dirName,
                                           const ClaudeSearchBatch* batch) {
    auto files = list_session_files(folder);
    if (!files || files->empty()) return std::nullopt;
    ProjectSummary row;
    row.dirName = std::move(dirName);
    row.sessionCount = files->size();
    std::vector<std::string> paths;
    paths.reserve(files->size());
    for (const SessionFileEntry& f : *files) {
        if (f.modified) row.lastModified = std::max(row.lastModified, *f.modified);
        paths.push_back(f.path);
    }
    if (batch) {
        batch->keep_session_files(folder.native(), std::move(*files));
        batch->keep_project_files(row.dirName, std::move(paths));
    } else {
        resolve_project_path(row, paths);
    }
    if (size_t p = row.dirName.find(kWorktreeMarker); p != std::string::npos) {
        row.parentDirName = row.dirName.substr(0, p);
        row.worktreeName = row.dirName.substr(p + kWorktreeMarker.size());
    }
    return row;
}

// An open folder listing; closes itself.
struct DirHandle {
    DIR* dir = nullptr;
    ~DirHandle() {
        if (dir) ::closedir(dir);
    }
};

std::error_code open_dir(const fs::path& folder, DirHandle& h) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::system_category());
    h.dir = ::fdopendir(fd);
    if (!h.dir) {
        int err = errno;
        ::close(fd);
        return std::error_code(err, std::system_category());
    }
    return {};
}

// The entry's own type without following links (DT_UNKNOWN asks the file system).
unsigned entry_type(int dirfd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return DT_REG;
}

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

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
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return modified_ms_of(st);
}

std::expected<std::vector<SessionFileEntry>, std::error_code> list_session_files(const fs::path& folder) {
    DirHandle h;
    if (auto ec = open_dir(folder, h)) return std::unexpected(ec);
    const int fd = ::dirfd(h.dir);
    const std::string prefix = folder.native().ends_with('/') ? folder.native() : folder.native() + "/";
    std::vector<SessionFileEntry> files;
    while (const dirent* e = ::readdir(h.dir)) {
        const std::string_view name = e->d_name;
        // Extension exactly "jsonl": a bare ".jsonl" is a hidden name without one.
        if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
        const unsigned type = entry_type(fd, e);
        if (type == DT_LNK || type == DT_UNKNOWN) continue;
        SessionFileEntry f;
        f.path = prefix + e->d_name;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, 0) == 0) {
            f.modified = modified_ms_of(st);
            f.size = static_cast<uint64_t>(st.st_size);
            f.state = file_state_of(st);
        }
        files.push_back(std::move(f));
    }
    return files;
}

std::optional<ProjectSummary> complete_claude_project_row(const ProjectSummary& row) {
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    if (!batch) return std::nullopt;
    auto files = batch->project_files(row.dirName);
    if (!files) return std::nullopt;
    ProjectSummary full = row;
    // Kept by the next listing: a search completes many rows, one at a time.
    resolve_project_path(full, *files);
    return full;
}

Result<std::vector<ProjectSummary>> list_claude_projects() {
    auto root = claude_projects_dir();
    if (!root) return std::unexpected(root.error());
    DirHandle h;
    if (auto ec = open_dir(*root, h)) {
        if (ec == std::errc::no_such_file_or_directory) return std::vector<ProjectSummary>{};
        return std::unexpected("Failed to read project directory: " + os_error_text(ec));
    }
    const int fd = ::dirfd(h.dir);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(h.dir)) {
        if (is_dot_entry(e->d_name) || entry_type(fd, e) != DT_DIR) continue;
        names.emplace_back(e->d_name);
    }
    // Each project reads a session file for its path: the projects are scanned
    // side by side, their rows kept in listing order.
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    std::vector<std::optional<ProjectSummary>> scanned(names.size());
    tbb::parallel_for(size_t(0), names.size(), [&](size_t k) {
        scanned[k] = scan_project(*root / names[k], utf8_lossy(names[k]), batch);
    });
    std::vector<ProjectSummary> rows;
    rows.reserve(names.size());
    for (auto& row : scanned)
        if (row) rows.push_back(std::move(*row));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProjectSummary& a, const ProjectSummary& b) { return a.lastModified > b.lastModified; });
    save_claude_cwds();
    return rows;
}

}  // namespace tallow
