// The file addresses the page uses to show a local picture or video by its
// path (a pasted screenshot in a transcript, the window's background): the
// shell answers "/__file?path=<absolute path>" on the page's own origin, so
// the page's image and media policy ('self') admits them. Only absolute paths
// of regular files reached without a symbolic link in the last step, whose
// extension names a picture or video format and whose first bytes are one the
// page can show, are served; the type sent is the one the bytes show. Nothing
// that could run in the page's origin, and nothing else a path can name (a
// key or a text behind a picture's name), leaves this way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/regular_file.hpp"

namespace tallow {

inline constexpr std::string_view kLocalFileRoute = "/__file";
// Sent with every file answer: opened on its own, nothing in it may run.
inline constexpr std::string_view kLocalFileCsp = "default-src 'none'; sandbox";
// Bigger files are not answered: refused as too large, with the limit in the
// answer, so that the page can say why it shows no picture.
inline constexpr size_t kLocalFileMaxBytes = 256u << 20;
// A file goes out from disk this many bytes at a time, never whole: sixteen
// pictures asked for at once must not hold sixteen copies in memory.
inline constexpr size_t kLocalFileChunkBytes = 256u << 10;

// A file found fit to answer, open, with its size when checked.
struct LocalFile {
    std::string content_type;
    UniqueFd fd;
    uint64_t size = 0;
};

// The content type for a path's extension, or none when it is not served.
std::optional<std::string_view> local_file_type(std::string_view path);

// The content type that a file's first bytes show, or none when they are not
// a picture or video format the page shows.
std::optional<std::string_view> local_file_sniff(std::string_view head);

enum class LocalFileRefusal { notFound, tooLarge };

// The file for the decoded "path" parameter, or why not. Only a picture or
// video the page could show is ever refused as too large.
std::expected<LocalFile, LocalFileRefusal> serve_local_file(std::string_view path);

// The answer to a refused file, the same in both transports: 404 "Not found",
// or 413 with the limit in bytes as decimal text.
struct LocalFileRefused {
    int status;
    std::string body;
};
LocalFileRefused local_file_refused(LocalFileRefusal why);

// Up to kLocalFileChunkBytes (and `want`) of the file from `offset` into
// `out`; empty at the end or on a failure.
void read_local_file_chunk(const LocalFile& file, uint64_t offset, size_t want, std::string& out);

// The decoded value of the "path" parameter of a query string, or none.
std::optional<std::string> local_file_query_path(std::string_view query);

}  // namespace tallow
