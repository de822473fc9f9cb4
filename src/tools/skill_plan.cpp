/*
 * Turns planned store operations into display steps and JSON, and makes, recognises and
 * fingerprints managed copies of Skill folders. A folder counts as a managed copy when its marker
 * file is readable, well formed and names that same folder; is_managed_copy reaches these checks
 * through read_copy_marker, read_marker_file and parse_copy_marker. folder_fingerprint hashes a
 * sorted list of paths, sizes and times, and copy_tree keeps file times, so that a copy can hash
 * the same as its source. No state is kept between calls, and failures come back as values.
 */
#include "tools/skill_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

// The backup flag matters for moves alone: with it the step reads "backup", without it "move".
// `target` is filled for moves, links and unlinks.
PlanStep step_for_op(const PlanOp& op) {
    PlanStep s;
    s.path = op.path;
    switch (op.kind) {
        case PlanOpKind::ensureDir: s.kind = "ensureDir"; break;
        case PlanOpKind::move:
            s.kind = op.backup ? "backup" : "move";
            s.target = op.other;
            break;
        case PlanOpKind::link:
            s.kind = "link";
            s.target = op.other;
            break;
        case PlanOpKind::unlink:
            s.kind = "unlink";
            s.target = op.other;
            // No expected end means the link leads nowhere, and the note says so in place of a
            // target.
            if (!op.other) s.note = "deadLink";
            break;
        case PlanOpKind::deleteDir: s.kind = "deleteDir"; break;
    }
    return s;
}

// The partition is stable, so operations that build on each other stay in sequence: [deleteDir A,
// move B, link C] becomes [move B, link C, deleteDir A].
std::vector<PlanOp> order_plan_ops(std::vector<PlanOp> ops) {
    std::stable_partition(ops.begin(), ops.end(), [](const PlanOp& op) { return op.kind != PlanOpKind::deleteDir; });
    return ops;
}

// For "/s/demo" this tries "/s/.demo.quill-barrow-backup", then the same with "-2", "-3" and so
// on. The leading dot also keeps the folder out of discover_skill_stores, which skips dotted
// names. The name is found, not reserved, so the answer holds for the moment of the call.
fs::path backup_path_for(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.has_filename() ? utf8_lossy(path.filename().native()) : std::string("skill");
    fs::path candidate = folder / ("." + name + ".quill-barrow-backup");
    struct stat st {};
    for (uint32_t n = 2; ::stat(candidate.c_str(), &st) == 0; ++n)
        candidate = folder / ("." + name + ".quill-barrow-backup-" + std::to_string(n));
    return candidate;
}

namespace {

void opt_path(JsonWriter& w, const std::optional<fs::path>& p) {
    if (p) w.string(path_text(*p));
    else w.null();
}

void opt_uint(JsonWriter& w, const std::optional<uint64_t>& v) {
    if (v) w.uint(*v);
    else w.null();
}

void write_side(JsonWriter& w, const AdoptSide& s) {
    w.begin_object();
    w.key("path").string(s.path);
    w.key("files").uint(s.files);
    w.key("bytes").uint(s.bytes);
    w.key("modified");
    if (s.modified) w.int64(*s.modified);
    else w.null();
    w.key("truncated").boolean(s.truncated);
    w.end_object();
}

}  // namespace

// An absent target or note is written as null, so a step has the same five members whatever its
// kind.
void write_json(JsonWriter& w, const PlanStep& v) {
    w.begin_object();
    w.key("kind").string(v.kind);
    w.key("path").string(path_text(v.path));
    w.key("target");
    opt_path(w, v.target);
    w.key("note");
    if (v.note) w.string(*v.note);
    else w.null();
    w.key("done").boolean(v.done);
    w.end_object();
}

// write_conflicts puts this same form into the digest document, so a member added, dropped or
// reordered here changes the digested text as well as the reply.
void write_json(JsonWriter& w, const AdoptConflict& v) {
    w.begin_object();
    w.key("name").string(v.name);
    w.key("main");
    write_side(w, v.main);
    w.key("external");
    write_side(w, v.external);
    w.key("files").begin_array();
    for (const auto& f : v.files) {
        w.begin_object();
        w.key("path").string(f.path);
        w.key("status").string(f.status);
        w.key("mainBytes");
        opt_uint(w, f.mainBytes);
        w.key("externalBytes");
        opt_uint(w, f.externalBytes);
        w.end_object();
    }
    w.end_array();
    w.key("skillMd");
    if (v.skillMd) write_json(w, *v.skillMd);
    else w.null();
    w.key("suggestedRename").string(v.suggestedRename);
    w.key("mainInStore").boolean(v.mainInStore);
    w.end_object();
}

void write_json(JsonWriter& w, const ChangePlan& v) {
    w.begin_object();
    w.key("dryRun").boolean(v.dryRun);
    w.key("steps").begin_array();
    for (const auto& s : v.steps) write_json(w, s);
    w.end_array();
    w.key("conflicts").begin_array();
    for (const auto& c : v.conflicts) write_json(w, c);
    w.end_array();
    w.key("ticket");
    if (v.ticket) w.string(*v.ticket);
    else w.null();
    w.end_object();
}

