// The kind of a JSON Lines record read off its bytes, without parsing it: the
// record's top-level "type" and, when asked, the "type" and "role" of one
// object member (Codex keeps its record's own kind in "payload"). A search
// uses it to pass over lines that cannot give it anything.
#pragma once

#include <optional>
#include <string_view>

namespace tallow {

struct JsonLineKind {
    // Whether the bytes settled both types. Never for a line that is not an
    // object, a key that holds an escape at a level looked at, or a "type"
    // there that is not a string free of escapes; the last of a repeated key
    // counts, as member look-ups take it. The same holds for the inner
    // "role". On a line that is not valid JSON it may say anything.
    bool known = false;
    std::optional<std::string_view> type;
    // The "type" and "role" of the object member named `inner` (none when it
    // is absent or not an object, or has no such key).
    std::optional<std::string_view> inner_type, inner_role;
    // The scan stopped where the caller's `enough` said the kinds read so far
    // settle its answer (`known` is then false).
    bool cut_short = false;
};

// Asked each time the scan reads one of the kinds, with those read so far.
using KindsEnough = bool (*)(const JsonLineKind&);

// With `enough`, the scan stops as soon as it says yes: for a caller whose
// answer the first kinds settle whatever later keys say (a line it parses
// anyway), the rest of a long line is not looked at.
JsonLineKind json_line_kind(std::string_view line, std::string_view inner = {}, KindsEnough enough = nullptr);

}  // namespace tallow
