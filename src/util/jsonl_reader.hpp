// Line-at-a-time reading of agent JSON Lines files for the simdjson parser:
// lines come out of one growing buffer that always keeps simdjson's padding
// after them, so a line is parsed in place without a copy. Only regular files
// are opened, and never with a blocking open, so a FIFO cannot hang a read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/regular_file.hpp"
#include "util/shared_pool.hpp"

#include <expected>

namespace tallow {

class JsonlLineReader {
public:
    // Whether a line that is not valid UTF-8 ends the reading (the agents' own
    // readers) or is handed out as bytes (listings that only pick fields).
    enum class Utf8 { StopAtInvalid, PassBytes };

    // Opens a regular file for reading; anything else is refused with the
    // system's text (a non-regular file as "Not a regular file").
    static std::expected<JsonlLineReader, std::string> open(const std::string& path, Utf8 utf8 = Utf8::StopAtInvalid);

    JsonlLineReader(JsonlLineReader&& other) noexcept = default;
    JsonlLineReader& operator=(JsonlLineReader&& other) noexcept = default;
    ~JsonlLineReader();

    // The next line without its line feed (and a carriage return before it),
    // valid until the next call; none at the end of the file, on a read error,
    // and (unless opened with PassBytes) from the first line that is not valid
    // UTF-8 on.
    std::optional<std::string_view> next();

    // Why the reading ended early: the system's text of a read error, or
    // "stream did not contain valid UTF-8"; none at the end of the file.
    const std::optional<std::string>& error() const { return error_; }

    // The file's size when it was opened.
    uint64_t size_at_open() const { return size_; }
    // The file's device and inode when it was opened.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    // The offset in the file just after the last line handed out (its line
    // feed included), and whether that line ended with a line feed.
    uint64_t offset() const { return base_ + begin_; }
    // Makes the reading begin at `at` instead of the file's start; only before
    // the first line is asked for. False when the file cannot be positioned.
    bool start_at(uint64_t at);
    // The open file, for reads beside the line reading (pread).
    int fd() const { return fd_.get(); }
    bool last_line_terminated() const { return last_terminated_; }

private:
    JsonlLineReader(UniqueFd fd, uint64_t size, Utf8 utf8);
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t base_ = 0;  // file offset of buf_[0]
    bool last_terminated_ = true;
    bool fill();

    UniqueFd fd_;
    uint64_t size_ = 0;
    // room_ bytes of data room + simdjson's padding; allocated without
    // zero-filling, since every byte handed out was read into it first.
    std::unique_ptr<char[]> buf_;
    size_t room_ = 0;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false, stopped_ = false;
    Utf8 utf8_ = Utf8::StopAtInvalid;
    std::optional<std::string> error_;
};

// Parses one line as a JSON document with a reusable parser. A line with an
// integer beyond 64 bits still parses: such a number is read as a float. The
// parser's depth limit (1024) makes anything nested deeper count as not JSON.
// The line must come from JsonlLineReader (padding after it) unless `padded`
// is false.
simdjson::simdjson_result<simdjson::dom::element> parse_record_line(simdjson::dom::parser& parser,
                                                                  std::string_view line, bool padded = true);

// Makes room in a parser that reads line after line for a line of `size`
// bytes: the parser's buffers and its document's, each at least twice the
// room it had. Growing each to every new longest line's size allocated, and
// cleared, them again and again. A failure is left to the parse, which makes
// the room it needs.
void make_line_room(simdjson::dom::parser& parser, size_t size);
// Lets a kept parser go once a file with a huge line (over 16 MiB) left it as
// large: the next file would keep that room for nothing.
void let_go_of_large_room(simdjson::dom::parser& parser);

// The parser for one line of `size` bytes: the thread's own `own`, or, for a
// line longer than most, one lent for as long as this lives from parsers that
// all threads share. A parser holds about fourteen bytes per byte of the
// longest line it parsed; a long line now and then on every thread would
// otherwise leave each thread's parser that large, in fresh pages that the
// kernel zeroes. A value parsed with it stays valid while this lives and the
// parser parses nothing else.
class LongLineParser {
public:
    LongLineParser(simdjson::dom::parser& own, size_t size);
    simdjson::dom::parser& get() { return lease_ ? **lease_ : *own_; }

private:
    simdjson::dom::parser* own_ = nullptr;
    std::optional<SharedPool<simdjson::dom::parser>::Lease> lease_;
};

}  // namespace tallow
