/*
 * Decides whether a path names an allowed store, an entry directly inside one, or an installed
 * Skill. The checks build on each other: the installed check runs the entry check, which puts the
 * parent through the store check and the last component through the name check, and the first
 * error comes back unchanged. The roots, which tool_scope_roots can list, are passed in, so no
 * state is kept between calls. A link hop is worked out as text and then put through the same
 * entry check.
 */
#include "tools/skill_guards.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "tools/tool_paths.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// The parent text and the last component of a path, split on "/" with empty
// components dropped; none for a path without a named last component.
std::optional<std::pair<std::string, std::string>> split_last(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    size_t slash = text.rfind('/', end - 1);
    // For "/a/b//", end is 4 and slash is 2, so the name is "b" and the parent "/a".
    std::string name = text.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    if (slash == std::string::npos) return std::nullopt;  // a relative single name has no parent to check
    size_t pend = slash;
    while (pend > 0 && text[pend - 1] == '/') --pend;
    // An entry directly below the root, such as "/x", leaves nothing before the slash, so its
    // parent is written as "/".
    std::string parent = pend == 0 ? std::string("/") : text.substr(0, pend);
    return std::pair{parent, name};
}

}  // namespace

std::vector<fs::path> tool_scope_roots(const ToolScope& scope) {
    std::vector<fs::path> roots;
    for (const char* agent : {"claude", "codex"}) {
        auto stores = tool_paths_for(agent)->skill_stores(scope.project);
        if (!stores) continue;
        for (const auto& s : *stores) roots.push_back(s.path);
    }
    (void)extend_home_joined(roots, {".agents/skills", ".skills-manager/skills", ".cc-switch/skills"});
    return roots;
}

std::expected<void, std::string> check_store_in_scope(const fs::path& store, const std::vector<fs::path>& roots) {
    for (const auto& root : roots)
        if (same_managed_path(root.native(), store.native())) return check_managed_path(store, false);
    return std::unexpected(std::string(kStoreOutsideError));
}

std::expected<void, std::string> check_skill_dir_name(std::string_view name) {
    // The leading dot test also refuses "." and "..", which would name the store itself or its
    // parent.
    if (name.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return std::unexpected(std::string(kInvalidSkillDirName));
    // A control character (NUL above all: the system call would cut the name there).
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(std::string(kInvalidSkillDirName));
    return {};
}

std::expected<void, std::string> check_store_path(const fs::path& path, const std::vector<fs::path>& roots,
                                                  bool allow_final_link) {
    auto parts = split_last(path.native());
    if (!parts) return std::unexpected(std::string("Expected a Skill store path"));
    if (auto ok = check_store_in_scope(parts->first, roots); !ok) return ok;
    if (!is_valid_utf8(parts->second)) return std::unexpected(std::string("Invalid Skill path"));
    if (auto ok = check_skill_dir_name(parts->second); !ok) return ok;
    // The parent has already passed with no link allowed at its end; the flag loosens just the
    // last component.
    return check_managed_path(path, allow_final_link);
}

std::expected<void, std::string> check_installed_skill(const fs::path& path, const std::vector<fs::path>& roots) {
    if (auto ok = check_store_path(path, roots, false); !ok) return ok;
    const fs::path skill_md = join_relative(path, "SKILL.md");
    if (auto ok = check_managed_path(skill_md, false); !ok) return ok;
    struct stat st {};
    if (::lstat(skill_md.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return std::unexpected(std::string("Expected an installed Skill containing a regular SKILL.md"));
    return {};
}

std::optional<fs::path> resolve_link_hop(const fs::path& link, const std::vector<fs::path>& roots) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error, so a full buffer may hold only part of it:
        // a count of 256 in 256 bytes leads to another read with 512.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    std::string joined;
    if (target.starts_with('/')) {
        joined = target;
    } else {
        // A relative target counts from the link's own folder: "../t/b" read at "/s/a" becomes
        // "/s/../t/b" and then "/t/b".
        auto parts = split_last(link.native());
        if (!parts) return std::nullopt;
        joined = parts->first + "/" + target;
    }
    // Lexical normalisation: "." dropped, ".." takes back the last component.
    std::vector<std::string_view> out;
    std::string_view rest(joined);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view c = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // A ".." with nothing left to take back gives up here, where the system would stay at
            // the root.
            if (out.empty()) return std::nullopt;
            out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    std::string normalised;
    for (auto c : out) {
        normalised.push_back('/');
        normalised.append(c.data(), c.size());
    }
    if (out.empty()) normalised.push_back('/');
    // The landing place may itself be a link, so a caller can follow a chain one hop at a time
    // with each stop checked.
    if (!check_store_path(normalised, roots, true)) return std::nullopt;
    return fs::path(normalised);
}

}  // namespace tallow
