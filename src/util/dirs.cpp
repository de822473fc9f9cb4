/*
 * Works out where the program's folders lie, and interprets, compares and classifies path texts.
 * Each folder lookup tries its own environment variable first and turns to home_dir() only when
 * that gives nothing, so a missing home is an error only for callers that really needed it; they
 * pass its message on unchanged. Defaults are then built by appending text with join_relative().
 * The path helpers at the end judge the spelling alone: they resolve no links and check no
 * existence.
 */
#include "util/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Last component of the data folder: with only HOME=/home/u set, app_data_dir() gives
// /home/u/.local/share/dev.tallowmere.desktop.
constexpr std::string_view kAppIdentifier = "dev.tallowmere.desktop";

}  // namespace

// The profile folder: $HOME, else the password database.
std::optional<std::string> profile_dir() {
    if (auto home = env_value("HOME")) return home;
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives return value 0 with `found` null, so both are checked. The
    // strings in `pw` point into `buf`, hence the copy returned below.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
}

fs::path join_relative(const fs::path& base, std::string_view rel) {
    std::string out = base.native();
    // Text is appended because fs::path's operator/ would drop `base` for a `rel` that starts with
    // "/": "~//etc" becomes /home/u//etc, still under home. An empty base gets no separator, which
    // would make the result absolute.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(rel);
    return fs::path(std::move(out));
}

std::expected<fs::path, std::string> home_dir() {
    if (auto v = env_value("TALLOWMERE_TEST_HOME")) return fs::path(*v);
    if (auto v = profile_dir()) return fs::path(*v);
    return std::unexpected(std::string(kNoHomeError));
}

std::expected<fs::path, std::string> app_data_dir() {
    if (auto v = env_value("TALLOWMERE_DATA_DIR")) return fs::path(*v);
    fs::path base;
    if (auto v = env_value("XDG_DATA_HOME")) {
        base = fs::path(*v);
    } else {
        auto home = home_dir();
        if (!home) return std::unexpected(home.error());
        base = join_relative(*home, ".local/share");
    }
    return join_relative(base, kAppIdentifier);
}

std::expected<fs::path, std::string> codex_home() {
    if (auto v = env_value("CODEX_HOME")) return fs::path(*v);
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return join_relative(*home, ".codex");
}

std::expected<fs::path, std::string> agent_history_root(std::string_view agent) {
    if (agent == "claude") {
        fs::path config;
        if (auto v = env_value("CLAUDE_CONFIG_DIR")) {
            config = fs::path(*v);
        } else {
            auto home = home_dir();
            if (!home) return std::unexpected(home.error());
            config = join_relative(*home, ".claude");
        }
        return join_relative(config, "projects");
    }
    if (agent == "codex") return codex_home();
    return std::unexpected(std::string(kUnsupportedAgentError));
}

std::expected<void, std::string> extend_home_joined(std::vector<fs::path>& paths, const std::vector<std::string>& rel) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    for (const auto& r : rel) paths.push_back(join_relative(*home, r));
    return {};
}

std::optional<fs::path> resolve_user_path(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // Also guards t.front() below, which needs at least one character.
    if (t.empty()) return std::nullopt;
    // A lone "~" or "~name/x" matches neither form and gives nothing.
    if (t.starts_with("~/")) {
        auto home = home_dir();
        if (!home) return std::nullopt;
        return join_relative(*home, t.substr(2));
    }
    // Windows drive and UNC forms are relative names on this platform: they would
    // resolve against the working folder, so they are not accepted here.
    if (t.front() == '/') return strip_verbatim_prefix(fs::path(std::string(t)));
    return std::nullopt;
}

fs::path strip_verbatim_prefix(const fs::path& path) {
    const std::string& s = path.native();
    std::string_view v(s);
    // The prefix is 8 bytes long and matched case-sensitively: \\?\UNC\srv\share becomes
    // \\srv\share.
    if (v.size() >= 8 && v.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + utf8_lossy(v.substr(8)));
    if (v.starts_with("\\\\?\\") && v.size() > 4) {
        // The character after the prefix may take several bytes; the one after it
        // must be the colon.
        std::string rest = utf8_lossy(v.substr(4));
        // For \\?\C:\x the rest is C:\x, `len` is 1 and rest[1] is the colon, so the rest is
        // returned; without a colon there the path stays whole.
        const size_t len = first_chars(rest, 1).size();
        if (rest.size() > len && rest[len] == ':') return fs::path(rest);
    }
    return path;
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        bool first = true;
        for (const fs::path& c : p) {
            // A trailing separator yields an empty last component, so "/a/b/" equals "/a/b". A
            // leading "." is kept, so "./a" differs from "a", and ".." is compared as an ordinary
            // name.
            if (c.empty() || (!first && c == ".")) {
                first = false;
                continue;
            }
            first = false;
            out.push_back(c);
        }
        return out;
    };
    return parts(a) == parts(b);
}

bool is_clipboard_image_path(std::string_view text) {
    std::string t(trim_white_space(text));
    for (char& c : t)
        if (c == '\\') c = '/';
    // These views point into `t`, which must stay unchanged from here on.
    std::vector<std::string_view> segments;
    std::string_view rest(t);
    while (true) {
        size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    // Trailing separators leave empty segments: "/tmp/clipboard-1.png/" still has
    // "clipboard-1.png" as its name. Text that is empty or only separators has no name.
    size_t name_index = segments.size();
    while (name_index > 0 && segments[name_index - 1].empty()) --name_index;
    if (name_index == 0) return false;
    --name_index;
    std::string name = ascii_lower(segments[name_index]);
    if (name.starts_with("clipboard-") || name.starts_with("pi-clipboard-")) return true;
    // Stops before the name itself: "clipboard/a.png" matches, "/tmp/clipboard" does not.
    for (size_t i = 0; i < name_index; ++i)
        if (iequals_ascii(segments[i], "clipboard")) return true;
    return false;
}

}  // namespace tallow
