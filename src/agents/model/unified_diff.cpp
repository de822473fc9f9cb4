/*
 * Splits the text into lines in a single pass, keeping one open hunk and two running line numbers,
 * one for the old side and one for the new. Each line is first tried as a header through
 * parse_header, which relies on piece_start and parse_u32. A valid header closes the open hunk and
 * resets both numbers; other lines are added to the open hunk by their first character.
 */
#include "agents/model/unified_diff.hpp"

#include <optional>

namespace tallow {

namespace {

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v never exceeds ten times UINT32_MAX plus 9 and the 64-bit
        // sum cannot wrap, however long the input.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// The start number of a "-a,b" or "+a,b" piece; the count is not read.
std::optional<uint32_t> piece_start(std::string_view piece, char sign) {
    if (piece.empty() || piece[0] != sign) return std::nullopt;
    piece.remove_prefix(1);
    // Without a comma, find gives npos and substr takes the whole rest, so "-5" yields 5 just as
    // "-5,2" does.
    return parse_u32(piece.substr(0, piece.find(',')));
}

struct Header {
    uint32_t oldStart;
    uint32_t newStart;
};

std::optional<Header> parse_header(std::string_view line) {
    if (!line.starts_with("@@ ")) return std::nullopt;
    std::string_view rest = line.substr(3);
    // Text after the closing marker is ignored: "@@ -1,3 +1,4 @@ main" leaves "-1,3 +1,4".
    size_t close = rest.find(" @@");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view header = rest.substr(0, close);
    size_t space = header.find(' ');
    std::string_view first = header.substr(0, space);
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view tail = header.substr(space + 1);
    std::string_view second = tail.substr(0, tail.find(' '));
    auto oldStart = piece_start(first, '-');
    auto newStart = piece_start(second, '+');
    if (!oldStart || !newStart) return std::nullopt;
    return Header{*oldStart, *newStart};
}

}  // namespace

std::vector<DiffHunk> parse_unified_diff(std::string_view text) {
    std::vector<DiffHunk> hunks;
    std::optional<DiffHunk> open;
    uint32_t oldNo = 0;
    uint32_t newNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = nl + 1;
        }
        if (auto h = parse_header(line)) {
            if (open) hunks.push_back(std::move(*open));
            open = DiffHunk{h->oldStart, h->newStart, {}};
            oldNo = h->oldStart;
            newNo = h->newStart;
            continue;
        }
        if (!open) continue;
        char first = line.empty() ? '\0' : line[0];
        if (first == '+') {
            open->lines.push_back(DiffLine{"add", std::nullopt, newNo, std::string(line.substr(1))});
            ++newNo;
        } else if (first == '-') {
            open->lines.push_back(DiffLine{"del", oldNo, std::nullopt, std::string(line.substr(1))});
            ++oldNo;
        } else {
            // An empty line, or one with another first character, is kept whole as context and
            // advances both sides.
            std::string_view body = first == ' ' ? line.substr(1) : line;
            open->lines.push_back(DiffLine{"ctx", oldNo, newNo, std::string(body)});
            ++oldNo;
            ++newNo;
        }
    }
    // The last hunk has no following header to close it.
    if (open) hunks.push_back(std::move(*open));
    return hunks;
}

}  // namespace tallow
