// Reading one session file line by line for the trace rebuilds: plain JSON
// Lines, or a zstd stream when the file name's extension is "zst".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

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

// Hands every record of the file to `fn` with its 1-based line number (lines
// that are not JSON are skipped but counted); the text of a read failure ends
// the reading.
std::expected<void, std::string> for_each_trace_record(
    SessionReader& reader, const std::function<void(uint64_t, simdjson::dom::element)>& fn);

}  // namespace tallow
