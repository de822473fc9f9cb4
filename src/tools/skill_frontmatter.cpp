/*
 * Reads the block between "---" lines at the top of a SKILL.md into a name, a description, a list
 * of allowed tools and the remaining keys. The text is split into lines, and each top-level "key:
 * value" line then takes its value from the same line or from the indented lines below it. It
 * handles a small subset of YAML and skips lines it does not recognise instead of failing. Most
 * helpers return views into the input, so that text must outlive them.
 */
#include "tools/skill_frontmatter.hpp"

#include "tools/guards.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// Lets files with CRLF line ends parse like those with a plain line feed.
std::string_view drop_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Returns one piece more than there are line feeds, so the result is not empty even for empty
// text, and all[0] in the parser exists. "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (true) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.push_back(drop_cr(text.substr(pos)));
            break;
        }
        out.push_back(drop_cr(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Blank lines and indented lines from `start`; the index of the line that
// stopped the block is returned through `next`.
std::vector<std::string> collect_block_lines(const std::vector<std::string_view>& lines, size_t start, size_t& next) {
    std::vector<std::string> block;
    size_t i = start;
    for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (trim_white_space(line).empty()) {
            // Blank lines inside a block are kept as empty strings, so paragraphs stay apart when
            // joined; those at the end are dropped below.
            block.emplace_back();
        } else if (indented(line)) {
            size_t k = 0;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
            // Leading white space goes; what follows, trailing space included, stays.
            std::string_view rest = line.substr(k);
            // trim_white_space may drop more than spaces and tabs. The distance between the two
            // views gives the start of the real text, so the end of the line stays as written.
            std::string_view trimmed = trim_white_space(rest);
            block.emplace_back(rest.substr(static_cast<size_t>(trimmed.data() - rest.data())));
        } else {
            break;
        }
    }
    while (!block.empty() && block.back().empty()) block.pop_back();
    // Set last and counted past trailing blank lines, so the parser resumes at the first line
    // outside the block. Callers pass the same variable as `start` and `next`, which works because
    // `start` is a copy.
    next = i;
    return block;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out += parts[i];
    }
    return out;
}

// Pieces are trimmed and unquoted, and empty ones dropped: "Read, , Grep" gives Read and Grep.
std::vector<std::string> split_inline_list(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string piece = unquote_scalar(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace

std::string unquote_scalar(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // A lone quote mark would otherwise count as both its own opening and closing mark.
    if (t.size() < 2) return std::string(t);
    if (t.front() == '"' && t.back() == '"') {
        std::string_view in = t.substr(1, t.size() - 2);
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == '"' || in[i + 1] == '\\')) {
                out += in[++i];
            } else {
                out += in[i];
            }
        }
        return out;
    }
    if (t.front() == '\'' && t.back() == '\'') {
        std::string_view in = t.substr(1, t.size() - 2);
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            out += in[i];
            // In single quotes a doubled mark stands for one, so 'it''s' becomes it's.
            if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
        }
        return out;
    }
    return std::string(t);
}

// Returns nothing when the text is empty, is not valid UTF-8 or does not open with "---". A block
// that opens but holds no keys still yields an empty result.
std::optional<SkillFrontmatter> parse_skill_frontmatter(std::string_view text) {
    if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
    const auto all = split_lines(text);
    if (trim_white_space(all[0]) != "---") return std::nullopt;
    std::vector<std::string_view> lines;
    // Without a closing "---", the lines up to the end of the text are taken as front matter.
    for (size_t i = 1; i < all.size() && trim_white_space(all[i]) != "---"; ++i) lines.push_back(all[i]);
    // A final line feed leaves an empty last piece; it is blank and skipped below.

    SkillFrontmatter fm;
    size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i++];
        std::string_view trimmed = trim_white_space(line);
        // Indented lines that belong to a block were already consumed with their key; those met
        // here have no place at the top level and are skipped.
        if (trimmed.empty() || trimmed.starts_with('#') || indented(line)) continue;
        // Splits at the first colon, so "description: Use when: asked" keeps "Use when: asked" as
        // its value.
        size_t colon = trimmed.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(trim_white_space(trimmed.substr(0, colon)));
        std::string_view rest = trim_white_space(trimmed.substr(colon + 1));
        std::string value;
        std::vector<std::string> list;
        if (rest == "|" || rest == "|-" || rest == ">" || rest == ">-") {
            auto block = collect_block_lines(lines, i, i);
            // "|" keeps the line breaks, while ">" joins with spaces, so the lines a, blank, b
            // become "a", two spaces, "b".
            value = std::string(trim_white_space(join(block, rest.starts_with('|') ? "\n" : " ")));
        } else if (rest.empty()) {
            for (const auto& b : collect_block_lines(lines, i, i)) {
                std::string_view t = trim_white_space(b);
                // Keeps lines of the form "- item" and ignores others in the block, such as nested
                // keys.
                if (t.size() >= 2 && t.starts_with("- ")) list.push_back(unquote_scalar(t.substr(2)));
            }
            // The items also become one text, so that a list under an unknown key is not lost from
            // `extra`.
            value = join(list, ", ");
        } else {
            // The value keeps its brackets, and the list is cut from a view of it without them.
            // "[Read, Grep]" and "Read, Grep" both give the tools Read and Grep. The view points
            // into `value`, so the list must be built before `value` is moved below.
            value = unquote_scalar(rest);
            std::string_view inner(value);
            while (inner.starts_with('[')) inner.remove_prefix(1);
            while (inner.ends_with(']')) inner.remove_suffix(1);
            list = split_inline_list(inner);
        }
        // A repeated known key replaces the earlier value, while repeated unknown keys are all
        // kept, in file order.
        if (key == "name") fm.name = std::move(value);
        else if (key == "description") fm.description = std::move(value);
        else if (key == "allowed-tools" || key == "allowed_tools") fm.allowedTools = std::move(list);
        else fm.extra.emplace_back(std::move(key), std::move(value));
    }
    return fm;
}

std::optional<SkillFrontmatter> read_skill_frontmatter(const std::filesystem::path& body) {
    auto bytes = read_managed_file(join_relative(body, "SKILL.md"), kSkillMdLimit);
    // A missing or unreadable SKILL.md gives the same empty result as one without front matter, so
    // callers cannot tell these cases apart.
    if (!bytes || !*bytes) return std::nullopt;
    return parse_skill_frontmatter(**bytes);
}

void write_json(JsonWriter& w, const SkillFrontmatter& v) {
    w.begin_object();
    w.key("name");
    // null means that the key was absent; a key with an empty value is written as an empty string.
    if (v.name) w.string(*v.name);
    else w.null();
    w.key("description");
    if (v.description) w.string(*v.description);
    else w.null();
    w.key("allowedTools").begin_array();
    for (const auto& t : v.allowedTools) w.string(t);
    w.end_array();
    // Written as an array of pairs, not as an object, so that order and repeated keys survive.
    w.key("extra").begin_array();
    for (const auto& [k, val] : v.extra) w.begin_object().key("key").string(k).key("value").string(val).end_object();
    w.end_array();
    w.end_object();
}

}  // namespace tallow
