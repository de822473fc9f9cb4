// Random version 4 UUIDs from the system's cryptographic generator, so that a
// ticket or a temporary file name cannot be guessed.
#pragma once

#include <optional>
#include <string>

namespace tallow {

// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined
// by "-". None when the generator fails.
std::optional<std::string> random_uuid_v4();

}  // namespace tallow
