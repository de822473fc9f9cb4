// Adoption: Skills living in other stores move into the main store and leave a
// link behind. Where the main store already holds different content under the
// name, the request becomes a conflict with a file table comparison and a
// SKILL.md diff, and nothing is planned for it until a resolution settles it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "tools/guards.hpp"
#include "tools/line_diff.hpp"
#include "tools/skill_changes.hpp"
#include "tools/skill_executor.hpp"
#include "tools/skill_links.hpp"
#include "tools/tool_paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Turns adoption requests into plan operations; the disk is only read here, and the moves happen
// later from the returned plan. plan_adoption takes the requests in order and carries the effect
// of earlier ones in two lists, names taken and folders claimed, because the disk does not show
// planned moves yet. Where a name is already occupied, build_conflict reads both folders into file
// tables and compares them. A table marked truncated cannot count as identical, so a partial
// reading does not pass for a duplicate.
constexpr size_t kCompareFileLimit = 400;
// The Skill folder itself is depth 0, so folders down to depth 8 are read and one at depth 9 only
// marks the table truncated.
constexpr size_t kCompareDepthLimit = 8;

struct FileTable {
    std::map<std::string, std::pair<uint64_t, uint64_t>> files;  // path -> (size, FNV-1a 64)
    bool truncated = false;
};

// Streams a regular file's bytes to `take`, piece by piece; false when it
// cannot be opened or read (a FIFO or a link is never opened).
template <class F>
bool stream_file(const fs::path& p, F&& take) {
    auto f = open_regular_file(p, O_RDONLY | O_NOFOLLOW);
    if (!f) return false;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal can interrupt the read before any byte arrives; that is a retry, not an
            // unreadable file.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        take(std::string_view(buf, static_cast<size_t>(n)));
    }
}

// FNV-1a 64 of a file's bytes.
std::optional<uint64_t> hash_file(const fs::path& p) {
    uint64_t h = 0xcbf29ce484222325ull;
    bool read = stream_file(p, [&](std::string_view piece) {
        // The bytes must be unsigned: a negative char would be sign-extended and flip the upper
        // bits of the hash.
        for (unsigned char c : piece) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    });
    if (!read) return std::nullopt;
    return h;
}

// Fills the table recursively with keys relative to root, so that two folders in different places
// can be compared entry by entry. Whatever cannot be listed or hashed sets truncated, and the walk
// goes on with the rest where it can.
void collect_skill_files(const fs::path& root, const fs::path& folder, size_t depth, FileTable& table) {
    if (depth > kCompareDepthLimit) {
        table.truncated = true;
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), &::closedir);
    if (!d) {
        table.truncated = true;
        return;
    }
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // The limit counts files across the whole tree. Exactly 400 files still fit; the next
        // entry met after that sets the mark, and each outer folder stops the same way at its own
        // next entry.
        if (table.files.size() >= kCompareFileLimit) {
            table.truncated = true;
            return;
        }
        // Left out without marking the table truncated, so two copies that differ only in .git
        // compare as identical.
        if (name == ".git") continue;
        const fs::path entry = folder / name;
        struct stat st {};
        // lstat sees a link as a link. Links are not followed, which keeps the walk inside the
        // folder, but the table no longer tells the whole content.
        if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            table.truncated = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            collect_skill_files(root, entry, depth + 1, table);
            continue;
        }
        auto h = hash_file(entry);
        if (!h) {
            table.truncated = true;
            continue;
        }
        const std::string& full = entry.native();
        // With root /s/pdf the entry /s/pdf/docs/a.md gets the key docs/a.md; the extra 1 drops
        // the slash.
        std::string key = full.starts_with(root.native() + "/") ? full.substr(root.native().size() + 1) : full;
        table.files[utf8_lossy(key)] = {static_cast<uint64_t>(st.st_size), *h};
    }
}

