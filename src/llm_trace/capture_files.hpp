// Request captures that the agents can be told to write beside their history:
// where each agent's captures are, and opening a file inside a capture folder
// without ever leaving that folder or reading more than 64 MiB of it. Every
// failure here is "nothing": a missing, escaping, oversized or damaged capture
// is skipped alike and never fails a load.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/regular_file.hpp"

namespace tallow {

// Capture files larger than this are never opened.
inline constexpr uint64_t kCaptureFileLimit = 64ull * 1024 * 1024;

// "claude": the folder after "file:" in OTEL_LOG_RAW_API_BODIES, else
// "tallowmere/request-bodies" in the Claude Code configuration folder;
// "codex": CODEX_ROLLOUT_TRACE_ROOT, else "tallowmere/request-traces" in the
// Codex home. Neither tested for existence nor made canonical; any other agent
// gives the history root's error.
std::expected<std::filesystem::path, std::string> request_capture_root(std::string_view agent);

// Opens the regular file `relative` names inside `root` (a canonical folder)
// for reading. Refused: an absolute path, a "." or ".." component, a path
// whose target (links followed) lies outside `root`, anything but a regular
// file, and a file over kCaptureFileLimit bytes. Each step below the root is
// opened without following links, so a link swapped in meanwhile refuses the
// open instead of leading out.
std::optional<RegularFile> open_within_root(const std::filesystem::path& root, std::string_view relative);

// A file opened by open_within_root, read up to kCaptureFileLimit + 1 bytes:
// a file that grew past the limit after it was opened reads as cut.
class BoundedReader {
public:
    explicit BoundedReader(RegularFile file);
    BoundedReader(BoundedReader&&) noexcept = default;
    BoundedReader& operator=(BoundedReader&&) noexcept = default;

    // The next line without its line feed, followed in memory by simdjson's
    // padding, valid until the next call; none at the end; a read failure's text.
    std::expected<std::optional<std::string_view>, std::string> next_line();
    // Everything not read yet (padded after its end), or a read failure's text.
    std::expected<std::string_view, std::string> read_rest();

private:
    bool fill();

    RegularFile file_;
    uint64_t left_ = 0;  // bytes still allowed
    std::string buf_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    std::optional<std::string> error_;
};

std::optional<BoundedReader> open_bounded_reader(const std::filesystem::path& root, std::string_view relative);

// One JSON document read whole from a capture file.
struct JsonDocument {
    simdjson::dom::document doc;
    simdjson::dom::element root() { return doc.root(); }
};

// The single JSON document (white space around it allowed) of a file inside
// `root`; nothing when it cannot be opened or read or holds anything else.
std::unique_ptr<JsonDocument> read_json_within(const std::filesystem::path& root, std::string_view relative);

// The member `key` of an object when it is a non-empty string.
std::optional<std::string_view> json_str_at(simdjson::dom::element value, std::string_view key);

// One map key made of two ids: the first one's length leads, so that no two
// pairs give the same key, whatever bytes the ids hold.
std::string joined_key(std::string_view first, std::string_view second);

// A JSON null, for readers that hand a missing member on as null.
simdjson::dom::element json_null();

// A record line of a session, rollout, index or trace file. Line numbers
// start at 1 and count every line, skipped ones too.
struct TraceLine {
    uint64_t number = 0;
    simdjson::dom::element value;
};

// Parses the line at 0-based `index` (padded, as the readers here give it):
// nothing when it is not exactly one JSON document (a line nested deeper than
// 1024 levels, or not UTF-8, is not one); an integer beyond 64 bits is read
// as a float. The value lives until `parser` parses again.
std::optional<TraceLine> parse_trace_line(simdjson::dom::parser& parser, uint64_t index, std::string_view line);

}  // namespace tallow
