/*
 * Lists, reads and saves the files of one Skill body for an editor. The three entry points first
 * check that the body lies in the tool scope, then resolve its folder; reading and saving also
 * turn a relative path into a full one and refuse it if it leaves that folder. Reading hands out a
 * revision with the text, and saving takes a revision back and refuses when the file no longer
 * matches it. A save resolves, compares and replaces inside the tool-change lock, so these steps
 * form one change.
 */
#include "tools/skill_editor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tools/change_lock.hpp"
#include "tools/guards.hpp"
#include "tools/skill_guards.hpp"
#include "tools/tool_paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs ahead of resolve_skill_body, so it judges the body path as the caller gave it, against the
// roots of the scope that cwd yields.
std::expected<void, std::string> check_body_in_scope(const std::string& body, const std::optional<std::string>& cwd) {
    auto scope = resolve_tool_scope(cwd);
    if (!scope) return std::unexpected(scope.error());
    return check_installed_skill(fs::path(body), tool_scope_roots(*scope));
}

// Resolves links through realpath, which allocates its result with malloc, hence the std::free
// deleter. `err` is written only on failure, so callers may read it only when the result is empty.
std::optional<fs::path> real_path(const fs::path& p, int& err) {
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
    if (!r) {
        err = errno;
        return std::nullopt;
    }
    return fs::path(r.get());
}

// Components split on "/", empty and "." ones dropped.
std::vector<std::string> parts_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The `<=` lets the piece after the last slash through, and pos = size + 1 then ends the loop.
    // "a//b/" splits into "a", "", "b", "" and leaves a and b.
    while (pos <= text.size()) {
        size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        std::string c = text.substr(pos, slash - pos);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        pos = slash + 1;
    }
    return out;
}

}  // namespace

std::expected<fs::path, std::string> resolve_skill_body(const std::string& body) {
    int err = 0;
    auto canonical = real_path(fs::path(body), err);
    if (!canonical) return fail("Cannot open " + body + ": " + os_error_text(err));
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(body + " is not a directory");
    // stat follows links, so a SKILL.md that links to a file counts, while a folder of that name
    // or a broken link does not.
    if (::stat((*canonical / "SKILL.md").c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return fail(body + " is not a skill directory (no SKILL.md)");
    return *canonical;
}

// Checks the text of `rel` first, then where the path really leads on disk. The file need not
// exist yet, because write_skill_file also creates files through here.
std::expected<fs::path, std::string> resolve_skill_file_path(const fs::path& canonical, const std::string& rel) {
    const std::string bad = "Bad path: " + rel;
    if (rel.empty() || rel.starts_with('/')) return fail(bad);
    // A "." leading the text, or ".." anywhere, is refused; "." inside is no component.
    size_t first_end = rel.find('/');
    // "./a.md" and "." stop here, while "docs/./a.md" passes and becomes docs/a.md.
    if (rel.substr(0, first_end) == ".") return fail(bad);
    const auto parts = parts_of(rel);
    // Catches text made up of nothing but empty and "." components, which would otherwise name the
    // body folder itself.
    if (parts.empty()) return fail(bad);
    for (const auto& c : parts)
        if (c == "..") return fail(bad);
    fs::path full = canonical;
    for (const auto& c : parts) full /= c;
    if (auto ok = check_managed_path(full, false); !ok) return std::unexpected(ok.error());
    fs::path current = full;
    std::vector<fs::path> aside;
    struct stat st {};
    // realpath needs an existing path, so climb to the nearest ancestor that exists and set the
    // missing names aside. For new/deep/f.md with no "new" folder, `aside` becomes f.md, deep, new
    // and `current` ends at the body folder.
    while (::stat(current.c_str(), &st) != 0) {
        if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) break;
        aside.push_back(current.filename());
        current = current.parent_path();
    }
    int err = 0;
    auto resolved = real_path(current, err);
    if (!resolved) return fail("Cannot resolve " + path_text(full) + ": " + os_error_text(err));
    // The names were collected from the innermost outwards, so they go back in reverse: new, deep,
    // f.md.
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) *resolved /= *it;
    // Compared by component, not as text: /s/ab begins with the characters of /s/a but does not
    // lie inside it.
    auto a = parts_of(canonical.native()), b = parts_of(resolved->native());
    if (b.size() < a.size() || !std::equal(a.begin(), a.end(), b.begin()))
        return fail(path_text(full) + " escapes the skill directory");
    // The unresolved path is returned, so a link at the last name is still visible to the lstat in
    // read_skill_file.
    return full;
}

std::expected<SkillFileList, std::string> list_skill_files(const std::string& body, const std::optional<std::string>& cwd) {
    if (auto ok = check_body_in_scope(body, cwd); !ok) return std::unexpected(ok.error());
    auto canonical = resolve_skill_body(body);
    if (!canonical) return std::unexpected(canonical.error());
    SkillFileList out;
    list_body_files(*canonical, *canonical, 0, out.files, out.truncated);
    // Sorted by path so that the answer does not depend on the order in which the folder walk
    // found the files.
    std::stable_sort(out.files.begin(), out.files.end(),
                     [](const SkillFileEntry& a, const SkillFileEntry& b) { return a.path < b.path; });
    return out;
}

