/*
 * Works out where an agent's request captures are kept and reads files below such a folder under a
 * fixed size limit. open_within_root turns a relative name into a checked descriptor,
 * open_bounded_reader wraps that in a BoundedReader, and read_json_within drains the reader and
 * parses its bytes into a document that stands on its own. The reader hands out views into its one
 * buffer, so a view has to be used up before the next read. The parsers kept between calls are one
 * per thread, so calls on different threads share no parser state.
 */
#include "llm_trace/capture_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/json_member.hpp"
#include "util/jsonl_reader.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

std::expected<fs::path, std::string> request_capture_root(std::string_view agent) {
    auto historyRoot = agent_history_root(agent);
    if (!historyRoot) return std::unexpected(historyRoot.error());
    if (agent == "claude") {
        constexpr std::string_view kFilePrefix = "file:";
        const char* raw = std::getenv("OTEL_LOG_RAW_API_BODIES");
        std::string_view value = raw ? std::string_view(raw) : std::string_view();
        // The size must exceed the prefix, so a bare "file:" falls through to the default folder,
        // as do a value without the prefix and one that is not UTF-8. "file:/tmp/bodies" gives
        // "/tmp/bodies".
        if (value.size() > kFilePrefix.size() && value.starts_with(kFilePrefix) && is_valid_utf8(value))
            return fs::path(std::string(value.substr(kFilePrefix.size())));
        // The configuration folder is taken to be the one above the history root:
        // "/h/conf/projects" leads to "/h/conf/tallowmere/request-bodies".
        fs::path config = historyRoot->has_parent_path() ? historyRoot->parent_path() : *historyRoot;
        return config / "tallowmere" / "request-bodies";
    }
    if (auto root = env_value("CODEX_ROLLOUT_TRACE_ROOT")) return fs::path(*root);
    return *historyRoot / "tallowmere" / "request-traces";
}

namespace {

// The plain names of a relative path; none when it is absolute, empty or has
// a "." or ".." component ("\" is an ordinary character here).
std::optional<std::vector<std::string_view>> plain_components(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    std::vector<std::string_view> names;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // Doubled and trailing slashes leave empty names, which are skipped: "a//b/" gives "a" and
        // "b".
        if (name.empty()) continue;
        if (name == "." || name == "..") return std::nullopt;
        names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    return names;
}

}  // namespace

