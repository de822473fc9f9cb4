#include "util/jsonl_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace tallow {

namespace {

constexpr size_t kChunk = 256 * 1024;

// Integer literals outside strings that do not fit in 64 bits get ".0"
// appended, so that they are read as floats instead of failing the line.
std::string widen_big_integers(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    bool inString = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < s.size()) {
                out += s[++i];
            } else if (c == '"') {
                inString = false;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i + (c == '-' ? 1 : 0);
            size_t digitsStart = j;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
            std::string_view digits = s.substr(digitsStart, j - digitsStart);
            bool isInteger = !(j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E'));
            out.append(s.substr(i, j - i));
            if (isInteger && !digits.empty()) {
                const bool negative = c == '-';
                std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
                if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) out += ".0";
            }
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

namespace {

// The buffer of a reader that ended on this thread, kept for the next one:
// a scan over thousands of files then maps and faults in its buffer once.
thread_local std::unique_ptr<char[]> spare_buffer;

// A buffer of `room` data bytes plus simdjson's padding; only the padding is
// cleared, the data room is filled by reads before it is looked at.
std::unique_ptr<char[]> line_buffer(size_t room) {
    if (room == kChunk && spare_buffer) return std::move(spare_buffer);  // its padding is still clear
    std::unique_ptr<char[]> buf(new char[room + simdjson::SIMDJSON_PADDING]);
    std::memset(buf.get() + room, 0, simdjson::SIMDJSON_PADDING);
    return buf;
}

}  // namespace

JsonlLineReader::JsonlLineReader(UniqueFd fd, uint64_t size, Utf8 utf8)
    : fd_(std::move(fd)), size_(size), buf_(line_buffer(kChunk)), room_(kChunk), utf8_(utf8) {}

JsonlLineReader::~JsonlLineReader() {
    if (buf_ && room_ == kChunk && !spare_buffer) spare_buffer = std::move(buf_);
}

std::expected<JsonlLineReader, std::string> JsonlLineReader::open(const std::string& path, Utf8 utf8) {
    auto file = open_regular_file(path);
    if (!file) {
        if (file.error().not_regular) return std::unexpected(std::string("Not a regular file"));
        return std::unexpected(os_error_text(file.error().err));
    }
    JsonlLineReader reader(std::move(file->fd), static_cast<uint64_t>(file->st.st_size), utf8);
    reader.device_ = file->st.st_dev;
    reader.inode_ = file->st.st_ino;
    return reader;
}

bool JsonlLineReader::start_at(uint64_t at) {
    if (base_ != 0 || end_ != 0 || ::lseek(fd_.get(), static_cast<off_t>(at), SEEK_SET) < 0) return false;
    base_ = at;
    return true;
}

bool JsonlLineReader::fill() {
    if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        base_ += begin_;
        begin_ = 0;
    }
    if (end_ == room_) {
        auto grown = line_buffer(room_ * 2);
        std::memcpy(grown.get(), buf_.get(), end_);
        buf_ = std::move(grown);
        room_ *= 2;
    }
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf_.get() + end_, room_ - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        error_ = os_error_text(errno);
        stopped_ = true;
        return false;
    }
}

std::optional<std::string_view> JsonlLineReader::next() {
    if (stopped_) return std::nullopt;
    size_t scanned = begin_;
    for (;;) {
        const char* base = buf_.get();
        const void* nl = scanned < end_ ? std::memchr(base + scanned, '\n', end_ - scanned) : nullptr;
        size_t lineEnd, nextBegin;
        if (nl) {
            lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - base);
            nextBegin = lineEnd + 1;
        } else if (eof_) {
            if (begin_ >= end_) return std::nullopt;
            lineEnd = nextBegin = end_;
        } else {
            const size_t keep = end_ - begin_;
            fill();
            if (stopped_) return std::nullopt;
            scanned = keep;  // after fill() the kept bytes start at 0
            continue;
        }
        size_t start = begin_;
        begin_ = nextBegin;
        last_terminated_ = nl != nullptr;
        size_t len = lineEnd - start;
        if (nl && len > 0 && base[start + len - 1] == '\r') --len;
        std::string_view line(base + start, len);
        if (utf8_ == Utf8::StopAtInvalid && !simdjson::validate_utf8(line.data(), line.size())) {
            error_ = "stream did not contain valid UTF-8";
            stopped_ = true;
            return std::nullopt;
        }
        return line;
    }
}

simdjson::simdjson_result<simdjson::dom::element> parse_record_line(simdjson::dom::parser& parser,
                                                                  std::string_view line, bool padded) {
    auto first = parser.parse(line.data(), line.size(), !padded);
    if (first.error() != simdjson::NUMBER_ERROR) return first;
    std::string widened = widen_big_integers(line);
    if (widened.size() == line.size()) return first;
    return parser.parse(widened.data(), widened.size(), true);
}

void make_line_room(simdjson::dom::parser& parser, size_t size) {
    if (size <= parser.capacity() && size <= parser.doc.capacity()) return;
    const size_t room = std::min(std::max(size, 2 * std::max(parser.capacity(), parser.doc.capacity())),
                                 parser.max_capacity());
    if (parser.capacity() < size) {
        [[maybe_unused]] const auto grown = parser.allocate(room);
    }
    if (parser.doc.capacity() < size) {
        [[maybe_unused]] const auto grown = parser.doc.allocate(room);
    }
}

void let_go_of_large_room(simdjson::dom::parser& parser) {
    if (parser.capacity() > (size_t{16} << 20)) parser = simdjson::dom::parser{};
}

namespace {
// Lines up to this size are parsed with the thread's own parser, which then
// holds a few hundred KiB at most. A shared parser's room is a multiple of the
// second size: long lines of about the same length then fit one room, where
// growing to each line's own length took fresh blocks for each a few bytes
// longer than the last.
constexpr size_t kOwnParserLineBytes = 16 * 1024;
constexpr size_t kSharedRoomStep = 32 * 1024;
}  // namespace

LongLineParser::LongLineParser(simdjson::dom::parser& own, size_t size) {
    // Never destroyed: a lease may end on a thread still running at exit.
    static SharedPool<simdjson::dom::parser>& long_lines = *new SharedPool<simdjson::dom::parser>;
    if (size <= kOwnParserLineBytes) {
        own_ = &own;
        return;
    }
    lease_.emplace(long_lines.take());
    make_line_room(**lease_, (size + kSharedRoomStep - 1) / kSharedRoomStep * kSharedRoomStep);
}

}  // namespace tallow
