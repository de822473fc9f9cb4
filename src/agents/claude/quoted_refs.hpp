// Claude Code prompts name files as @"path": each such reference becomes a
// "file" Block, and those at the start or end of the prompt leave its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

struct QuotedRefs {
    std::vector<Block> blocks;  // one "file" Block per reference, in order
    std::string rest;           // the text without edge references, tidied
};

// `cwd` is the working folder of the session line that holds the text, used to
// test relative references for being folders.
QuotedRefs split_quoted_file_refs(std::string_view text, const std::optional<std::string>& cwd);

}  // namespace tallow
