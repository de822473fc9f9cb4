// Whether a JSON Lines record names one of a few words, read off its bytes
// without parsing it. A word here is a whole JSON string, quotes included
// ("\"turn_id\""): without a \u escape, a string that decodes to a word made
// of letters, digits and "_" or "-" stands in the line exactly so, since no
// other escape gives such a character. A reader that only cares for records
// naming one of its words passes over the others unparsed.
#pragma once

#include <span>
#include <string_view>

namespace tallow {

// True when the line holds one of `quoted` (each a word of one character or
// more between quotes, as above) or any \u escape, which could spell one; false only when no string
// of the line can decode to one of the words.
bool may_hold_json_token(std::string_view line, std::span<const std::string_view> quoted);

}  // namespace tallow
