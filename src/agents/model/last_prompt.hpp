// The newest real prompt of a session file, found by reading the file backwards
// in 1 MiB windows and offering each line, newest first, to an agent's line
// parser; only the tail of a large session is read when its last prompt is near
// the end.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// Gives the prompt a line holds, or none to go on with the line before it.
using PromptLineParser = std::function<std::optional<std::string>(std::string_view line)>;

inline constexpr size_t kBackwardWindowBytes = 1u << 20;
inline constexpr size_t kBackwardMaxLineBytes = 64u << 20;

// The first prompt the parser finds, trying the file's non-blank lines (trimmed of
// space, tab, CR and LF) from last to first. Every file error gives none, and so
// does a partial line longer than kBackwardMaxLineBytes that spans a window
// boundary. Only regular files are read.
std::optional<std::string> find_last_line_backwards(const std::filesystem::path& path,
                                                    const PromptLineParser& parser);

}  // namespace tallow