void write_conflicts(DigestDocument& doc, const std::vector<AdoptConflict>& conflicts) {
    JsonWriter& w = doc.json();
    w.begin_array();
    for (const auto& c : conflicts) write_json(w, c);
    w.end_array();
}

// ---- Managed copies ----

std::string encode_copy_marker(const CopyMarker& m) {
    // These are the five members parse_copy_marker demands. Renaming or dropping one here makes
    // new markers invalid there; their order does not matter to the parser.
    JsonWriter w(2);
    w.begin_object();
    w.key("kind").string(m.kind);
    w.key("original").string(m.original);
    w.key("source_fingerprint").string(m.source_fingerprint);
    w.key("copy_fingerprint").string(m.copy_fingerprint);
    w.key("copy_path").string(m.copy_path);
    w.end_object();
    return w.take();
}

std::optional<CopyMarker> parse_copy_marker(std::string_view bytes) {
    // Repeated members make the marker invalid: count them as the parser sees them.
    std::map<std::string, int> seen;
    bool bad = false;
    // The parsed object holds one value per key, so repeats can only be seen while parsing. Depth
    // 1 is the outermost object: {"kind":"a","kind":"b"} sets `bad`, while a repeat inside a
    // nested object does not.
    auto count = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string())
            if (++seen[parsed.get<std::string>()] > 1) bad = true;
        return true;
    };
    nlohmann::json j = nlohmann::json::parse(bytes, count, /*allow_exceptions=*/false);
    // Exceptions are off, so malformed text arrives as a discarded value and must be caught before
    // any lookup.
    if (bad || j.is_discarded() || !j.is_object()) return std::nullopt;
    CopyMarker m;
    for (auto [key, field] : {std::pair{"kind", &m.kind}, std::pair{"original", &m.original},
                              std::pair{"source_fingerprint", &m.source_fingerprint},
                              std::pair{"copy_fingerprint", &m.copy_fingerprint}, std::pair{"copy_path", &m.copy_path}}) {
        // One missing or non-string member rejects the whole marker. Extra members are ignored as
        // long as they are not repeated.
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    // The fingerprints and copy_path may be empty strings here; only the kind and a non-empty
    // original are required.
    if (m.kind != kCopyMarkerKind || m.original.empty()) return std::nullopt;
    return m;
}

std::optional<CopyMarker> read_marker_file(const fs::path& dir) {
    // Only a regular file is opened, never through a link: a FIFO there would
    // wait for a writer.
    auto f = open_regular_file(dir / std::string(kCopyMarkerName), O_RDONLY | O_NOFOLLOW);
    // A file of exactly 1,048,576 bytes still passes; the limit bounds the allocation below, whose
    // size comes from the file itself.
    if (!f || f->st.st_size > (1 << 20)) return std::nullopt;
    std::string bytes(static_cast<size_t>(f->st.st_size), '\0');
    uint64_t got = 0;
    if (!pread_fully(f->fd.get(), bytes.data(), bytes.size(), 0, got)) return std::nullopt;
    // Fewer bytes than st_size can arrive if the file shrank after it was opened; the zero padding
    // must not reach the parser.
    bytes.resize(static_cast<size_t>(got));
    return parse_copy_marker(bytes);
}

// The place check makes a marker count only where it was written: a managed folder moved or
// duplicated elsewhere still carries the old copy_path and is treated as an ordinary folder.
std::optional<CopyMarker> read_copy_marker(const fs::path& dir) {
    auto m = read_marker_file(dir);
    if (!m || !same_skill_path(fs::path(m->copy_path), dir)) return std::nullopt;
    return m;
}

// The original is returned as recorded, with no check that it still exists.
std::optional<fs::path> is_managed_copy(const fs::path& dir) {
    auto m = read_copy_marker(dir);
    if (!m) return std::nullopt;
    return fs::path(m->original);
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::unexpected<std::string> failed_read(const fs::path& p, int err) {
    return std::unexpected("Failed to read " + path_text(p) + ": " + os_error_text(err));
}

// Names of the folder in listing order, "." and ".." left out.
std::expected<std::vector<std::string>, std::string> listing(const fs::path& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return failed_read(dir, errno);
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so errno has to be cleared before each call to tell them apart.
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected("Failed to read directory entry: " + os_error_text(errno));
            break;
        }
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    return names;
}

std::unexpected<std::string> failed_stat(const fs::path& p, int err) {
    return std::unexpected("Failed to stat " + path_text(p) + ": " + os_error_text(err));
}

