/*
 * Splits a prompt into file and image Blocks and the text that remains, and shortens a prompt to
 * one line for display. The split is a chain of passes: each takes the text the previous one left
 * and appends to one shared list, so Blocks come in the order of the passes, not of the text. Most
 * passes hand their candidates to push_mention_block, which looks at the disk to choose between a
 * file and an image. The shortening runs the same split without bare-path detection, drops the
 * Blocks and works on the rest.
 */
#include "agents/model/prompt_mentions.hpp"

#include <unicode/utf8.h>

#include <system_error>

#include "agents/model/prompt_path_scan.hpp"
#include "util/dirs.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// The fixed patterns, compiled on first use and shared read-only.

const Regex& bracket_mention_re() {
    static const Regex re(R"(@\[([^\]]+)\])");
    return re;
}

const Regex& quoted_mention_re() {
    static const Regex re(R"(@\"([^\"]+)\")");
    return re;
}

const Regex& markdown_link_re() {
    static const Regex re(R"(\[([^\]]+)\]\(([^)]+)\))");
    return re;
}

const Regex& leading_image_line_re() {
    static const Regex re(R"(^\[Image #\d+\]$)");
    return re;
}

const Regex& inline_reference_re() {
    // Takes "@src/a.cpp" or "@[src/a.cpp]" as well as the "![alt]" part of a Markdown image.
    static const Regex re(R"(@\[?[A-Za-z0-9_./-]+\]?|\!\[[^\]]*\])");
    return re;
}

// Decodes the character at `i` and moves `i` past it; an ill-formed byte reads as
// a negative value, one byte long.
int32_t next_char(std::string_view s, size_t& i) {
    // The ICU macro works on a signed 32-bit offset, hence the copy in and out. The caller must
    // keep `i` below the size.
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(pos);
    return c;
}

// The sign test comes first because an ill-formed byte reads as negative and must not be cast to a
// character.
bool is_space_char(int32_t c) { return c >= 0 && is_unicode_white_space(static_cast<char32_t>(c)); }

// Empty text counts as all space, which lets strip_edge_spans treat a mention at the very edge, or
// two that touch, like ones set apart by blanks.
bool all_space(std::string_view s) { return trim_white_space(s).empty(); }

bool contains_space(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (is_space_char(next_char(s, i))) return true;
    return false;
}

