#include "agents/model/last_prompt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>

#include "util/regular_file.hpp"

namespace tallow {

namespace {

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && is_line_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_line_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Offers one line to the parser unless it is blank.
std::optional<std::string> offer(std::string_view line, const PromptLineParser& parser) {
    line = trim_line(line);
    if (line.empty()) return std::nullopt;
    return parser(line);
}

}  // namespace

std::optional<std::string> find_last_line_backwards(const std::filesystem::path& path,
                                                    const PromptLineParser& parser) {
    auto file = open_regular_file(path);
    if (!file || file->st.st_size <= 0) return std::nullopt;
    const UniqueFd& fd = file->fd;
    const struct stat& st = file->st;

    // The unfinished first line of the part of the file already read, as the
    // windows it came from, in file order: joined only once a line feed (or the
    // start of the file) closes it.
    std::deque<std::string> carry;
    size_t carry_bytes = 0;
    auto carried_line = [&](std::string_view head) {
        std::string line;
        line.reserve(head.size() + carry_bytes);
        line.append(head);
        for (const std::string& part : carry) line.append(part);
        return line;
    };

    std::string window;
    size_t end = static_cast<size_t>(st.st_size);
    while (true) {
        const size_t start = end > kBackwardWindowBytes ? end - kBackwardWindowBytes : 0;
        window.resize(end - start);
        if (!pread_exact(fd.get(), window.data(), window.size(), static_cast<off_t>(start))) return std::nullopt;

        const size_t last_lf = window.rfind('\n');
        if (last_lf == std::string::npos) {
            // No line ends in this window: all of it belongs to the carried line.
            if (start == 0) return offer(carried_line(window), parser);
            carry_bytes += window.size();
            if (carry_bytes > kBackwardMaxLineBytes) return std::nullopt;
            carry.push_front(std::move(window));
            window = std::string();
            end = start;
            continue;
        }

        // The line after the last line feed, completed by the carry.
        {
            std::string_view tail = std::string_view(window).substr(last_lf + 1);
            std::optional<std::string> found =
                carry.empty() ? offer(tail, parser) : offer(carried_line(tail), parser);
            if (found) return found;
            carry.clear();
            carry_bytes = 0;
        }
        // The whole lines inside the window, newest first.
        size_t cut = last_lf;
        while (true) {
            const size_t lf = cut == 0 ? std::string::npos : window.rfind('\n', cut - 1);
            if (lf == std::string::npos) break;
            if (auto found = offer(std::string_view(window).substr(lf + 1, cut - lf - 1), parser)) return found;
            cut = lf;
        }
        // What precedes the first line feed: the first line of the file, or the
        // end of a line that began in an earlier window.
        std::string_view head = std::string_view(window).substr(0, cut);
        if (start == 0) return offer(head, parser);
        carry.emplace_back(head);
        carry_bytes = head.size();
        end = start;
    }
}

}  // namespace tallow
