#include "shell/local_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "shell/app_context.hpp"
#include "util/regular_file.hpp"

namespace tallow {

std::optional<std::string_view> local_file_type(std::string_view path) {
    // TIFF and HEIF pictures are left out: neither web engine draws them.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"avif", "image/avif"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    }};
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kTypes)
        if (ext == known) return type;
    return std::nullopt;
}

namespace {

uint32_t le32(std::string_view s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

uint32_t be32(std::string_view s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// An ISO media file starts with its "ftyp" box: the brands in it tell an AVIF
// picture, a HEIF picture (not shown) and an MP4 video apart.
std::optional<std::string_view> sniff_iso_media(std::string_view head) {
    if (head.size() < 16 || head.substr(4, 4) != "ftyp") return std::nullopt;
    size_t end = be32(head, 0);
    if (end < 16) end = head.size();  // 0: to the end of the file; 1: a 64-bit size follows
    end = std::min(end, head.size());
    bool avif = false;
    bool heif = false;
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // the major brand, then the compatible ones
        const std::string_view brand = head.substr(at, 4);
        if (brand == "avif" || brand == "avis") avif = true;
        if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" || brand == "hevc" ||
            brand == "hevx" || brand == "mif1" || brand == "msf1")
            heif = true;
    }
    if (avif) return "image/avif";
    if (heif) return std::nullopt;
    return "video/mp4";
}

// Reads until `n` bytes or the end of the file; none on a read error.
std::optional<size_t> read_up_to(int fd, char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace

std::optional<std::string_view> local_file_sniff(std::string_view head) {
    if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    if (head.size() >= 18 && head.starts_with("BM")) {
        // Two letters alone are too weak a mark: the header's size must be one a bitmap has.
        switch (le32(head, 14)) {
            case 12: case 40: case 52: case 56: case 64: case 108: case 124:
                return "image/bmp";
            default:
                return std::nullopt;
        }
    }
    // An icon: reserved 0, type 1, at least one image whose reserved byte is 0.
    if (head.size() >= 22 && head.starts_with(std::string_view("\0\0\1\0", 4)) && (head[4] != 0 || head[5] != 0) &&
        head[9] == 0)
        return "image/x-icon";
    if (head.starts_with("\x1a\x45\xdf\xa3")) return "video/webm";
    return sniff_iso_media(head);
}

std::expected<LocalFile, LocalFileRefusal> serve_local_file(std::string_view path) {
    const auto not_found = std::unexpected(LocalFileRefusal::notFound);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return not_found;
    if (!local_file_type(path)) return not_found;
    // O_NOFOLLOW: a picture's name on a link to anything else is not followed.
    auto file = open_regular_file(std::string(path), O_RDONLY | O_NOFOLLOW);
    if (!file || file->st.st_size <= 0) return not_found;
    LocalFile out;
    out.fd = std::move(file->fd);
    out.size = static_cast<uint64_t>(file->st.st_size);
    // The first bytes decide before anything is sent, or said about its size.
    std::string head;
    read_local_file_chunk(out, 0, 256, head);
    const auto type = local_file_sniff(head);
    if (!type) return not_found;
    if (out.size > kLocalFileMaxBytes) return std::unexpected(LocalFileRefusal::tooLarge);
    out.content_type = std::string(*type);
    return out;
}

LocalFileRefused local_file_refused(LocalFileRefusal why) {
    if (why == LocalFileRefusal::tooLarge) return {413, std::to_string(kLocalFileMaxBytes)};
    return {404, "Not found"};
}

void read_local_file_chunk(const LocalFile& file, uint64_t offset, size_t want, std::string& out) {
    out.clear();
    if (offset >= file.size) return;
    want = static_cast<size_t>(std::min<uint64_t>({want, kLocalFileChunkBytes, file.size - offset}));
    out.resize(want);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(file.fd.get(), out.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than when opened, or failed
        got += static_cast<size_t>(n);
    }
    out.resize(got);
}

std::optional<std::string> local_file_query_path(std::string_view query) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view part = query.substr(pos, end - pos);
        if (part.starts_with("path=")) return percent_decode(part.substr(5));
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace tallow