// Whether the second character of the text is ':'.
bool second_char_is_colon(std::string_view s) {
    // The length in bytes of the first character, so the colon is found after a multi-byte
    // character too. It is 0 for empty text.
    const size_t i = first_chars(s, 1).size();
    return i > 0 && i < s.size() && s[i] == ':';
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A Markdown link target that names a local file rather than a web page or a word.
bool is_file_link_target(std::string_view target) {
    // This must come before the test for "/", which would accept every web address.
    if (target.empty() || contains(target, "://")) return false;
    if (target.front() == '/' || target.front() == '~') return true;
    if (target.starts_with("./") || target.starts_with("../")) return true;
    if (contains(target, "/")) return true;
    if (second_char_is_colon(target)) return true;
    // A bare name needs an extension of 1 to 8 letters or digits: "notes.md" passes, while "word",
    // "word." and ".profile" do not.
    size_t dot = target.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = target.substr(dot + 1);
    return ext.size() >= 1 && ext.size() <= 8 && is_alnum_extension(ext);
}

Block file_block(std::string path) {
    Block b;
    b.kind = "file";
    b.rare().filePath = std::move(path);
    return b;
}

// Steps 1 and 2 of the split: mentions of one pattern give Blocks; those at the
// edges of the text leave it.
std::string take_edge_mentions(const Regex& re, const std::string& text, std::vector<Block>& blocks) {
    std::vector<TextSpan> spans;
    for (const RegexMatch& m : re.find_all(text)) {
        push_mention_block(trim_white_space(m.group(1)->of(text)), blocks);
        spans.emplace_back(m.whole().start, m.whole().end);
    }
    // A mention in the middle of a sentence has its Block but also stays in the text, where the
    // sentence needs it as a word.
    return strip_edge_spans(text, spans);
}

// Step 3: Markdown links to local files leave the text as file Blocks.
std::string take_file_links(const std::string& text, std::vector<Block>& blocks) {
    std::string out;
    size_t prev = 0;
    for (const RegexMatch& m : markdown_link_re().find_all(text)) {
        std::string_view target = trim_white_space(m.group(2)->of(text));
        // `prev` stays put for a link that is not a file, so its text is copied along with the
        // next stretch. "see [a](x/y.md) now" gives the path "x/y.md" and the text "see  now",
        // with both spaces kept.
        if (!is_file_link_target(target)) continue;
        out.append(text, prev, m.whole().start - prev);
        prev = m.whole().end;
        std::string_view path = target;
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        Block b = file_block(std::string(path));
        // The separator is looked for in `target`, since `path` has just lost it. The disk is
        // asked only when there is none.
        if (target.back() == '/' || target.back() == '\\' || is_existing_directory(fs::path(std::string(target))))
            b.isDir = true;
        blocks.push_back(std::move(b));
    }
    out.append(text, prev);
    return out;
}

bool is_build_log(std::string_view text) {
    return contains(text, "Error output from Xcode build:") || contains(text, "Xcode's output:") ||
           contains(text, "** BUILD FAILED **");
}

// Takes one path out: the clipboard tag in its place when it is a clipboard image.
// A path that gives no Block (shell-like characters) stays in the text: the
// greedy path pattern can run across a whole table row, and cutting it with
// nothing in its place would lose what the user wrote.
bool take_path(std::string_view path, std::string& out, std::vector<Block>& blocks) {
    // Nothing is appended to `out` on failure, so the caller can undo its own copy by restoring
    // the old length.
    if (!push_mention_block(path, blocks)) return false;
    if (is_clipboard_image_path(path)) out.append(kClipboardTag);
    return true;
}

// The position just after the last white-space character before `pos`, or 0.
size_t word_start(std::string_view text, size_t pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    while (i > 0) {
        // `end` keeps the position after the character that U8_PREV steps over. In "see foo/x"
        // from position 7, the walk stops at the space and returns 4.
        int32_t end = i;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        if (is_space_char(c)) return static_cast<size_t>(end);
    }
    return 0;
}

// Step 5 with bare-path detection: absolute paths in running text.
std::string take_bare_paths(const std::string& text, std::vector<Block>& blocks) {
    std::string out;
    size_t prev = 0;
    for (const BarePathMatch& m : find_bare_paths(text)) {
        const auto [g_start, g_end] = m.path;
        const size_t word = word_start(text, g_start);
        // A path whose word has an "@" before it, as in "@src/a" matched from the slash, belongs
        // to a mention and stays in the text.
        if (contains(std::string_view(text).substr(word, g_start - word), "@")) continue;
        // At position 0 the subtraction would wrap round and search the whole text, so that case
        // is answered without a search.
        const size_t lf = g_start == 0 ? std::string::npos : text.rfind('\n', g_start - 1);
        const size_t line_begin = lf == std::string::npos ? 0 : lf + 1;
        // A path right after "-->" on its line stays in the text; Rust compiler messages point at
        // source files this way.
        if (trim_white_space_end(std::string_view(text).substr(line_begin, g_start - line_begin)).ends_with("-->"))
            continue;
        std::string_view group = std::string_view(text).substr(g_start, g_end - g_start);
        std::string_view cand = trim_white_space(group);
        // `cand` is a view into `group`, so the pointer difference is the white space trimmed in
        // front. The offsets in `parts` count from `cand` and need this base.
        const size_t cand_at = g_start + static_cast<size_t>(cand.data() - group.data());
        std::vector<TextSpan> parts = find_clipboard_paths(cand);
        // With fewer than two clipboard paths inside, the match is taken as one path. With more,
        // the pattern has run across several image paths, and each is cut out on its own below.
        if (parts.size() < 2) {
            const size_t before = out.size();
            // The text before the path is copied first so that a clipboard tag lands after it. If
            // the path is refused, the copy is undone and `prev` stays, so the next copy starts
            // from the same place and nothing appears twice.
            out.append(text, prev, g_start - prev);
            if (take_path(cand, out, blocks))
                prev = m.whole.second;
            else
                out.resize(before);
            continue;
        }
        // Here `prev` stops at the end of the part and not of the whole match, so the text between
        // and after the image paths is kept.
        for (const auto& [p_start, p_end] : parts) {
            const size_t before = out.size();
            out.append(text, prev, cand_at + p_start - prev);
            if (take_path(cand.substr(p_start, p_end - p_start), out, blocks))
                prev = cand_at + p_end;
            else
                out.resize(before);
        }
    }
    out.append(text, prev);
    return out;
}

// Step 5 without bare-path detection: only clipboard image paths.
std::string take_clipboard_paths(const std::string& text, std::vector<Block>& blocks) {
    std::string out;
    size_t prev = 0;
    for (const auto& [start, end] : find_clipboard_paths(text)) {
        // The same undo as in take_bare_paths: a refused path is copied later with the text around
        // it.
        const size_t before = out.size();
        out.append(text, prev, start - prev);
        if (take_path(std::string_view(text).substr(start, end - start), out, blocks))
            prev = end;
        else
            out.resize(before);
    }
    out.append(text, prev);
    return out;
}

// Whether a line (trimmed, unquoted) names a path on its own.
bool is_path_line(std::string_view cand) {
    // The length of what marks the path as rooted: one character for a leading separator, two for
    // "~/" or a drive such as "C:". The text must not be empty.
    size_t prefix = 0;
    if (cand.front() == '/' || cand.front() == '\\') {
        prefix = 1;
    } else if ((cand.starts_with("~/") || cand.starts_with("~\\") || second_char_is_colon(cand)) &&
               scalar_count(cand) >= 2) {
        prefix = first_chars(cand, 2).size();
    }
    if (prefix > 0) {
        // A rooted line counts as a path by its extension, by a further separator or by existing
        // on disk. "/usr/bin" passes on its second slash, whereas "/help" has neither sign and
        // stays text unless such a file exists.
        std::string_view rest = cand.substr(prefix);
        size_t dot = rest.rfind('.');
        if (dot != std::string_view::npos) {
            std::string_view ext = rest.substr(dot + 1);
            if (ext.size() >= 1 && ext.size() <= 10 && is_alnum_extension(ext)) return true;
        }
        if (rest.find_first_of("/\\") != std::string_view::npos) return true;
        return probe_path(fs::path(std::string(cand))).has_value();
    }
    // Without a root, a space rules the line out, so ordinary sentences are not looked up on disk.
    if (contains_space(cand)) return false;
    if (cand.find_first_of("/\\") != std::string_view::npos) {
        size_t dot = cand.rfind('.');
        // "src/main.cpp" passes on "cpp". Without a dot the whole text is tested, fails on its
        // separator and falls through to the disk probe.
        std::string_view ext = dot == std::string_view::npos ? cand : cand.substr(dot + 1);
        if (is_alnum_extension(ext)) return true;
    }
    return probe_path(fs::path(std::string(cand))).has_value();
}

// Step 6: lines that hold nothing but a path leave the text.
std::string take_path_lines(const std::string& text, std::vector<Block>& blocks) {
    std::string out;
    bool first = true;
    auto emit = [&](std::string_view line) {
        // The line feed goes before each line but the first, so a removed line leaves no gap and
        // the result has no trailing line feed.
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    };
    for (std::string_view line : text_lines(text)) {
        std::string_view t = trim_white_space(line);
        if (t.empty() || t.front() == '@') {
            emit(line);
            continue;
        }
        // The quotes first: counting the characters walks the whole line.
        if ((t.front() == '\'' || t.front() == '"') && t.back() == t.front() && scalar_count(t) >= 2)
            t = t.substr(1, t.size() - 2);
        std::string_view cand = trim_white_space(t);
        // The empty test must stay ahead of is_path_line, which reads the first character.
        if (cand.empty() || contains(cand, "://") || !is_path_line(cand)) {
            emit(line);
            continue;
        }
        if (!push_mention_block(cand, blocks)) {
            emit(line);
            continue;
        }
        // A clipboard image leaves its tag on a line of its own; another path takes its whole line
        // with it.
        if (is_clipboard_image_path(cand)) emit(kClipboardTag);
    }
    return out;
}

}  // namespace

