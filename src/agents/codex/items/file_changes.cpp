/*
 * Reads file edits in two forms. A change object becomes a FileChange whose diff comes from the
 * given unified diff, or is made up from the whole contents of an added or deleted file. Patch
 * texts are located inside code, listed by path, and rebuilt from a map of path to change, one
 * section per file. Both routes write whole-file contents as a single hunk, with a header counting
 * the lines.
 */
#include "agents/codex/items/file_changes.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/values.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "agents/model/unified_diff.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// In each of these lists the order is the priority: the first key that holds a string is used,
// even when that string is blank, and the later keys are then not looked at.
constexpr const char* kPathKeys[] = {"filePath", "path", "filename", "name", "absolutePath", "relativePath"};
constexpr const char* kKindKeys[] = {"type", "operation", "changeType", "kind"};
constexpr const char* kDiffKeys[] = {"unified_diff", "unifiedDiff", "diff", "patch"};
constexpr const char* kAddKeys[] = {"content", "newContent", "new_content", "after", "afterContent", "after_content"};
constexpr const char* kDeleteKeys[] = {"content", "oldContent", "old_content", "before", "beforeContent", "before_content"};
constexpr const char* kDescriptionKeys[] = {"text", "summary", "message", "stdout"};

template <std::size_t N>
std::optional<std::string_view> first_string(cj::Json obj, const char* const (&keys)[N]) {
    for (auto k : keys)
        if (auto s = cj::str(obj, k)) return s;
    return std::nullopt;
}

enum class KindWord { Add, Delete, Update, Other };

// Matches whole words regardless of ASCII case. An unknown word gives Other, which leaves the
// change without a kind.
KindWord kind_word(std::string_view raw) {
    std::string w = ascii_lower(raw);
    for (auto a : {"add", "new", "added", "create", "created"})
        if (w == a) return KindWord::Add;
    for (auto d : {"del", "delete", "remove", "deleted", "removed"})
        if (w == d) return KindWord::Delete;
    for (auto u : {"update", "modify", "change", "updated", "changed", "modified"})
        if (w == u) return KindWord::Update;
    return KindWord::Other;
}

