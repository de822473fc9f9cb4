#include "agents/model/prompt_path_scan.hpp"

#include <array>
#include <cstdint>

namespace tallow {

namespace {

constexpr size_t kNone = SIZE_MAX;
constexpr size_t kUnknown = SIZE_MAX - 1;

bool is_sep(char c) { return c == '/' || c == '\\'; }
// [^/\\\r\n]: a byte that may stand inside a path component.
bool is_part(char c) { return c != '/' && c != '\\' && c != '\r' && c != '\n'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    bool has(size_t i) const { return i < t_.size(); }

    bool literal(size_t i, std::string_view word, bool caseless) const {
        if (i > t_.size() || t_.size() - i < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k)
            if ((caseless ? lower(t_[i + k]) : t_[i + k]) != word[k]) return false;
        return true;
    }

    // Whether a root alternative may match at g: each begins with '~', '/' or
    // '\\', or is a drive letter before ':'. Most of a prompt's places are
    // passed over on this test alone.
    bool may_root(size_t g) const {
        if (g >= t_.size()) return false;
        const char c = t_[g];
        return c == '~' || c == '/' || c == '\\' || at(g + 1) == ':';
    }

    // The ends of the root alternatives that match at g, in the pattern's order.
    size_t roots(size_t g, bool caseless, std::array<size_t, 6>& ends) const {
        size_t n = 0;
        if (!has(g)) return 0;
        const char c = t_[g];
        if (c == '~' && has(g + 1) && is_sep(t_[g + 1])) ends[n++] = g + 2;
        if (c == '/' && has(g + 1) && is_part(t_[g + 1])) ends[n++] = g + 2;
        if (is_alpha(c) && at(g + 1) == ':' && has(g + 2) && is_sep(t_[g + 2])) ends[n++] = g + 3;
        if (c == '\\' && at(g + 1) == '\\') {
            const bool verbatim = at(g + 2) == '?' && has(g + 3) && is_sep(t_[g + 3]);
            if (verbatim && is_alpha(at(g + 4)) && at(g + 5) == ':' && has(g + 6) && is_sep(t_[g + 6]))
                ends[n++] = g + 7;
            if (verbatim && literal(g + 4, caseless ? "unc" : "UNC", caseless) && has(g + 7) && is_sep(t_[g + 7]) &&
                has(g + 8) && is_part(t_[g + 8]))
                ends[n++] = g + 9;
            if (has(g + 2) && is_part(t_[g + 2])) ends[n++] = g + 3;
        }
        return n;
    }

    // The end of the component run that starts at c.
    size_t run_end(size_t c) const {
        while (c < t_.size() && is_part(t_[c])) ++c;
        return c;
    }

    // The start of the next component after one whole component "run + separator"
    // from c, or kNone.
    size_t next_component(size_t c) const {
        const size_t e = run_end(c);
        return (e > c && e < t_.size() && is_sep(t_[e])) ? e + 1 : kNone;
    }

    // Follows the chain of components from c until `step` gives an answer (an end
    // or kNone), filling the memo for every position on the way, which all share
    // that answer: the walk's result depends only on where it stands.
    template <typename Resolve>
    size_t along_chain(size_t c, Resolve resolve) {
        ensure_memo();
        std::vector<size_t> path;
        size_t answer = kNone;
        for (size_t pos = c; pos != kNone;) {
            if (memo_[pos] != kUnknown) {
                answer = memo_[pos];
                break;
            }
            path.push_back(pos);
            size_t next = next_component(pos);
            if (resolve(pos, next, answer)) break;
            pos = next;
        }
        for (size_t pos : path) memo_[pos] = answer;
        return answer;
    }

    // Clipboard tail at c: (?: pi-)? clipboard- [^/\\\r\n]*? \. ext, ignoring case.
    size_t clipboard_tail(size_t c) const {
        size_t p;
        if (literal(c, "pi-clipboard-", true)) p = c + 13;
        else if (literal(c, "clipboard-", true)) p = c + 10;
        else return kNone;
        for (; has(p); ++p) {
            if (t_[p] == '.') {
                if (size_t len = image_ext(p + 1)) return p + 1 + len;
            }
            if (!is_part(t_[p])) break;
        }
        return kNone;
    }

    size_t image_ext(size_t q) const {
        for (std::string_view ext : {"png", "jpeg", "jpg", "gif", "webp", "bmp", "tiff", "ico"})
            if (literal(q, ext, true)) return ext.size();
        return 0;
    }

    // The lazy walk: the first component from c on that opens a clipboard tail.
    size_t first_clipboard_tail(size_t c) {
        return along_chain(c, [&](size_t pos, size_t, size_t& answer) {
            answer = clipboard_tail(pos);
            return answer != kNone;
        });
    }

    // Last component at c: [^/\\\r\n]+ \. [a-zA-Z0-9]+ (?: :\d+(?::\d+)? )?, the
    // greedy run giving back characters until the rightmost dot before letters
    // or digits.
    size_t last_component(size_t c) const {
        const size_t e = run_end(c);
        for (size_t d = e; d-- > c + 1;) {
            if (t_[d] != '.' || !is_alnum(at(d + 1))) continue;
            size_t a = d + 1;
            while (is_alnum(at(a))) ++a;
            if (at(a) == ':' && is_digit(at(a + 1))) {
                a += 1;
                while (is_digit(at(a))) ++a;
                if (at(a) == ':' && is_digit(at(a + 1))) {
                    a += 1;
                    while (is_digit(at(a))) ++a;
                }
            }
            return a;
        }
        return kNone;
    }

    // The greedy walk: as many components as possible, then giving them back one
    // by one until a last component fits.
    size_t deepest_last_component(size_t c) {
        ensure_memo();
        // Resolved back to front: a position's answer is the next one's when that
        // succeeds, else its own last component.
        std::vector<size_t> path;
        size_t answer = kNone;
        for (size_t pos = c; pos != kNone; pos = next_component(pos)) {
            if (memo_[pos] != kUnknown) {
                answer = memo_[pos];
                break;
            }
            path.push_back(pos);
        }
        for (size_t i = path.size(); i-- > 0;) {
            if (answer == kNone) answer = last_component(path[i]);
            memo_[path[i]] = answer;
        }
        return answer;
    }

    // The memo takes eight bytes a character: made only for a text where a
    // root matches at all.
    void ensure_memo() {
        if (memo_.empty()) memo_.assign(t_.size() + 1, kUnknown);
    }

    std::string_view t_;
    std::vector<size_t> memo_;
};

bool is_delimiter(char c) {
    return !(is_alnum(c) || c == '_' || c == '.' || c == '@' || c == '/' || c == ':' || c == '=' || c == '-');
}

}  // namespace

std::vector<TextSpan> find_clipboard_paths(std::string_view text) {
    std::vector<TextSpan> out;
    Scanner s(text);
    std::array<size_t, 6> ends{};
    for (size_t r = 0; r < text.size();) {
        if (!s.may_root(r)) {
            ++r;
            continue;
        }
        size_t found = kNone;
        const size_t n = s.roots(r, true, ends);
        for (size_t i = 0; i < n && found == kNone; ++i) found = s.first_clipboard_tail(ends[i]);
        if (found == kNone) {
            ++r;
            continue;
        }
        out.emplace_back(r, found);
        r = found;
    }
    return out;
}

std::vector<BarePathMatch> find_bare_paths(std::string_view text) {
    std::vector<BarePathMatch> out;
    Scanner s(text);
    std::array<size_t, 6> ends{};
    auto try_group = [&](size_t g) -> size_t {
        const size_t n = s.roots(g, false, ends);
        for (size_t i = 0; i < n; ++i)
            if (size_t end = s.deepest_last_component(ends[i]); end != kNone) return end;
        return kNone;
    };
    for (size_t start = 0; start < text.size();) {
        size_t g = kNone, end = kNone;
        if (start == 0 && s.may_root(0) && (end = try_group(0)) != kNone) g = 0;
        if (g == kNone && s.may_root(start + 1) && is_delimiter(text[start]) && (end = try_group(start + 1)) != kNone)
            g = start + 1;
        if (g == kNone) {
            ++start;
            continue;
        }
        out.push_back({{start, end}, {g, end}});
        start = end;
    }
    return out;
}

}  // namespace tallow