AdoptSide summarize_adopt_side(const fs::path& path, const FileTable& t) {
    AdoptSide s;
    s.path = path_text(path);
    s.files = t.files.size();
    for (const auto& [k, v] : t.files) s.bytes += v.first;
    struct stat st {};
    // The time is that of the folder itself, not of its newest file, in milliseconds: 5 s and
    // 250,000,000 ns give 5250. It stays at its default when stat fails or the time lies before
    // 1970.
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
        s.modified = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    s.truncated = t.truncated;
    return s;
}

// SKILL.md whole as UTF-8 text; none when it is not a readable regular file of valid UTF-8.
std::optional<std::string> read_skill_md(const fs::path& dir) {
    std::string bytes;
    if (!stream_file(dir / "SKILL.md", [&](std::string_view piece) { bytes.append(piece); })) return std::nullopt;
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// Names the copy after the folder it comes from. For /home/u/.tool/skills/pdf the parent is the
// generic "skills", so the label is taken one level up without its leading dots, giving
// pdf-from-tool. If that level is missing or all dots, the label stays "skills".
std::string suggested_rename(const std::string& name, const fs::path& body, const std::vector<std::string>& taken) {
    std::string label = "external";
    const fs::path parent = body.parent_path();
    if (body.has_parent_path() && parent.has_filename()) label = utf8_lossy(parent.filename().native());
    if (label == "skills" && parent.has_parent_path() && parent.parent_path().has_filename()) {
        std::string up = utf8_lossy(parent.parent_path().filename().native());
        size_t dots = up.find_first_not_of('.');
        if (dots != std::string::npos) label = up.substr(dots);
    }
    const std::string candidate = name + "-from-" + label;
    auto is_taken = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
    if (!is_taken(candidate)) return candidate;
    // Counts up from 2, as in pdf-from-tool-2, and ends because taken is finite.
    for (uint64_t n = 2;; ++n)
        if (std::string next = candidate + "-" + std::to_string(n); !is_taken(next)) return next;
}

// main is the content to compare with, target the place in the main store. They differ when an
// earlier request claimed the name and its folder has not been moved yet.
AdoptConflict build_conflict(const std::string& name, const fs::path& main, const fs::path& body, const fs::path& target,
                             const std::vector<std::string>& taken, bool& identical) {
    AdoptConflict c;
    c.name = name;
    c.mainInStore = same_managed_path(main.native(), target.native());
    FileTable mt, et;
    collect_skill_files(main, main, 0, mt);
    collect_skill_files(body, body, 0, et);
    // The set lists a path found on both sides once and gives the comparison a sorted order.
    std::set<std::string> paths;
    for (const auto& [k, v] : mt.files) paths.insert(k);
    for (const auto& [k, v] : et.files) paths.insert(k);
    for (const auto& p : paths) {
        FileComparison f;
        f.path = p;
        auto m = mt.files.find(p), e = et.files.find(p);
        if (m != mt.files.end()) f.mainBytes = m->second.first;
        if (e != et.files.end()) f.externalBytes = e->second.first;
        // "same" needs both size and hash to match.
        if (m != mt.files.end() && e != et.files.end()) f.status = m->second == e->second ? "same" : "different";
        else f.status = m != mt.files.end() ? "onlyMain" : "onlyExternal";
        c.files.push_back(std::move(f));
    }
    c.main = summarize_adopt_side(main, mt);
    c.external = summarize_adopt_side(body, et);
    auto old_text = read_skill_md(main), new_text = read_skill_md(body);
    if (old_text && new_text) c.skillMd = text_diff(*old_text, *new_text);
    c.suggestedRename = suggested_rename(name, body, taken);
    // The truncated flags matter here: two partial tables may be equal while the content they left
    // out differs.
    identical = !mt.truncated && !et.truncated && mt.files == et.files;
    return c;
}

}  // namespace

