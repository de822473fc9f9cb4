// Random version 4 UUIDs from the system's cryptographic generator, so that a
// ticket or a temporary file name cannot be guessed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined
// by "-". None when the generator fails.
std::optional<std::string> random_uuid_v4();

using UuidBytes = std::array<uint8_t, 16>;

// Reads a UUID in any standard text form, hexadecimal digits of either case:
// 32 digits; 8-4-4-4-12 with hyphens; that form in braces; or that form after
// "urn:uuid:" (prefix in any case). None for anything else.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// The 36-character lower-case hyphenated form.
std::string uuid_text(const UuidBytes& id);

// parse_uuid then uuid_text: the form a UUID is stored and compared in.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace tallow
