#include "util/history_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "util/bounded_cache.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexPrefix = "codex://";

// The file name of a path the way the platform parses it: trailing separators
// and "." components do not count; a path ending in ".." or made only of a root
// has none. `dir` is the text before the name.
struct SplitPath {
    std::string_view dir;
    std::string_view name;
};

std::optional<SplitPath> split_file_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty()) {
        while (rest.ends_with('/')) rest.remove_suffix(1);
        size_t slash = rest.rfind('/');
        std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == "." && slash != std::string_view::npos) {
            rest = rest.substr(0, slash);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::nullopt;
        return SplitPath{rest.substr(0, rest.size() - last.size()), last};
    }
    return std::nullopt;
}

// The canonical form of an existing path, or the system's description of why
// there is none. A NUL byte cannot name a file: refused before the system sees
// a shortened name.
std::expected<fs::path, CanonicalFailure> canonical_of(const fs::path& p) {
    if (p.native().find('\0') != std::string::npos)
        return std::unexpected(CanonicalFailure{false, "file name contained an unexpected NUL byte"});
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::unexpected(CanonicalFailure{ec == std::errc::no_such_file_or_directory, os_error_text(ec)});
    return c;
}

// canonical_of for a folder, resolved once per batch. A folder whose parent
// is kept already needs one look at itself: a plain name that is a folder and
// no link lies where the parent's canonical path says. Anything else is walked
// in full.
std::expected<fs::path, CanonicalFailure> kept_canonical(CanonicalFolders& kept, const std::string& folder) {
    return kept.get(folder, [&]() -> std::expected<fs::path, CanonicalFailure> {
        std::string_view text = folder;
        while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
        const size_t slash = text.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (text.starts_with('/') && text.size() > 1 && name != "." && name != ".." &&
            folder.find('\0') == std::string::npos) {
            if (auto parent = kept_canonical(kept, std::string(text.substr(0, slash + 1)))) {
                fs::path c = *parent / name;
                struct stat st;
                if (::lstat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return c;
            }
        }
        return canonical_of(fs::path(folder));
    });
}

// canonical_of(path), with the file's folder taken from the batch's kept ones
// where there are any. The file itself is looked at each time: a plain name
// that is no link lies where its canonical folder says; a missing one gives
// what the walk would; anything else (a link, another failure, a path that
// is not an absolute folder and a name) is walked in full.
std::expected<fs::path, CanonicalFailure> file_canonical(std::string_view path, const std::optional<SplitPath>& split) {
    CanonicalFolders* kept = CanonicalFolders::current();
    if (!kept || !split || !path.starts_with('/') || split->dir.size() + split->name.size() != path.size() ||
        path.find('\0') != std::string_view::npos)
        return canonical_of(fs::path(std::string(path)));
    auto folder = kept_canonical(*kept, std::string(split->dir));
    if (!folder) return canonical_of(fs::path(std::string(path)));
    fs::path file = *folder / split->name;
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return file;
    } else if (errno == ENOENT) {
        const std::error_code ec(ENOENT, std::generic_category());
        return std::unexpected(CanonicalFailure{true, os_error_text(ec)});
    }
    return canonical_of(fs::path(std::string(path)));
}

std::expected<fs::path, CanonicalFailure> root_canonical(const fs::path& root) {
    if (CanonicalFolders* kept = CanonicalFolders::current()) return kept_canonical(*kept, root.native());
    return canonical_of(root);
}

}  // namespace

bool is_codex_identity(std::string_view path) {
    if (!path.starts_with(kCodexPrefix)) return false;
    std::string_view id = path.substr(kCodexPrefix.size());
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

namespace {

// is_path_inside on the texts when neither holds repeated separators: then the
// components are the texts between single separators, and the comparison needs
// no split (the walks call this for every file they meet). None otherwise.
std::optional<bool> text_inside(std::string_view r, std::string_view t) {
    if (r.empty() || has_doubled_separator(r) || has_doubled_separator(t))
        return std::nullopt;
    std::string_view prefix = r;
    if (prefix == "/") return t.starts_with('/');
    if (prefix.back() == '/') prefix.remove_suffix(1);  // a trailing separator of the root
    return t.starts_with(prefix) && (t.size() == prefix.size() || t[prefix.size()] == '/');
}

}  // namespace

bool is_text_path_inside(const fs::path& root, std::string_view path) {
    if (std::optional<bool> inside = text_inside(root.native(), path)) return *inside;
    return is_path_inside(root, fs::path(path));
}

bool is_path_inside(const fs::path& root, const fs::path& path) {
    if (std::optional<bool> inside = text_inside(root.native(), path.native())) return *inside;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator of the root
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

std::expected<void, std::string> validate_history_path(std::string_view agent, std::string_view path) {
    auto root = agent_history_root(agent);
    if (!root) return std::unexpected(root.error());
    const bool codex = agent == "codex";
    if (codex && path.starts_with(kCodexPrefix)) {
        if (!is_codex_identity(path)) return std::unexpected<std::string>("Invalid Codex history identity");
        return {};
    }
    auto split = split_file_name(path);
    if (!split || !is_valid_utf8(split->name)) return std::unexpected<std::string>("Invalid history path");
    const bool compressed = codex && split->name.ends_with(".jsonl.zst");
    if (!split->name.ends_with(".jsonl") && !compressed)
        return std::unexpected<std::string>("Only persisted session history can be read");

    auto session = file_canonical(path, split);
    if (!session && codex && session.error().not_found) {
        // The same session in its other stored form.
        std::string other(split->dir);
        if (compressed)
            other.append(split->name.substr(0, split->name.size() - 4));
        else
            other.append(split->name).append(".zst");
        session = file_canonical(other, split_file_name(other));
    }
    if (!session) return std::unexpected("Cannot read session: " + session.error().text);
    auto canonical_root = root_canonical(*root);
    if (!canonical_root) return std::unexpected("History directory unavailable: " + canonical_root.error().text);
    if (!is_path_inside(*canonical_root, *session))
        return std::unexpected<std::string>("Session is outside this agent's history root");
    return {};
}

std::expected<void, std::string> validate_project_key(std::string_view agent, std::string_view projectKey) {
    auto root = agent_history_root(agent);
    if (!root) return std::unexpected(root.error());
    if (agent != "claude") return {};
    // Exactly one plain name; a trailing separator is ignored.
    std::string_view key = projectKey;
    while (key.ends_with('/')) key.remove_suffix(1);
    while (key.ends_with("/.")) {
        key.remove_suffix(2);
        while (key.ends_with('/')) key.remove_suffix(1);
    }
    if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos)
        return std::unexpected<std::string>("Invalid Claude project identity");
    auto canonical_root = canonical_of(*root);
    if (!canonical_root) return std::unexpected(canonical_root.error().text);
    auto project = canonical_of(join_relative(*canonical_root, key));
    if (!project) return std::unexpected(project.error().text);
    if (!is_path_inside(*canonical_root, *project)) return std::unexpected<std::string>("Project is outside history root");
    return {};
}

}  // namespace tallow
