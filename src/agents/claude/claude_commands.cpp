/*
 * Builds the list of slash commands and Skills for one project folder. claude_list_commands picks
 * the plugins from two JSON files in the user's .claude folder, walks the command folders with
 * walk_commands and the Skill folders with scan_skill_dir, then sorts for display. Both scans
 * append to one entry list and claim names in a set where the first claim wins, so the order of
 * the folders decides precedence: project, user, plugin. Descriptions, hints and Skill names come
 * from each file's front matter, with fallbacks; a file that cannot be read still gives an entry,
 * without a description.
 */
#include "agents/claude/claude_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/model/prompt_mentions.hpp"
#include "util/dirs.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr size_t kDescriptionChars = 200;

std::string_view strip_bom(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

// Runs of Unicode white space become one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool in_space = false;
    size_t i = 0;
    while (i < text.size()) {
        // Find the extent of one character to test it as white space.
        size_t len = 1;
        // The lead byte tells the length of a UTF-8 sequence: 0xE2 is at least 0xE0 but below
        // 0xF0, so it means three bytes. The cast matters where char is signed, since bytes above
        // 0x7F would be negative there and fail these comparisons.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A sequence cut off by the end of the text is shortened to what is left, so i never
        // passes text.size().
        len = std::min(len, text.size() - i);
        const std::string_view ch = text.substr(i, len);
        if (trim_white_space(ch).empty()) {
            // Only the first character of a run writes a space. A run at the start or end also
            // leaves one, as nothing is trimmed here.
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out += ch;
            in_space = false;
        }
        i += len;
    }
    return out;
}

// The value of a "key: value" line: trimmed, quotes stripped from both ends.
std::string unquote(std::string_view value) {
    value = trim_white_space(value);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(trim_white_space(value));
}

// Where the body starts: after the closing "---" line of the front matter,
// else at 0; the end of the text for a lone "---" line without a line feed.
size_t body_start(std::string_view text) {
    const std::string_view stripped = strip_bom(text);
    // Positions below are counted in the stripped text, but the caller cuts the original, so the
    // length of the removed byte order marks has to be added back.
    const size_t skipped = text.size() - stripped.size();
    if (!stripped.starts_with("---")) return 0;
    const size_t first_nl = stripped.find('\n');
    if (first_nl == std::string_view::npos) return text.size();
    size_t start = first_nl + 1;
    // The equal case occurs when the text ends in a line feed: start is then the size, the last
    // line is empty, and the loop ends by the break below.
    while (start <= stripped.size()) {
        const size_t nl = stripped.find('\n', start);
        const size_t end = nl == std::string_view::npos ? stripped.size() : nl;
        // For "---\na: b\n---\nBody" the closing line spans 9 to 12 with its line feed at 12, so
        // the result is 13, the position of the B.
        if (trim_white_space(stripped.substr(start, end - start)) == "---")
            return skipped + (nl == std::string_view::npos ? stripped.size() : nl + 1);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Front matter that is never closed counts as body, so the whole text is searched for a
    // description.
    return 0;
}

std::string clip_description(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // Counts characters, not bytes, after trimming. A text of 200 is kept whole; one of 201 is cut
    // to its first 200 and gets the ellipsis, which makes 201 again.
    if (scalar_count(t) <= kDescriptionChars) return std::string(t);
    return std::string(first_chars(t, kDescriptionChars)) + "\u2026";
}

// The whole file as text; none when it is not a regular file, cannot be read
// or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, which is no fault of the
            // file, so the read is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    // Checked only once the file is complete, because a multi-byte character may be split between
    // two reads.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// A missing, unreadable or malformed file becomes an empty object, so that the listing goes on
// without it. The false turns off parse exceptions in favour of a discarded value. Valid JSON of
// another kind, such as an array, is returned as it is, so callers must still test for an object.
nlohmann::json read_json_file(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return nlohmann::json::object();
    auto value = nlohmann::json::parse(*text, nullptr, false);
    return value.is_discarded() ? nlohmann::json::object() : value;
}

// The pointer leads into the given JSON value and is good only while that value lives unchanged.
// Null stands for a non-object, a missing key and a value that is not a string alike.
const std::string* json_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Directory entries in name order: the file system's own order means nothing
// and would make which of two equal names wins depend on it.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The error_code forms report trouble without throwing: a folder that cannot be opened gives
    // an empty list, and an error midway ends the list with the entries found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return entries;
}

struct Described {
    std::string description;
    std::optional<std::string> argument_hint;
};

Described describe_file(const fs::path& path) {
    Described d;
    auto text = read_text(path);
    if (!text) return d;
    auto front = parse_front_matter(*text);
    d.description = command_description(*text, front);
    if (auto it = front.find("argument-hint"); it != front.end() && !it->second.empty())
        d.argument_hint = clip_description(it->second);
    return d;
}

// One root to walk. The label is for display and sorting, while plugin, when set, becomes part of
// the command name: a plugin code-review has the label "Code Review" and the prefix
// "code-review:".
struct CommandFolder {
    fs::path dir;
    std::string source;
    std::optional<std::string> label;
    std::optional<std::string> plugin;
};

