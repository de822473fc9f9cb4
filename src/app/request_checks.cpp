#include "app/request_checks.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "agents/codex/storage/rollout_access.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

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

std::optional<fs::path> try_canonical(const fs::path& p, std::error_code& ec) {
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

Status validate_history_path(std::string_view agent, std::string_view path) {
    auto root = agent_history_root(agent);
    if (!root) return std::unexpected(root.error());
    const bool codex = agent == "codex";
    if (codex && has_codex_locator_prefix(path)) {
        if (!parse_codex_locator(path)) return std::unexpected<std::string>("Invalid Codex history identity");
        return {};
    }
    auto split = split_file_name(path);
    if (!split || !is_valid_utf8(split->name)) return std::unexpected<std::string>("Invalid history path");
    const bool compressed = codex && split->name.ends_with(".jsonl.zst");
    if (!split->name.ends_with(".jsonl") && !compressed)
        return std::unexpected<std::string>("Only persisted session history can be read");

    std::error_code ec;
    auto session = try_canonical(fs::path(std::string(path)), ec);
    if (!session && codex && ec == std::errc::no_such_file_or_directory) {
        // The same session in its other stored form.
        std::string other(split->dir);
        if (compressed)
            other.append(split->name.substr(0, split->name.size() - 4));
        else
            other.append(split->name).append(".zst");
        ec.clear();
        session = try_canonical(fs::path(other), ec);
    }
    if (!session) return std::unexpected("Cannot read session: " + os_error_text(ec));
    auto canonical_root = try_canonical(*root, ec);
    if (!canonical_root) return std::unexpected("History directory unavailable: " + os_error_text(ec));
    if (!path_within(*canonical_root, *session))
        return std::unexpected<std::string>("Session is outside this agent's history root");
    return {};
}

Status validate_project_key(std::string_view agent, std::string_view projectKey) {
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
    std::error_code ec;
    auto canonical_root = try_canonical(*root, ec);
    if (!canonical_root) return std::unexpected(os_error_text(ec));
    auto project = try_canonical(join_relative(*canonical_root, key), ec);
    if (!project) return std::unexpected(os_error_text(ec));
    if (!path_within(*canonical_root, *project)) return std::unexpected<std::string>("Project is outside history root");
    return {};
}

bool is_trusted_main_window(const CallingWindow& window) {
    if (window.label != kMainWindowLabel || !window.url) return false;
    std::string_view url = *window.url;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || !iequals_ascii(url.substr(0, colon), kAppScheme)) return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        // This scheme has no default port: any port given makes another origin.
        if (port_colon + 1 != authority.size()) return false;
        host = authority.substr(0, port_colon);
    }
    return host == kAppHost;
}

}  // namespace tallow
