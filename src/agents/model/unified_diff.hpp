// Turns the text of a unified diff into the hunks a file-change block carries.
#pragma once

#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// Never fails: lines before the first valid "@@ -a +b @@" header are skipped,
// malformed headers inside a hunk become context lines, and text without any
// valid header gives an empty list.
std::vector<DiffHunk> parse_unified_diff(std::string_view text);

}  // namespace tallow