// Depth first, each folder entered once (by device and inode) so that a link
// back up the tree ends the walk there.
void walk_commands(const CommandFolder& folder, const fs::path& dir, const std::string& rel_prefix,
                   std::set<std::pair<dev_t, ino_t>>& seen, std::vector<CommandEntry>& entries,
                   std::set<std::string>& taken) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    for (const fs::path& entry : sorted_entries(dir)) {
        struct stat est {};
        if (::stat(entry.c_str(), &est) != 0) continue;
        const std::string name = utf8_lossy(entry.filename().native());
        if (S_ISDIR(est.st_mode)) {
            // Folder names become parts of the command: git/push.md is listed as git:push, and as
            // tools:git:push when it comes from a plugin named tools.
            walk_commands(folder, entry, rel_prefix + name + ":", seen, entries, taken);
            continue;
        }
        // The comparison is case-sensitive. A file named just ".md" is passed over too, since
        // std::filesystem sees that as a stem without an extension.
        if (!S_ISREG(est.st_mode) || entry.extension() != ".md") continue;
        std::string command = rel_prefix + utf8_lossy(entry.stem().native());
        if (command.empty()) continue;
        if (folder.plugin) command = *folder.plugin + ":" + command;
        // The name is claimed before the file is read, so a file whose name is already taken is
        // not opened at all.
        if (!taken.insert(command).second) continue;
        Described d = describe_file(entry);
        entries.push_back(CommandEntry{command, "/" + command, std::move(d.description), "command", folder.source,
                                       folder.label, std::move(d.argument_hint)});
    }
}

int source_rank(std::string_view source) {
    if (source == "project") return 0;
    if (source == "user") return 1;
    return 2;
}

}  // namespace

std::map<std::string, std::string> parse_front_matter(std::string_view text) {
    std::map<std::string, std::string> out;
    text = strip_bom(text);
    if (!text.starts_with("---")) return out;
    const std::vector<std::string_view> lines = text_lines(text);
    size_t i = 1;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        if (trim_white_space(line) == "---") break;
        // Advancing before the line is parsed leaves i at the following line, which is where the
        // block reading below has to begin.
        ++i;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(trim_white_space(line.substr(0, colon)));
        if (key.empty() || key.starts_with('#')) continue;
        std::string value = unquote(line.substr(colon + 1));
        // Only the first character is tested, so forms such as "|-" and ">-" also start a block;
        // the rest of that line is dropped.
        if (value.starts_with('|') || value.starts_with('>')) {
            std::string joined;
            bool first = true;
            while (i < lines.size()) {
                const std::string_view next = lines[i];
                // Leaves i at the closing line so that the outer loop sees it and stops too.
                if (trim_white_space(next) == "---") break;
                // Blank lines stay in the block, while an unindented line ends it unconsumed, and
                // the outer loop then reads it as the next key.
                if (!next.empty() && next[0] != ' ' && next[0] != '\t') break;
                if (!first) joined += ' ';
                joined += trim_white_space(next);
                first = false;
                ++i;
            }
            // A blank line within the block leaves two spaces in a row in the joined text;
            // collapsing makes them one.
            value = collapse_white_space(joined);
        }
        // When a key occurs twice, the later value replaces the earlier one.
        out[key] = std::move(value);
    }
    return out;
}

std::string command_description(std::string_view text, const std::map<std::string, std::string>& front) {
    if (auto it = front.find("description"); it != front.end() && !it->second.empty())
        return clip_description(it->second);
    for (std::string_view line : text_lines(text.substr(body_start(text)))) {
        const std::string_view t = trim_white_space(line);
        if (!t.empty() && !t.starts_with('#')) return clip_description(t);
    }
    return {};
}

std::optional<std::string> file_name_string(const fs::path& path) {
    // "a/b/" names b, as a path's last component would.
    fs::path p = path;
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    const std::string name = p.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return utf8_lossy(name);
}

std::string humanize_name(std::string_view name) {
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("-_ ", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view piece = name.substr(start, end - start);
        if (!piece.empty()) {
            // The first character may take several bytes, so its length is measured to keep it
            // whole for upper-casing. The rest keeps its case: "myAPI" becomes "MyAPI".
            const size_t len = first_chars(piece, 1).size();
            if (!out.empty()) out += ' ';
            out += unicode_upper(piece.substr(0, len));
            out += piece.substr(len);
        }
        start = end + 1;
    }
    return out;
}

