// Helpers for changing session files: the name check of a rename and appending
// one record line to an existing JSON Lines file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// The name trimmed of Unicode white space; "Name cannot be empty" when nothing is
// left, "Name too long" above 200 characters (Unicode scalar values).
std::expected<std::string, std::string> validate_session_name(std::string_view name);

// Appends `line` and a line feed to an existing regular file (never created),
// first closing an unterminated last line with a line feed.
// The line goes to disk in one write and is flushed; when the append fails, what
// it wrote is taken back (unless something was appended after it meanwhile), so
// no partial line is left.
std::expected<void, std::string> append_jsonl_entry(const std::filesystem::path& path, std::string_view line);
// The same for several lines at once: all of them land, or none.
std::expected<void, std::string> append_jsonl_entries(const std::filesystem::path& path,
                                                      const std::vector<std::string_view>& lines);

}  // namespace tallow