// Adds one line per entry that is not a folder, such as "docs/a.md|12|1700000000250". `rel` is the
// path below the root, empty at the top. Folders are descended into but add no line, which is why
// empty ones leave no trace.
std::expected<void, std::string> fingerprint_walk(const fs::path& root, const fs::path& folder, const std::string& rel,
                                                  std::vector<std::string>& lines) {
    auto names = listing(folder);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        // Only the root's marker is skipped, since it describes the copy and is not part of the
        // content; a file of that name deeper down counts.
        if (rel.empty() && name == kCopyMarkerName) continue;
        const fs::path entry = folder / name;
        const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // lstat keeps a link to a folder from being descended into, so a link cycle cannot trap
        // the walk. The size recorded for a link is that of the link itself.
        if (::lstat(entry.c_str(), &st) != 0) return failed_stat(entry, errno);
        if (S_ISDIR(st.st_mode)) {
            if (auto ok = fingerprint_walk(root, entry, entry_rel, lines); !ok) return ok;
            continue;
        }
        uint64_t mtime = 0;
        // The time, unlike the size, is that of a link's end. Milliseconds are kept: 1700000000 s
        // and 250000000 ns give 1700000000250. A dangling link or a time before 1970 gives 0.
        struct stat followed {};
        if (::stat(entry.c_str(), &followed) == 0 && followed.st_mtim.tv_sec >= 0)
            mtime = uint64_t(followed.st_mtim.tv_sec) * 1000 + uint64_t(followed.st_mtim.tv_nsec) / 1'000'000;
        std::string text = utf8_lossy(entry_rel);
        std::replace(text.begin(), text.end(), '\\', '/');
        lines.push_back(text + "|" + std::to_string(uint64_t(st.st_size)) + "|" + std::to_string(mtime));
    }
    return {};
}

std::expected<void, std::string> copy_one_file(const fs::path& src, const fs::path& dst) {
    auto fail = [&](int err) { return std::unexpected("Failed to copy " + path_text(src) + ": " + os_error_text(err)); };
    auto in = open_regular_file(src, O_RDONLY | O_NOFOLLOW);
    if (!in) return fail(in.error().err);
    const struct stat& st = in->st;
    // O_EXCL refuses a destination that already exists, and mode 0600 keeps the content private
    // until the source's mode is set at the end.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(errno);
    off_t left = st.st_size;
    while (left > 0) {
        // With null offsets both descriptors advance their own positions, so sendfile can take
        // over where an earlier round stopped. Either call may move fewer bytes than asked, hence
        // the loop over `left`.
        ssize_t n = ::copy_file_range(in->fd.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            n = ::sendfile(out.get(), in->fd.get(), nullptr, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;  // the source shrank; the fingerprints will tell
        left -= n;
    }
    // fchmod is not subject to the umask, so the mode matches exactly. The times come after the
    // last write, because writing would set a new modification time and change the fingerprint.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(errno);
    return {};
}

}  // namespace

std::expected<std::string, std::string> folder_fingerprint(const fs::path& root) {
    std::vector<std::string> lines;
    if (auto ok = fingerprint_walk(root, root, "", lines); !ok) return std::unexpected(ok.error());
    // Folders list their entries in no fixed order; without the sort the same tree could give
    // different fingerprints.
    std::sort(lines.begin(), lines.end());
    uint64_t h = 0xcbf29ce484222325ull;
    auto feed = [&](std::string_view s) {
        for (unsigned char c : s) {
            // FNV-1a mixes in the byte first and multiplies second; swapping the two gives another
            // hash and no stored fingerprint would match.
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        // The newline goes between lines, not after the last. A tree without files feeds nothing
        // and yields the start value, "cbf29ce484222325".
        if (i > 0) feed("\n");
        feed(lines[i]);
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out);
}

// `dst` may already exist, but a file already in it under the same name makes the copy fail. On
// failure, what was copied so far stays in place for the caller to remove.
std::expected<void, std::string> copy_tree(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return std::unexpected("Failed to create " + path_text(dst) + ": " + os_error_text(ec));
    auto names = listing(src);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        const fs::path entry = src / name;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) return failed_stat(entry, errno);
        if (S_ISLNK(st.st_mode))
            return std::unexpected("Cannot copy " + path_text(src) + ": it contains a nested link (" + path_text(entry) +
                                   "). Resolve or remove the nested link first.");
        // The folder's mode is applied after its content is copied, since a read-only folder could
        // not be filled. The mode of the topmost `src` is not carried over.
        if (S_ISDIR(st.st_mode)) {
            if (auto ok = copy_tree(entry, dst / name); !ok) return ok;
            ::chmod((dst / name).c_str(), st.st_mode & 07777);
            continue;
        }
        if (auto ok = copy_one_file(entry, dst / name); !ok) return ok;
    }
    return {};
}

// Resolving first lets two spellings that reach one folder through different links compare equal.
// A path that does not exist cannot be resolved, so then the spellings decide.
bool same_skill_path(const fs::path& a, const fs::path& b) {
    std::unique_ptr<char, decltype(&std::free)> ra(::realpath(a.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> rb(::realpath(b.c_str(), nullptr), &std::free);
    if (ra && rb) return std::string_view(ra.get()) == std::string_view(rb.get());
    return same_managed_path(a.native(), b.native());
}

}  // namespace tallow