void scan_skill_dir(const fs::path& dir, std::string_view source, const std::optional<std::string>& label,
                    const std::optional<std::string>& plugin, std::vector<CommandEntry>& entries,
                    std::set<std::string>& taken) {
    for (const fs::path& folder : sorted_entries(dir)) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const fs::path skill_file = folder / "SKILL.md";
        if (::stat(skill_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = read_text(skill_file);
        std::map<std::string, std::string> front;
        if (text) front = parse_front_matter(*text);
        std::string name;
        if (auto it = front.find("name"); it != front.end() && !it->second.empty())
            name = it->second;
        else
            name = file_name_string(folder).value_or("");
        // The name may come from the file itself, so here the file is read before the name is
        // claimed, unlike in walk_commands. For a Skill code-review of the plugin tools the entry
        // is named tools:code-review but displayed as "Code Review", without the prefix.
        const std::string full = plugin ? *plugin + ":" + name : name;
        if (!taken.insert(full).second) continue;
        entries.push_back(CommandEntry{full, humanize_name(name), text ? command_description(*text, front) : "",
                                       "skill", std::string(source), label, std::nullopt});
    }
}

Result<std::vector<CommandEntry>> claude_list_commands(const std::string& cwd) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    const fs::path claude = *home / ".claude";
    const fs::path project(cwd);
    const std::optional<std::string> project_label = file_name_string(project);

    struct Plugin {
        std::string name;
        fs::path install;
    };
    std::vector<Plugin> plugins;
    const nlohmann::json installed = read_json_file(claude / "plugins" / "installed_plugins.json");
    const nlohmann::json settings = read_json_file(claude / "settings.json");
    // Points into settings, which therefore has to outlive the loop below. While it is null, no
    // plugin counts as switched on.
    const nlohmann::json* enabled = nullptr;
    if (settings.is_object())
        if (auto it = settings.find("enabledPlugins"); it != settings.end() && it->is_object()) enabled = &*it;
    if (installed.is_object())
        if (auto all = installed.find("plugins"); all != installed.end() && all->is_object()) {
            for (const auto& [key, installs] : all->items()) {  // keys come in ascending order
                if (!installs.is_array() || installs.empty()) continue;
                const nlohmann::json* chosen = nullptr;
                bool on = false;
                if (enabled)
                    if (auto sw = enabled->find(key); sw != enabled->end() && sw->is_boolean() && sw->get<bool>())
                        on = true;
                if (on) {
                    for (const auto& install : installs) {
                        const std::string* scope = json_text(install, "scope");
                        if (scope && *scope == "user") {
                            chosen = &install;
                            break;
                        }
                    }
                    // An enabled plugin without a user-scope install falls back to its first one;
                    // the list is known not to be empty from the check above.
                    if (!chosen) chosen = &installs.front();
                } else {
                    // A plugin that is not switched on counts only if one of its installs names
                    // this very folder. The paths are compared as plain text.
                    for (const auto& install : installs) {
                        const std::string* path = json_text(install, "projectPath");
                        if (path && *path == cwd) {
                            chosen = &install;
                            break;
                        }
                    }
                }
                if (!chosen) continue;
                const std::string* install_path = json_text(*chosen, "installPath");
                if (!install_path) continue;
                // A key fmt@market gives the name fmt. Without an "@", find returns npos and
                // substr keeps the whole key.
                plugins.push_back(Plugin{key.substr(0, key.find('@')), fs::path(*install_path)});
            }
        }

    std::vector<CommandEntry> entries;
    std::vector<CommandFolder> command_folders = {
        {project / ".claude" / "commands", "project", project_label, std::nullopt},
        {claude / "commands", "user", std::nullopt, std::nullopt},
    };
    for (const Plugin& p : plugins)
        command_folders.push_back({p.install / "commands", "plugin", humanize_name(p.name), p.name});
    std::set<std::string> taken_commands;
    for (const CommandFolder& folder : command_folders) {
        // Starts afresh for each root, so a folder reachable from two roots is walked for both;
        // taken_commands then settles the equal names.
        std::set<std::pair<dev_t, ino_t>> seen;
        walk_commands(folder, folder.dir, "", seen, entries, taken_commands);
    }

    // Kept apart from the command names, so a Skill and a command may share a name and both be
    // listed.
    std::set<std::string> taken_skills;
    scan_skill_dir(project / ".claude" / "skills", "project", project_label, std::nullopt, entries, taken_skills);
    scan_skill_dir(project / ".agents" / "skills", "project", project_label, std::nullopt, entries, taken_skills);
    scan_skill_dir(claude / "skills", "user", std::nullopt, std::nullopt, entries, taken_skills);
    scan_skill_dir(*home / ".agents" / "skills", "user", std::nullopt, std::nullopt, entries, taken_skills);
    for (const Plugin& p : plugins)
        scan_skill_dir(p.install / "skills", "plugin", humanize_name(p.name), p.name, entries, taken_skills);

    // Scanning order served precedence; this order is for display. Being stable, the sort leaves
    // entries that compare equal in the order they were found.
    std::stable_sort(entries.begin(), entries.end(), [](const CommandEntry& a, const CommandEntry& b) {
        if (a.kind != b.kind) return a.kind == "command";
        if (a.source != b.source) return source_rank(a.source) < source_rank(b.source);
        // Entries without a label come first. The labels are known to differ here, so if a has
        // none, b must have one.
        if (a.label != b.label) return !a.label || (b.label && *a.label < *b.label);
        return unicode_lower(a.displayName) < unicode_lower(b.displayName);
    });
    return entries;
}

}  // namespace tallow
