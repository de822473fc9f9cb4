// Finding paths in prompt text in one pass. Two fixed patterns of the mention
// split (a clipboard image path, and an absolute path in running text) walk from
// every possible root along the path's components; run through a backtracking
// engine that walk restarts at every root and takes quadratic time on long lines
// full of roots. These scanners give exactly that engine's leftmost-first matches
// but remember, per component start, what the rest of the walk found, so a text
// is scanned in linear time.
//
// The patterns, in verbose mode, with ROOT standing for
//   (?: ~[/\\] | /[^/\\\r\n] | [a-zA-Z]:[/\\] | \\\\ \? [/\\] [a-zA-Z]: [/\\]
//     | \\\\ \? [/\\] UNC [/\\] [^/\\\r\n] | \\\\ [^/\\\r\n] )
// clipboard path (case-insensitive):
//   ROOT (?: [^/\\\r\n]+ [/\\] )*? (?: pi-)? clipboard- [^/\\\r\n]*? \.
//   (?:png|jpe?g|gif|webp|bmp|tiff|ico)
// bare path (case-sensitive):
//   (?: ^ | \s | [^\x00-\x7F] | [^\w.@/:=-] ) ( ROOT (?: [^/\\\r\n]+ [/\\] )*
//   [^/\\\r\n]+ \. [a-zA-Z0-9]+ (?: :\d+(?::\d+)? )? )
#pragma once

#include <string_view>
#include <vector>

#include "agents/model/prompt_mentions.hpp"

namespace tallow {

// Every non-overlapping clipboard-path match, left to right.
std::vector<TextSpan> find_clipboard_paths(std::string_view text);

struct BarePathMatch {
    TextSpan whole;  // with the delimiter in front, when there is one
    TextSpan path;   // the path itself (the pattern's group 1)
};

// Every non-overlapping bare-path match, left to right.
std::vector<BarePathMatch> find_bare_paths(std::string_view text);

}  // namespace tallow