// A unified diff that adds ('+') or removes ('-') every line of the contents.
std::string contents_diff(char prefix, std::string_view contents) {
    // Contents of two lines, a and b, with '+' give "@@ -0,0 +1,2 @@", "+a", "+b"; with '-' the
    // header is "@@ -1,2 +0,0 @@".
    auto lines = text_lines(contents);
    std::string out = prefix == '+' ? "@@ -0,0 +1," + std::to_string(lines.size()) + " @@"
                                    : "@@ -1," + std::to_string(lines.size()) + " +0,0 @@";
    for (auto l : lines) {
        out.push_back('\n');
        out.push_back(prefix);
        out.append(l);
    }
    return out;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// A non-empty hint overrides the paths in the object. A hint of white space alone yields none
// rather than falling back to the object's own path.
std::optional<FileChange> file_change_blocks(std::optional<std::string_view> path_hint, cj::Json change) {
    FileChange fc;
    if (path_hint && !path_hint->empty()) {
        fc.path = std::string(*path_hint);
    } else {
        auto p = first_string(change, kPathKeys);
        if (!p || is_blank(*p)) return std::nullopt;
        fc.path = std::string(*p);
    }
    if (fc.path.empty() || is_blank(fc.path)) return std::nullopt;
    auto kind_text = first_string(change, kKindKeys);
    // Stays empty when no kind is given. The contents are then not turned into a diff, since
    // "content" alone does not tell an addition from a deletion.
    std::optional<KindWord> word;
    if (kind_text && !is_blank(*kind_text)) {
        word = kind_word(*kind_text);
        switch (*word) {
        case KindWord::Add: fc.kind = "add"; break;
        case KindWord::Delete: fc.kind = "delete"; break;
        case KindWord::Update: fc.kind = "update"; break;
        case KindWord::Other: break;
        }
    }
    std::optional<std::string> diff_text;
    auto d = first_string(change, kDiffKeys);
    if (d && !is_blank(*d)) {
        diff_text = std::string(*d);
    } else if (word) {
        std::optional<std::string_view> contents;
        if (*word == KindWord::Add) contents = first_string(change, kAddKeys);
        else if (*word == KindWord::Delete) contents = first_string(change, kDeleteKeys);
        if (contents) diff_text = contents_diff(*word == KindWord::Add ? '+' : '-', *contents);
    }
    if (diff_text) {
        // A text that parses to no hunks leaves the diff unset, so the description below takes its
        // place and exactly one of diff and text is present.
        auto hunks = parse_unified_diff(*diff_text);
        if (!hunks.empty()) fc.diff = std::move(hunks);
    }
    if (!fc.diff) {
        auto desc = first_string(change, kDescriptionKeys);
        fc.text = desc && !is_blank(*desc) ? std::string(*desc) : std::string("File changed.");
    }
    return fc;
}

// Finds the closing quote first and parses just that span, so whatever code follows the literal
// does not matter. Escapes are decoded by the JSON parser, which also means that single-quoted and
// template strings are not accepted.
std::optional<std::string> json_string_literal(std::string_view text) {
    if (text.size() < 2 || text[0] != '"') return std::nullopt;
    std::size_t i = 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so that \" does not end the literal. After a
            // trailing backslash this lands past the end, which the bounds check below treats as
            // unterminated.
            i += 2;
            continue;
        }
        if (text[i] == '"') break;
        ++i;
    }
    if (i >= text.size()) return std::nullopt;
    auto parsed = parse_json_line(scratch_parser(ParserSlot::Nested), text.substr(0, i + 1));
    if (!parsed) return std::nullopt;
    auto s = cj::as_str(*parsed);
    if (!s) return std::nullopt;
    // Copied because the view points into the scratch parser, whose next parse would overwrite it.
    return std::string(*s);
}

