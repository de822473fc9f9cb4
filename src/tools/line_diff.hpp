// A line diff of two texts: the longest common subsequence over whole lines,
// changed lines grouped into hunks with three lines of context, at most 400
// shown lines. Used where two copies of a Skill's SKILL.md disagree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/model/transcript.hpp"
#include "util/json_writer.hpp"

namespace tallow {

struct TextDiff {
    uint64_t plus = 0;
    uint64_t minus = 0;
    bool truncated = false;  // a text has more than 800 lines: nothing computed
    std::vector<DiffHunk> hunks;
    bool clipped = false;  // the 400-line cap cut the hunks short
    bool operator==(const TextDiff&) const = default;
};

inline constexpr size_t kDiffMaxLines = 800;
inline constexpr size_t kDiffShownLines = 400;

// Lines end at "\n" (a "\r" before it dropped); a final piece without a line
// end is a line; no empty line follows a final line end.
std::vector<std::string_view> split_diff_lines(std::string_view text);

size_t lcs_length(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines);

// The hunks and whether the cap clipped them.
std::pair<std::vector<DiffHunk>, bool> diff_lines(const std::vector<std::string_view>& old_lines,
                                                  const std::vector<std::string_view>& new_lines);

TextDiff text_diff(std::string_view old_text, std::string_view new_text);

void write_json(JsonWriter& w, const TextDiff& v);

}  // namespace tallow
