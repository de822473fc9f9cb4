// The review runtime's diagnostics log: "desktop-diagnostics.log" in the
// evidence folder, one line per event ("<UTC time with milliseconds>Z CODE"),
// rotated once to "desktop-diagnostics.log.1" before an append would pass
// 32,768 bytes. Nothing reads it back; an append never fails its caller (a line
// that cannot be written goes to standard error as its bare code).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/regular_file.hpp"

namespace tallow {

inline constexpr std::string_view kDiagnosticsLogName = "desktop-diagnostics.log";
inline constexpr std::string_view kDiagnosticsRotatedName = "desktop-diagnostics.log.1";
inline constexpr uint64_t kDiagnosticsLogLimit = 32768;

void append_diagnostic(const std::filesystem::path& evidence_dir, std::string_view code);

// Opens (creating, 0600) the log for appending; never through a link, and never
// a directory or anything else that is not a regular file. The error number on
// failure.
std::expected<RegularFile, int> open_diagnostic_file(const std::filesystem::path& path);

}  // namespace tallow