namespace {

std::optional<fs::file_status> probe_afresh(const fs::path& p) {
    // A name holding a NUL byte cannot exist; the system call would see a
    // shorter name instead.
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    // Every error counts as absent, including a folder that may not be searched.
    if (ec || !fs::exists(st)) return std::nullopt;
    return st;
}

}  // namespace

std::optional<fs::file_status> probe_path(const fs::path& p) {
    // The probe is handed over as a function, so the kept results decide whether the disk is
    // asked.
    if (ProbedPaths* kept = ProbedPaths::current()) return kept->get(p.native(), [&] { return probe_afresh(p); });
    return probe_afresh(p);
}

bool is_existing_directory(const fs::path& p) {
    const std::optional<fs::file_status> st = probe_path(p);
    return st && fs::is_directory(*st);
}

std::string_view trim_white_space_end(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        // `end` moves only once the character is known to be white space, so a multi-byte space
        // goes as a whole and an ill-formed byte ends the trimming.
        if (!is_space_char(c)) break;
        end = prev;
    }
    return text.substr(0, static_cast<size_t>(end));
}

// A closing line feed adds no empty last line: "a\n\nb\n" gives "a", "" and "b". The results are
// views, valid as long as the text is.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = lf + 1;
    }
    return lines;
}

bool is_alnum_extension(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_ascii_alnum(c)) return false;
    return true;
}

