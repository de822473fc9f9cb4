// Reading one session file line by line for the trace rebuilds: plain JSON
// Lines, or a zstd stream when the file name's extension is "zst".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

class SessionReader {
public:
    virtual ~SessionReader() = default;
    // The next line without its line feed, followed in memory by simdjson's
    // padding and valid until the next call (bytes that are not UTF-8 are
    // handed out too); none at the end; the text of a read or decoding failure.
    virtual std::expected<std::optional<std::string_view>, std::string> next_line() = 0;
};

// Opens the file for reading; the system's or the decoder's text when that
// fails.
std::expected<std::unique_ptr<SessionReader>, std::string> open_session_reader(const std::filesystem::path& path);

}  // namespace tallow
