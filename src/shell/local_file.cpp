#include "shell/local_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <utility>

#include "shell/app_context.hpp"
#include "util/regular_file.hpp"

namespace tallow {

std::optional<std::string_view> local_file_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"avif", "image/avif"},
        {"heic", "image/heic"},
        {"heif", "image/heif"},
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

std::optional<LocalFile> serve_local_file(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::optional<std::string_view> type = local_file_type(path);
    if (!type) return std::nullopt;
    auto file = open_regular_file(std::string(path));
    if (!file || file->st.st_size < 0 || static_cast<size_t>(file->st.st_size) > kLocalFileMaxBytes)
        return std::nullopt;
    LocalFile out{std::string(*type), {}};
    out.body.resize(static_cast<size_t>(file->st.st_size));
    size_t got = 0;
    while (got < out.body.size()) {
        const ssize_t n = ::read(file->fd.get(), out.body.data() + got, out.body.size() - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // shorter than when opened
        got += static_cast<size_t>(n);
    }
    out.body.resize(got);
    return out;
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
