/*
 * Turns two texts into counts of added and removed lines plus hunks for display, and writes that
 * result as JSON. `text_diff` drives it: it splits both texts, stops early when either is too
 * long, takes the counts from `lcs_length` and the hunks from `diff_lines`. The split lines are
 * views into the caller's texts, which must outlive them; the hunks are built from string copies.
 */
#include "tools/line_diff.hpp"

#include <algorithm>

#include "agents/model/transcript_json.hpp"

namespace tallow {

// "a\r\nb\n" gives "a" and "b": the text is empty after the last line end, so the loop adds no
// empty line. A final piece without "\n" is pushed as it stands, a trailing "\r" included.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Keeps two rows instead of a full table. After each swap `prev` holds the row just finished, and
// column 0 stays 0 in both.
size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    if (a.empty() || b.empty()) return 0;
    std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j)
            cur[j + 1] = a[i] == b[j] ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::pair<std::vector<DiffHunk>, bool> diff_lines(const std::vector<std::string_view>& a,
                                                  const std::vector<std::string_view>& b) {
    const size_t n = a.size(), m = b.size();
    // L[i][j]: the longest common subsequence of a[i..] and b[j..].
    std::vector<uint32_t> table((n + 1) * (m + 1), 0);
    auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
    // Filled from the ends, so the forward walk can ask at any position which step leaves the
    // longer common rest.
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;) L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));

    std::vector<DiffLine> lines;
    size_t i = 0, j = 0;
    auto line = [](const char* kind, std::optional<uint32_t> o, std::optional<uint32_t> nw, std::string_view t) {
        return DiffLine{kind, o, nw, std::string(t)};
    };
    // For x,y against y,x both steps leave a common rest of 1, so the tie deletes x, keeps y and
    // then adds x.
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            lines.push_back(line("ctx", uint32_t(i + 1), uint32_t(j + 1), a[i]));
            ++i, ++j;
        } else if (L(i + 1, j) >= L(i, j + 1)) {  // ties go to deletion
            lines.push_back(line("del", uint32_t(i + 1), std::nullopt, a[i]));
            ++i;
        } else {
            lines.push_back(line("add", std::nullopt, uint32_t(j + 1), b[j]));
            ++j;
        }
    }
    for (; i < n; ++i) lines.push_back(line("del", uint32_t(i + 1), std::nullopt, a[i]));
    for (; j < m; ++j) lines.push_back(line("add", std::nullopt, uint32_t(j + 1), b[j]));

    // Windows of three lines around every change; touching windows merge.
    std::vector<std::pair<size_t, size_t>> ranges;  // inclusive
    for (size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].kind == "ctx") continue;
        // A change at 10 covers 7 to 13. One at 17 starts at 14, touches it and extends it to 20;
        // one at 18 would start a new range.
        const size_t lo = k >= 3 ? k - 3 : 0, hi = std::min(k + 3, lines.size() - 1);
        if (!ranges.empty() && lo <= ranges.back().second + 1) ranges.back().second = std::max(ranges.back().second, hi);
        else ranges.emplace_back(lo, hi);
    }

    std::vector<DiffHunk> hunks;
    bool clipped = false;
    size_t budget = kDiffShownLines;
    for (const auto& [lo, hi] : ranges) {
        if (budget == 0) {
            clipped = true;
            break;
        }
        // With ranges of 390 and 20 lines the second is cut to 10 and `clipped` is set.
        const size_t len = hi - lo + 1, take = std::min(len, budget);
        if (len > budget) clipped = true;
        DiffHunk h;
        h.lines.assign(lines.begin() + lo, lines.begin() + lo + take);
        for (const auto& l : h.lines)
            if (l.oldNo) {
                h.oldStart = *l.oldNo;
                break;
            }
        for (const auto& l : h.lines)
            if (l.newNo) {
                h.newStart = *l.newNo;
                break;
            }
        hunks.push_back(std::move(h));
        budget -= take;
    }
    return {std::move(hunks), clipped};
}

TextDiff text_diff(std::string_view old_text, std::string_view new_text) {
    const auto a = split_diff_lines(old_text), b = split_diff_lines(new_text);
    TextDiff d;
    // Checked before the quadratic work; both counts stay 0.
    if (a.size() > kDiffMaxLines || b.size() > kDiffMaxLines) {
        d.truncated = true;
        return d;
    }
    // Counted over the whole texts, so lines hidden by the cap are included.
    const size_t common = lcs_length(a, b);
    d.plus = b.size() - common;
    d.minus = a.size() - common;
    std::tie(d.hunks, d.clipped) = diff_lines(a, b);
    return d;
}

void write_json(JsonWriter& w, const TextDiff& v) {
    w.begin_object();
    w.key("plus").uint(v.plus);
    w.key("minus").uint(v.minus);
    w.key("truncated").boolean(v.truncated);
    w.key("hunks").begin_array();
    for (const auto& h : v.hunks) write_json(w, h);
    w.end_array();
    w.key("clipped").boolean(v.clipped);
    w.end_object();
}

}  // namespace tallow