// Any error returns without a plan, so no request is carried out on its own. Open conflicts are no
// error: they are gathered beside the operations.
std::expected<PlannedChange, std::string> plan_adoption(const std::vector<AdoptRequest>& items,
                                                        const fs::path& main_store) {
    struct stat st {};
    const bool main_exists = ::stat(main_store.c_str(), &st) == 0;
    if (main_exists && !S_ISDIR(st.st_mode))
        return std::unexpected("Main store is not a directory: " + path_text(main_store));
    std::vector<std::string> taken;
    if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(main_store.c_str()), &::closedir); d)
        while (dirent* e = ::readdir(d.get())) taken.emplace_back(utf8_lossy(e->d_name));
    PlannedChange out;
    if (!main_exists) out.ops.push_back(PlanOp::ensure_dir(main_store));
    std::vector<std::pair<fs::path, fs::path>> claims;  // main-store folder -> external folder moved there
    // The pointer leads into claims and holds only until the next claim is added, so the caller
    // copies the path at once.
    auto claimed = [&](const fs::path& t) -> const fs::path* {
        for (const auto& [at, by] : claims)
            if (same_managed_path(at.native(), t.native())) return &by;
        return nullptr;
    };
    // The move comes before the link, because the link takes the very path the folder leaves.
    auto move_in = [&](const fs::path& body, const fs::path& to, const std::string& name) {
        out.ops.push_back(PlanOp::move(body, to, false));
        out.ops.push_back(PlanOp::link(body, to));
        taken.push_back(name);
        claims.emplace_back(to, body);
    };
    for (const auto& r : items) {
        const fs::path body(r.body);
        if (auto ok = check_adoptable_body(body); !ok) return std::unexpected(ok.error());
        const fs::path target = main_store / r.name;
        // The store holds only a link to this folder. The link is removed to make room, and the
        // real folder then takes its place. This must be tested before the next check, which would
        // skip the request as already settled.
        if (is_link(target) && same_skill_path(target, body)) {
            out.ops.push_back(PlanOp::unlink(target, body));
            move_in(body, target, r.name);
            continue;
        }
        if (same_skill_path(body, target)) continue;
        if (is_link(target)) return std::unexpected("The target Skill is a link to different content: " + path_text(target));
        fs::path main = target;
        // Two requests may bring the same name. The second is then compared with the first one's
        // folder, where that content still lies.
        if (const fs::path* by = claimed(target)) {
            main = *by;
        } else if (::stat(target.c_str(), &st) != 0) {
            move_in(body, target, r.name);
            continue;
        }
        if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return std::unexpected("Main store already has a non-directory at " + path_text(target));
        bool identical = false;
        AdoptConflict conflict = build_conflict(r.name, main, body, target, taken, identical);
        // The main store's content stands, so the external folder only has to give way to a link.
        if (identical || (r.resolution && r.resolution->kind == Resolution::Kind::keepMain)) {
            for (auto& op : replace_with_link_ops(body, target)) out.ops.push_back(std::move(op));
            continue;
        }
        // Planning goes on after a conflict, so one preview shows every open conflict together.
        if (!r.resolution) {
            out.conflicts.push_back(std::move(conflict));
            continue;
        }
        // The old folder steps aside first, and its deletion is planned last, after the new
        // content and its link. The name is already in taken, so only the claim is added.
        if (r.resolution->kind == Resolution::Kind::useExternal) {
            const fs::path b = backup_path_for(target);
            out.ops.push_back(PlanOp::move(target, b, true));
            out.ops.push_back(PlanOp::move(body, target, false));
            out.ops.push_back(PlanOp::link(body, target));
            out.ops.push_back(PlanOp::delete_dir(b));
            claims.emplace_back(target, body);
            continue;
        }
        // Only keepBoth is left, and its value is the new folder name. Both the disk and the
        // planned moves must leave that name free.
        const fs::path t = main_store / r.resolution->value;
        if (::stat(t.c_str(), &st) == 0 || claimed(t)) return std::unexpected("Main store already has " + path_text(t));
        move_in(body, t, r.resolution->value);
    }
    return out;
}

}  // namespace tallow
