#include "util/line_blocks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <simdjson.h>

#include "util/text.hpp"

namespace tallow {

struct LineBlockReader::State {
    UniqueFd fd;
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // Rooms given back by the blocks taken: fresh pages cost more than the
    // reading, so a file is read through the few rooms on their way at once.
    SharedPool<LineBlockRoom> rooms;
    // The start of a line read after the last block's end.
    std::string carry;
    uint64_t offset = 0;  // of the carried bytes
    bool done = false;
    std::optional<std::string> error;
};

LineBlockReader::LineBlockReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
LineBlockReader::LineBlockReader(LineBlockReader&&) noexcept = default;
LineBlockReader& LineBlockReader::operator=(LineBlockReader&&) noexcept = default;
LineBlockReader::~LineBlockReader() = default;

std::expected<LineBlockReader, std::string> LineBlockReader::open(const std::string& path) {
    auto file = open_regular_file(path);
    if (!file) {
        if (file.error().not_regular) return std::unexpected(std::string("Not a regular file"));
        return std::unexpected(os_error_text(file.error().err));
    }
    auto s = std::make_unique<State>();
    s->fd = std::move(file->fd);
    s->size = static_cast<uint64_t>(file->st.st_size);
    s->device = file->st.st_dev;
    s->inode = file->st.st_ino;
    return LineBlockReader(std::move(s));
}

const std::optional<std::string>& LineBlockReader::error() const { return s_->error; }
uint64_t LineBlockReader::size_at_open() const { return s_->size; }
int LineBlockReader::fd() const { return s_->fd.get(); }
dev_t LineBlockReader::device() const { return s_->device; }
ino_t LineBlockReader::inode() const { return s_->inode; }

namespace {

// Makes the room hold at least `want` bytes, keeping its first `keep`.
void grow_room(LineBlockRoom& r, size_t want, size_t keep) {
    if (r.room >= want) return;
    const size_t room = std::max(want, 2 * r.room);
    std::unique_ptr<char[]> bigger(new char[room + simdjson::SIMDJSON_PADDING]);
    if (keep > 0) std::memcpy(bigger.get(), r.bytes.get(), keep);
    std::memset(bigger.get() + room, 0, simdjson::SIMDJSON_PADDING);
    r.bytes = std::move(bigger);
    r.room = room;
}

}  // namespace

std::optional<LineBlock> LineBlockReader::next(size_t target) {
    State& s = *s_;
    if (s.done) return std::nullopt;
    target = std::max<size_t>(target, 1);
    LineBlock block{s.rooms.take(), 0, s.offset};
    LineBlockRoom& r = *block.room;
    grow_room(r, std::max(target, s.carry.size() + 1), 0);
    std::memcpy(r.bytes.get(), s.carry.data(), s.carry.size());
    size_t size = s.carry.size();
    size_t searched = 0;  // no line feed before this
    s.carry.clear();
    // The end of the block: just after its last line feed, or the file's end.
    auto cut_at = [&](size_t end) {
        s.carry.assign(r.bytes.get() + end, size - end);
        s.offset += end;
        block.size = end;
    };
    for (;;) {
        if (size == r.room) grow_room(r, 2 * r.room, size);
        const ssize_t n = ::read(s.fd.get(), r.bytes.get() + size, r.room - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Only the lines read whole before the failure.
            s.error = os_error_text(errno);
            s.done = true;
            const void* lf = size > 0 ? ::memrchr(r.bytes.get(), '\n', size) : nullptr;
            cut_at(lf ? static_cast<size_t>(static_cast<const char*>(lf) - r.bytes.get()) + 1 : 0);
            s.carry.clear();
            break;
        }
        if (n == 0) {
            s.done = true;
            cut_at(size);
            break;
        }
        size += static_cast<size_t>(n);
        if (size < target) continue;
        const void* lf = ::memrchr(r.bytes.get() + searched, '\n', size - searched);
        if (lf) {
            cut_at(static_cast<size_t>(static_cast<const char*>(lf) - r.bytes.get()) + 1);
            break;
        }
        searched = size;
    }
    if (block.size == 0) return std::nullopt;
    return block;
}

}  // namespace tallow