std::optional<RegularFile> open_within_root(const fs::path& root, std::string_view relative) {
    // Tested on the text before any link is followed, since canonical() would resolve a ".." and
    // leave no sign of it.
    if (!plain_components(relative)) return std::nullopt;
    // Where the path leads with its links followed, which must stay inside.
    std::error_code ec;
    const fs::path target = fs::canonical(join_relative(root, relative), ec);
    // A missing file ends here through ec. The root has to be canonical already, because target
    // has its links resolved and lexically_relative below compares names only.
    if (ec || target == root || !is_path_inside(root, target)) return std::nullopt;
    // Opened again one step at a time without following links, so that what
    // is opened is exactly that target even if a link was swapped in since.
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    const fs::path below = target.lexically_relative(root);
    std::vector<std::string> steps;
    for (const fs::path& step : below) steps.push_back(step.string());
    if (steps.empty()) return std::nullopt;
    // Stops before the last step, which is opened as a file afterwards: for root "/cap" and target
    // "/cap/a/b.json" the loop opens "a" and leaves "b.json".
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        UniqueFd next(::openat(dir.get(), steps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return std::nullopt;
        dir = std::move(next);
    }
    // O_NONBLOCK: a FIFO put in the file's place must not wait for a writer.
    RegularFile file{UniqueFd(::openat(dir.get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
    if (file.fd.get() < 0 || ::fstat(file.fd.get(), &file.st) != 0) return std::nullopt;
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that will be read. A file of exactly the limit is accepted.
    if (!S_ISREG(file.st.st_mode) || static_cast<uint64_t>(file.st.st_size) > kCaptureFileLimit) return std::nullopt;
    return file;
}

BoundedReader::BoundedReader(RegularFile file) : file_(std::move(file)), left_(kCaptureFileLimit + 1) {}

// Moves the unread bytes to the front of the buffer and appends the result of one read. It gives
// true only when bytes were added; next_line and read_rest go by eof_ and error_ instead. Views
// given out before are invalid afterwards, as the bytes may move.
bool BoundedReader::fill() {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (left_ == 0) {
        eof_ = true;
        return false;
    }
    // Asks for at least 64 KiB, or as much as is already pending, so the buffer about doubles
    // while a long line is collected: 256 KiB pending asks for another 256 KiB. What left_ still
    // allows caps it.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left_, std::max<std::size_t>(64 * 1024, end_)));
    // The padding lies beyond the most that read can add, so simdjson may read past the end of the
    // data without leaving the buffer.
    buf_.resize(end_ + want + simdjson::SIMDJSON_PADDING);
    for (;;) {
        const ssize_t n = ::read(file_.fd.get(), buf_.data() + end_, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = os_error_text(errno);
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(n);
        left_ -= static_cast<uint64_t>(n);
        return true;
    }
}

std::expected<std::optional<std::string_view>, std::string> BoundedReader::next_line() {
    std::size_t scanned = begin_;
    for (;;) {
        if (const void* nl = scanned < end_ ? std::memchr(buf_.data() + scanned, '\n', end_ - scanned) : nullptr) {
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
            std::string_view line(buf_.data() + begin_, at - begin_);
            begin_ = at + 1;
            return line;
        }
        // Reached only when no full line is left in the buffer, so lines read before the failure
        // are still given out, while an unfinished one is not.
        if (error_) return std::unexpected(*error_);
        if (eof_) {
            if (begin_ == end_) return std::nullopt;
            // The last line may lack its line feed. A file cut at the limit ends the same way,
            // with part of a line.
            std::string_view line(buf_.data() + begin_, end_ - begin_);
            begin_ = end_;
            return line;
        }
        // These bytes were searched already. fill moves them to the front, so with begin_ 100 and
        // end_ 160 the search goes on at 60.
        scanned = end_ - begin_;
        fill();
    }
}

std::expected<std::string_view, std::string> BoundedReader::read_rest() {
    while (!eof_ && !error_) fill();
    if (error_) return std::unexpected(*error_);
    std::string_view rest(buf_.data() + begin_, end_ - begin_);
    begin_ = end_;
    return rest;
}

std::optional<BoundedReader> open_bounded_reader(const fs::path& root, std::string_view relative) {
    auto file = open_within_root(root, relative);
    if (!file) return std::nullopt;
    return BoundedReader(std::move(*file));
}

std::unique_ptr<JsonDocument> read_json_within(const fs::path& root, std::string_view relative) {
    auto reader = open_bounded_reader(root, relative);
    if (!reader) return nullptr;
    auto bytes = reader->read_rest();
    if (!bytes) return nullptr;
    thread_local simdjson::dom::parser parser;
    auto doc = std::make_unique<JsonDocument>();
    // With false the parser does not copy the input, which needs the padding behind read_rest's
    // bytes. The values go into doc, so they outlive both the reader and the next use of this
    // parser.
    if (parser.parse_into_document(doc->doc, bytes->data(), bytes->size(), false).error()) return nullptr;
    return doc;
}

// An empty string counts as missing, so callers that compare ids never match on two empty ones.
std::optional<std::string_view> json_str_at(simdjson::dom::element value, std::string_view key) {
    auto text = json_string_member(value, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::string joined_key(std::string_view first, std::string_view second) {
    std::string key;
    // ("ab", "c") and ("a", "bc") both join to "abc", but the leading 2 and 1 keep them apart. The
    // length is stored in the machine's own byte order, so keys are for use in memory.
    const uint64_t n = first.size();
    key.reserve(sizeof n + first.size() + second.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n).append(first).append(second);
    return key;
}

simdjson::dom::element json_null() {
    // The element points into this parser's document, so the parser must live as long as the
    // thread and must not parse anything else.
    thread_local simdjson::dom::parser parser;
    thread_local simdjson::dom::element value = parser.parse(std::string_view("null")).value_unsafe();
    return value;
}

std::optional<TraceLine> parse_trace_line(simdjson::dom::parser& parser, uint64_t index, std::string_view line) {
    auto parsed = parse_record_line(parser, line);
    if (parsed.error()) return std::nullopt;
    return TraceLine{index + 1, parsed.value_unsafe()};
}

}  // namespace tallow
