// Texts of request sections: JSON values from session files and captures
// turned into whole texts (review material) or previews (the interface).
// Object members always come out in ascending key order, whatever their order
// in the source; pretty JSON has two spaces of indentation per level.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "llm_trace/trace.hpp"

namespace tallow {

// Ends every preview that was cut at kPreviewBytes.
inline constexpr std::string_view kPreviewMarker = "…（预览已截断）";
inline constexpr std::size_t kPreviewBytes = 8192;
// Section texts shown in the interface are cut here and end with "…".
inline constexpr std::size_t kSectionPreviewBytes = 65536;

// The largest character boundary of UTF-8 `text` not beyond `at`.
std::size_t utf8_floor(std::string_view text, std::size_t at);

// The text cut at a character boundary to kPreviewBytes, with the marker when
// it was cut.
std::string cap_text(std::string_view text);

// The texts joined with line feeds into at most kPreviewBytes bytes; a text
// that does not fit is cut at a character boundary and followed by the
// marker, and the rest are left out.
std::string cap_joined_text(std::span<const std::string_view> texts);

// The first kPreviewBytes bytes of a string value's own text, or of any other
// value's pretty JSON (written only that far); a character split by the cut
// becomes U+FFFD, and the marker follows a cut text.
std::string truncate_preview(simdjson::dom::element value);
std::string truncate_preview_text(std::string_view text);

// A string value's own text, or the pretty JSON of any other value, cut at a
// character boundary to kSectionPreviewBytes and followed by "…" when cut.
std::string preview_json_text(simdjson::dom::element value);

// The whole text (string value's own text, or pretty JSON) in full mode, else
// preview_json_text.
std::string evidence_text(const LlmTrace& trace, simdjson::dom::element value);
std::string evidence_text(const LlmTrace& trace, std::string_view text);

// The text of a message content: a string capped with cap_text; an array's
// strings and non-blank "text" members joined as cap_joined_text does; none
// for anything else or an empty join.
std::optional<std::string> content_text_preview(simdjson::dom::element content);

// The item's "role" when it is a string that is not blank (returned untrimmed).
std::optional<std::string_view> message_role(simdjson::dom::element item);

}  // namespace tallow