std::expected<SkillFileText, std::string> read_skill_file(const std::string& body, const std::string& rel,
                                                          const std::optional<std::string>& cwd) {
    if (auto ok = check_body_in_scope(body, cwd); !ok) return std::unexpected(ok.error());
    auto canonical = resolve_skill_body(body);
    if (!canonical) return std::unexpected(canonical.error());
    auto full = resolve_skill_file_path(*canonical, rel);
    if (!full) return std::unexpected(full.error());
    struct stat st {};
    // lstat does not follow a link at the last name, so the next check can refuse it.
    if (::lstat(full->c_str(), &st) != 0) return fail("Cannot read " + rel + ": " + os_error_text(errno));
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail(rel + " is not a file");
    SkillFileText out;
    out.rel = rel;
    out.bytes = static_cast<uint64_t>(st.st_size);
    // Taken before the content is read. If the file changes in between, the text is newer than the
    // revision, and a save based on it is refused instead of overwriting that change.
    out.rev = file_rev(*full);
    // Only a regular file is opened: a FIFO would wait for a writer.
    auto f = open_regular_file(*full, O_RDONLY | O_NOFOLLOW);
    if (!f) {
        if (f.error().not_regular || f.error().err == ELOOP) return fail(rel + " is not a file");
        return fail("Cannot open " + rel + ": " + os_error_text(f.error().err));
    }
    // One byte more than the limit is asked for, so a file that grew after the lstat still shows
    // up as too long.
    std::string bytes(kSkillFileLimit + 1, '\0');
    uint64_t n = 0;
    if (!pread_fully(f->fd.get(), bytes.data(), bytes.size(), 0, n)) return fail("Cannot read " + rel + ": " + os_error_text(errno));
    bytes.resize(static_cast<size_t>(n));
    // A NUL within the first kBinaryProbeBytes marks the file as binary. It is then returned with
    // empty text, and a NUL further in is not looked for.
    if (std::string_view(bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
        out.binary = true;
        return out;
    }
    // Either the size seen by lstat or the count actually read may exceed the limit; the spare
    // byte is cut off before the text is converted.
    out.truncated = out.bytes > kSkillFileLimit || n > kSkillFileLimit;
    if (bytes.size() > kSkillFileLimit) bytes.resize(kSkillFileLimit);
    out.text = utf8_lossy(bytes);
    return out;
}

std::expected<FileRev, std::string> write_skill_file(const std::string& body, const std::string& rel,
                                                     const std::string& text, const FileRev& rev,
                                                     const std::optional<std::string>& cwd) {
    if (auto ok = check_body_in_scope(body, cwd); !ok) return std::unexpected(ok.error());
    return tool_change_lock().run(ToolChangeKind::skill, [&]() -> std::expected<FileRev, std::string> {
        // The folder and file are resolved inside the lock, so another tool change cannot move
        // them between this check and the write.
        auto canonical = resolve_skill_body(body);
        if (!canonical) return std::unexpected(canonical.error());
        auto full = resolve_skill_file_path(*canonical, rel);
        if (!full) return std::unexpected(full.error());
        // For a new file both revisions must say that nothing exists, so a file created meanwhile
        // by someone else counts as a change too.
        const FileRev current = file_rev(*full);
        if (current != rev) return fail(rel + " changed outside the editor — reload it before saving");
        // Text over the limit is refused, and so is an existing file over it, since the editor was
        // given only its beginning and saving that would lose the rest.
        if (text.size() > kSkillFileLimit || (current.exists && (current.bytes > kSkillFileLimit || !current.sha256)))
            return fail(rel + " is too large to edit in place");
        // A new file is created 0666 less the umask; an existing one keeps its mode.
        auto written = staged_replace(
            *full, text, true,
            [&]() -> std::expected<void, std::string> {
                // The lock holds back other tool changes but not other programs, so staged_replace
                // gets this second comparison to make after the first one has passed.
                if (file_rev(*full) != current) return fail(rel + " changed before saving — reload before retrying");
                return {};
            },
            0666);
        if (!written) return std::unexpected(written.error());
        // The new revision goes back to the caller, which can save again with it without reading
        // the file first.
        return file_rev(*full);
    });
}

void write_json(JsonWriter& w, const SkillFileList& v) {
    w.begin_object();
    w.key("files").begin_array();
    for (const auto& f : v.files) write_json(w, f);
    w.end_array();
    w.key("truncated").boolean(v.truncated);
    w.end_object();
}

void write_json(JsonWriter& w, const SkillFileText& v) {
    w.begin_object();
    w.key("rel").string(v.rel);
    w.key("text").string(v.text);
    w.key("bytes").uint(v.bytes);
    w.key("binary").boolean(v.binary);
    w.key("truncated").boolean(v.truncated);
    w.key("rev");
    write_json(w, v.rev);
    w.end_object();
}

}  // namespace tallow