bool is_image_path(const fs::path& path) {
    // The last component as the agents' own tools see it: empty and "." parts of
    // the path do not count, ".." has no name.
    std::string_view s = path.native();
    std::string_view name;
    size_t pos = 0;
    // The loop must also run at `pos` equal to the size, and ends because the last round moves
    // `pos` one past it. "a/b.png/." gives the name "b.png".
    while (pos <= s.size()) {
        size_t slash = s.find('/', pos);
        if (slash == std::string_view::npos) slash = s.size();
        std::string_view part = s.substr(pos, slash - pos);
        if (!part.empty() && part != ".") name = part;
        pos = slash + 1;
    }
    if (name.empty() || name == "..") return false;
    size_t dot = name.rfind('.');
    // A dot in front starts a hidden name and not an extension, so ".png" is no image.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string ext = ascii_lower(name.substr(dot + 1));
    for (std::string_view known : {"png", "jpg", "jpeg", "gif", "bmp", "ico", "webp", "tiff"})
        if (ext == known) return true;
    return false;
}

fs::path expand_tilde_path(std::string_view text) {
    // A lone "~" is left as it is, and so is the whole text when no profile folder is known.
    if (text.size() > 1 && (text.starts_with("~/") || text.starts_with("~\\"))) {
        if (auto profile = profile_dir()) return fs::path(*profile) / fs::path(std::string(text.substr(2)));
    }
    return fs::path(std::string(text));
}

// Adds exactly one Block and returns true, or adds none and returns false when the text holds one
// of the refused characters. A path that does not exist still gives a Block.
bool push_mention_block(std::string_view text, std::vector<Block>& blocks) {
    if (text.find_first_of("{}$|^*") != std::string_view::npos) return false;
    const fs::path p = expand_tilde_path(text);
    const std::optional<fs::file_status> st = probe_path(p);
    const bool exists = st.has_value();
    const bool dir = exists && fs::is_directory(*st);
    // This comes first because a clipboard image stays an image when its file is gone; it is then
    // marked unavailable. It keeps the path as written, while the image case below stores the
    // expanded one.
    if (is_clipboard_image_path(text) && is_image_path(p)) {
        Block b = image_block(std::string(text));
        if (!exists || dir) b.imageUnavailable = true;
        blocks.push_back(std::move(b));
    } else if (exists && !dir && is_image_path(p)) {
        blocks.push_back(image_block(utf8_lossy(p.native())));
    } else {
        Block b = file_block(std::string(text));
        if (dir) b.isDir = true;
        blocks.push_back(std::move(b));
    }
    return true;
}

// The spans must be in text order and must not overlap. From "@[a] fix @[b] and @[c]" the outer
// two go and " fix @[b] and " remains.
std::string strip_edge_spans(std::string_view text, const std::vector<TextSpan>& spans) {
    if (spans.empty()) return std::string(text);
    std::vector<bool> marked(spans.size(), false);
    size_t pos = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        // The first span with real text before it ends the run from the left; the loop below does
        // the same from the right. When only blanks separate the spans, both runs mark them all,
        // which changes nothing.
        if (!all_space(text.substr(pos, spans[i].first - pos))) break;
        marked[i] = true;
        pos = spans[i].second;
    }
    pos = text.size();
    for (size_t i = spans.size(); i-- > 0;) {
        if (!all_space(text.substr(spans[i].second, pos - spans[i].second))) break;
        marked[i] = true;
        pos = spans[i].first;
    }
    std::string out;
    size_t prev = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (!marked[i]) continue;
        out.append(text.substr(prev, spans[i].first - prev));
        prev = spans[i].second;
    }
    out.append(text.substr(prev));
    return out;
}