// Looks at the first mention of the call only. The argument is either a literal, decoded on the
// spot, or a lone identifier closed by ')', whose declaration is then searched for in the whole
// code, before or after the call.
std::optional<std::string> apply_patch_from_code(std::string_view code) {
    constexpr std::string_view call = "tools.apply_patch";
    std::size_t at = code.find(call);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = skip_white_space(code, at + call.size());
    if (i >= code.size() || code[i] != '(') return std::nullopt;
    i = skip_white_space(code, i + 1);
    if (i >= code.size()) return std::nullopt;
    if (code[i] == '"') return json_string_literal(code.substr(i));
    std::size_t id_start = i;
    while (i < code.size() && (is_ident_char(code[i]) || code[i] == '$')) ++i;
    if (i == id_start) return std::nullopt;
    std::string_view ident = code.substr(id_start, i - id_start);
    i = skip_white_space(code, i);
    if (i >= code.size() || code[i] != ')') return std::nullopt;
    // All const declarations are tried before let and var, whatever their order in the code. One
    // with exactly one space between keyword and name is matched.
    for (std::string_view keyword : {"const", "let", "var"}) {
        std::string needle = std::string(keyword) + " " + std::string(ident);
        std::size_t from = 0;
        while (true) {
            std::size_t pos = code.find(needle, from);
            if (pos == std::string_view::npos) break;
            from = pos + 1;
            std::size_t end = pos + needle.size();
            // Both ends must be word boundaries: for the name p, "const patch" fails after the
            // match and "myconst p" before it.
            bool before_ok = pos == 0 || !is_ident_char(code[pos - 1]);
            bool after_ok = end >= code.size() || !is_ident_char(code[end]);
            if (!before_ok || !after_ok) continue;
            std::size_t j = skip_white_space(code, end);
            // A declaration without '=' directly after the name ends the search, whereas one whose
            // value is not a string literal lets it go on to the next match.
            if (j >= code.size() || code[j] != '=') return std::nullopt;
            j = skip_white_space(code, j + 1);
            if (auto s = json_string_literal(code.substr(j))) return s;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> patch_file_paths(std::string_view patch) {
    std::vector<std::string_view> paths;
    for (auto line : text_lines(patch)) {
        for (std::string_view marker : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
            if (line.starts_with(marker)) {
                // The views point into the patch, which must outlive the list. Repeated paths are
                // kept.
                paths.push_back(line.substr(marker.size()));
                break;
            }
        }
    }
    return paths;
}

// Builds the lines of one file's section without a final line feed. A type other than the three
// gives none, so the caller leaves that file out.
std::optional<std::string> patch_file_section(std::string_view path, cj::Json change) {
    auto type = cj::str(change, "type");
    if (!type || (*type != "add" && *type != "update" && *type != "delete")) return std::nullopt;
    std::optional<std::string_view> move;
    if (auto m = cj::str(change, "move_path"); m && !m->empty()) move = m;
    std::vector<std::string> lines;
    auto content = cj::str(change, "content");
    if (*type == "add") {
        // An added file that was also moved is listed under its new path, while an update keeps
        // the old path and names the new one on a "Move to" line.
        lines.push_back("*** Add File: " + std::string(move ? *move : path));
        if (content && !content->empty()) {
            auto cl = text_lines(*content);
            lines.push_back("@@ -0,0 +1," + std::to_string(cl.size()) + " @@");
            for (auto l : cl) lines.push_back("+" + std::string(l));
        }
    } else if (*type == "update") {
        lines.push_back("*** Update File: " + std::string(path));
        if (move && *move != path) lines.push_back("*** Move to: " + std::string(*move));
        if (auto diff = cj::str(change, "unified_diff"))
            for (auto l : text_lines(*diff)) lines.emplace_back(l);
    } else {
        lines.push_back("*** Delete File: " + std::string(path));
        if (content && !content->empty()) {
            auto cl = text_lines(*content);
            lines.push_back("@@ -1," + std::to_string(cl.size()) + " +0,0 @@");
            for (auto l : cl) lines.push_back("-" + std::string(l));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// Sections come first in the order the patch names their files, then the files it does not name,
// so a change is still reported when its path is spelled differently there. None results when the
// changes are empty, not an object, or yield no section.
std::optional<std::string> parse_apply_patch(std::string_view patch, cj::Json changes) {
    if (cj::object_size(changes) == 0) return std::nullopt;
    std::vector<std::string> sections;
    std::set<std::string, std::less<>> used;
    for (auto path : patch_file_paths(patch)) {
        // A path named twice in the patch gets one section, as its change already covers the whole
        // file.
        if (used.count(path)) continue;
        auto value = cj::member(changes, path);
        if (!value) continue;
        if (auto section = patch_file_section(path, *value)) {
            sections.push_back(std::move(*section));
            used.emplace(path);
        }
    }
    // Remaining entries in ascending key order (a repeated key keeps its last value).
    std::vector<std::pair<std::string_view, cj::Json>> rest;
    simdjson::dom::object obj = changes.get_object().value_unsafe();
    for (auto field : obj) rest.emplace_back(field.key, field.value);
    // The sort must be stable: equal keys keep their document order, so the last of a run is the
    // last occurrence. For keys b, a, b the order is a, b, b, and the loop skips the first b.
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i + 1 < rest.size() && rest[i + 1].first == rest[i].first) continue;
        if (used.count(rest[i].first)) continue;
        if (auto section = patch_file_section(rest[i].first, rest[i].second)) sections.push_back(std::move(*section));
    }
    if (sections.empty()) return std::nullopt;
    std::string out = "*** Begin Patch\n";
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Sections carry no final line feed, so one is put between them and another before the end
        // marker.
        if (i) out.push_back('\n');
        out += sections[i];
    }
    out += "\n*** End Patch";
    return out;
}

}  // namespace tallow