PromptSplit split_prompt_mentions(std::string_view text, bool detect_bare_paths) {
    PromptSplit res;
    std::string t(text);
    t = take_edge_mentions(bracket_mention_re(), t, res.blocks);
    t = take_edge_mentions(quoted_mention_re(), t, res.blocks);
    t = take_file_links(t, res.blocks);
    // The paths inside an Xcode build log are part of the log, so it keeps them. Mentions and file
    // links have already been taken out by then.
    if (!is_build_log(t)) {
        t = detect_bare_paths ? take_bare_paths(t, res.blocks) : take_clipboard_paths(t, res.blocks);
        // Runs last, on what the bare-path pass left, and so catches lines with a relative path
        // such as "src/main.cpp".
        if (detect_bare_paths) t = take_path_lines(t, res.blocks);
    }
    res.rest = std::string(trim_white_space(t));
    return res;
}

std::string clean_prompt_text(std::string_view text) {
    // 1. Drop blank, markup and caveat lines; keep the text of image source notes.
    std::string joined;
    bool first = true;
    for (std::string_view raw : text_lines(text)) {
        std::string_view line = trim_white_space(raw);
        if (line.empty()) continue;
        std::string_view kept = line;
        // "[Image: source: /a.png] fix it" keeps "fix it". Without a closing bracket the whole
        // line is dropped.
        if (istarts_with_ascii(line, "[image: source:") || istarts_with_ascii(line, "[image: original")) {
            size_t close = line.find(']');
            kept = close == std::string_view::npos ? std::string_view() : trim_white_space(line.substr(close + 1));
        } else if (line.front() == '<' || line.starts_with("Caveat:")) {
            continue;
        }
        if (!first) joined.push_back('\n');
        joined.append(kept);
        first = false;
    }

    // 2, 3. Mentions out, clipboard images numbered.
    std::string t = split_prompt_mentions(joined, false).rest;
    // Counts the tags themselves, not the attachments as enrich_user_message does, so a file
    // mentioned earlier does not raise the number.
    unsigned n = 1;
    for (size_t at = t.find(kClipboardTag); at != std::string::npos; at = t.find(kClipboardTag, at)) {
        const std::string label = "[Image #" + std::to_string(n++) + "]";
        t.replace(at, kClipboardTag.size(), label);
        at += label.size();
    }

    // 4. The lines that carry the prompt, without inline references.
    std::vector<std::string> lines;
    for (std::string_view raw : text_lines(t)) {
        std::string_view line = trim_white_space(raw);
        // The test is repeated because the split can uncover such a line: "@[a.md] <note>" passes
        // the first time and begins with "<" once the mention is gone.
        if (line.empty() || line.front() == '<' || line.starts_with("Caveat:")) continue;
        std::string cleaned(trim_white_space(inline_reference_re().delete_all(line)));
        if (!cleaned.empty()) lines.push_back(std::move(cleaned));
    }

    // 5. One line, or every line when the first is only an image label.
    std::string picked;
    // "[Image #1]" followed by "fix this" fails this test and becomes "[Image #1] fix this", since
    // a label alone says little. With no lines left, the result is empty.
    if (lines.size() == 1 || (lines.size() >= 2 && !leading_image_line_re().is_match(lines[0]))) {
        picked = lines[0];
    } else if (lines.size() >= 2) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) picked.push_back(' ');
            picked += lines[i];
        }
    }

    // 6. White space collapsed.
    std::string out;
    for (size_t i = 0; i < picked.size();) {
        const size_t start = i;
        if (is_space_char(next_char(picked, i))) continue;
        size_t end = i;
        while (end < picked.size()) {
            // `j` tries the next character, so `end` stays in front of the space that closes the
            // word. Writing the blank only between words leaves none at either end.
            size_t j = end;
            if (is_space_char(next_char(picked, j))) break;
            end = j;
        }
        if (!out.empty()) out.push_back(' ');
        out.append(picked, start, end - start);
        i = end;
    }

    // 7. At most 120 characters.
    if (scalar_count(out) > 120) {
        // The cut counts characters and so cannot split one: 121 characters become 117 and the
        // ellipsis, while exactly 120 stay whole.
        out.resize(first_chars(out, 117).size());
        out += "\u2026";
    }
    return out;
}

}  // namespace tallow
