#include "agents/codex/storage/rollout_access.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <vector>

#include <simdjson.h>
#include <zstd.h>

#include "util/history_path.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr std::string_view kCompressedSuffix = ".jsonl.zst";
// Plain reads go straight into the line buffer; compressed input is read in the
// decoder's recommended block size.
constexpr std::size_t kPlainReadBytes = 64 * 1024;
// Whole rollouts are read in windows of this size (a line longer than that
// widens the window for its file); a window widened past the second size is
// not kept for the next file.
constexpr std::size_t kRunBytes = 256 * 1024;
constexpr std::size_t kKeptWindowBytes = 4 * 1024 * 1024;
constexpr std::size_t kHeldBytes = 64 * 1024;

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links; a folder does not count
}

// The shared line splitter over a byte source that fills a buffer.
class LineBuffer {
public:
    // `fill` appends fresh bytes to `buf_` and answers how many, 0 at the end.
    template <class Fill>
    Result<bool> read_line(std::string& line, Fill&& fill) {
        line.clear();
        for (;;) {
            if (pos_ < buf_.size()) {
                const char* start = buf_.data() + pos_;
                std::size_t avail = buf_.size() - pos_;
                if (const void* nl = std::memchr(start, '\n', avail)) {
                    std::size_t n = static_cast<const char*>(nl) - start + 1;
                    line.append(start, n);
                    pos_ += n;
                    return true;
                }
                line.append(start, avail);
            }
            buf_.clear();
            pos_ = 0;
            Result<std::size_t> got = fill(buf_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return !line.empty();
        }
    }

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

class FileHandle {
public:
    explicit FileHandle(UniqueFd fd) : fd_(std::move(fd)) {}

    // Appends up to `n` bytes; 0 at the end.
    Result<std::size_t> read_into(std::string& buf, std::size_t n) {
        std::size_t old = buf.size();
        buf.resize(old + n);
        for (;;) {
            ssize_t got = ::read(fd_.get(), buf.data() + old, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                int err = errno;
                buf.resize(old);
                return std::unexpected(errno_text(err));
            }
            buf.resize(old + static_cast<std::size_t>(got));
            return static_cast<std::size_t>(got);
        }
    }

private:
    UniqueFd fd_;
};

class PlainReader final : public RolloutReader {
public:
    explicit PlainReader(UniqueFd fd) : file_(std::move(fd)) {}
    Result<bool> read_line(std::string& line) override {
        return lines_.read_line(line, [this](std::string& buf) { return file_.read_into(buf, kPlainReadBytes); });
    }

private:
    FileHandle file_;
    LineBuffer lines_;
};

// A zstd stream over a file: decompressed bytes appended on request. Owns the
// decoder.
class ZstdSource {
public:
    ZstdSource(UniqueFd fd, ZSTD_DStream* stream) : file_(std::move(fd)), stream_(stream) {
        in_.reserve(ZSTD_DStreamInSize());
    }
    ~ZstdSource() { ZSTD_freeDStream(stream_); }
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;

    // Appends up to `want` decompressed bytes; 0 only at a clean end of the input.
    Result<std::size_t> decompress_into(std::string& out, std::size_t want) {
        for (;;) {
            if (in_pos_ == in_.size() && !eof_) {
                in_.clear();
                in_pos_ = 0;
                Result<std::size_t> got = file_.read_into(in_, ZSTD_DStreamInSize());
                if (!got) return std::unexpected(got.error());
                if (*got == 0) eof_ = true;
            }
            if (in_pos_ == in_.size() && eof_ && !frame_open_) return std::size_t{0};
            std::size_t old = out.size(), rc = 0, made = 0;
            out.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
                ZSTD_inBuffer in{in_.data(), in_.size(), in_pos_};
                ZSTD_outBuffer o{p + old, want, 0};
                rc = ZSTD_decompressStream(stream_, &o, &in);
                in_pos_ = in.pos;
                made = o.pos;
                return old + made;
            });
            if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
            frame_open_ = rc != 0;
            if (made > 0) return made;
            // Input exhausted and nothing left to flush: the last frame was cut short.
            if (in_pos_ == in_.size() && eof_ && frame_open_) return std::unexpected(std::string("incomplete frame"));
        }
    }

private:
    FileHandle file_;
    ZSTD_DStream* stream_;
    std::string in_;
    std::size_t in_pos_ = 0;
    bool eof_ = false;
    bool frame_open_ = false;
};

// A new decoder ready for a stream, or the reason there is none.
Result<ZSTD_DStream*> new_zstd_stream() {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (!stream) return std::unexpected(std::string("Cannot create zstd decoder"));
    std::size_t rc = ZSTD_initDStream(stream);
    if (ZSTD_isError(rc)) {
        ZSTD_freeDStream(stream);
        return std::unexpected(std::string(ZSTD_getErrorName(rc)));
    }
    return stream;
}

class ZstdReader final : public RolloutReader {
public:
    ZstdReader(UniqueFd fd, ZSTD_DStream* stream) : source_(std::move(fd), stream) {}

    Result<bool> read_line(std::string& line) override {
        return lines_.read_line(line, [this](std::string& buf) {
            return source_.decompress_into(buf, ZSTD_DStreamOutSize());
        });
    }

private:
    ZstdSource source_;
    LineBuffer lines_;
};

}  // namespace

bool has_codex_locator_prefix(std::string_view text) { return text.starts_with(kCodexLocatorPrefix); }

Result<std::string> parse_codex_locator(std::string_view text) {
    if (!is_codex_identity(text)) return std::unexpected<std::string>("Invalid Codex history path");
    return std::string(text.substr(kCodexLocatorPrefix.size()));
}

bool is_compressed_rollout(const fs::path& path) {
    return std::string_view(path.native()).ends_with(kCompressedSuffix);
}

std::optional<fs::path> resolve_rollout_path(const fs::path& path) {
    const std::string& text = path.native();
    fs::path candidate = is_compressed_rollout(path) ? fs::path(text.substr(0, text.size() - 4)) : path;
    if (is_regular(candidate)) return candidate;
    fs::path compressed = fs::path(candidate.native() + ".zst");
    if (is_regular(compressed)) return compressed;
    return std::nullopt;
}

std::optional<fs::path> canonical_path_within(const fs::path& canonical_root, const fs::path& path) {
    std::optional<fs::path> resolved = resolve_rollout_path(path);
    if (!resolved) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(*resolved, ec);
    if (ec || !is_path_inside(canonical_root, canonical)) return std::nullopt;
    return resolved;
}

std::string_view strip_line_ending(std::string_view line) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_reader(const fs::path& path) {
    auto file = open_regular_file(path);
    if (!file) {
        const OpenFailure& f = file.error();
        return std::unexpected(IoError{!f.not_regular && f.err == ENOENT, errno_text(f.err)});
    }
    if (is_compressed_rollout(path)) {
        Result<ZSTD_DStream*> stream = new_zstd_stream();
        if (!stream) return std::unexpected(IoError{false, stream.error()});
        return std::make_unique<ZstdReader>(std::move(file->fd), *stream);
    }
    return std::make_unique<PlainReader>(std::move(file->fd));
}

std::optional<struct stat> read_rollout_runs(const fs::path& path, const std::function<bool(const struct stat&)>& opened,
                                             const std::function<void(std::string&, std::string_view, bool)>& run) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    const struct stat st = file->st;
    if (!opened(st)) return std::nullopt;
    std::optional<FileHandle> plain;
    std::optional<ZstdSource> packed;
    if (is_compressed_rollout(path)) {
        Result<ZSTD_DStream*> stream = new_zstd_stream();
        if (!stream) return std::nullopt;
        packed.emplace(std::move(file->fd), *stream);
    } else {
        plain.emplace(std::move(file->fd));
    }
    // Appends up to `want` fresh bytes to `buf`: 0 only at a clean end.
    auto fill = [&](std::string& buf, std::size_t want) -> Result<std::size_t> {
        return plain ? plain->read_into(buf, want) : packed->decompress_into(buf, want);
    };
    // Runs of whole lines from a window that grows only for a line longer
    // than it. The window's last bytes are held back until the end is known:
    // the last run holds at least the file's last kHeldBytes (and the line
    // they start in), so that the end of the file can be read from it.
    thread_local std::string window;
    window.clear();
    std::size_t limit = kRunBytes;
    for (;;) {
        if (window.capacity() < limit + simdjson::SIMDJSON_PADDING) window.reserve(limit + simdjson::SIMDJSON_PADDING);
        Result<std::size_t> got = window.size() < limit ? fill(window, limit - window.size()) : Result<std::size_t>(1);
        if (!got) {
            if (window.capacity() > kKeptWindowBytes) std::string().swap(window);
            return std::nullopt;
        }
        if (*got == 0) break;
        if (window.size() < limit) continue;
        // Whole lines up to the held-back tail go on.
        std::size_t nl = window.rfind('\n', window.size() - kHeldBytes);
        if (nl == std::string::npos) {
            limit *= 2;  // a line fills the window
            continue;
        }
        run(window, std::string_view(window).substr(0, nl + 1), false);
        window.erase(0, nl + 1);
    }
    run(window, window, true);
    if (window.capacity() > kKeptWindowBytes) std::string().swap(window);
    return st;
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_codex_rollout(const fs::path& path) {
    std::optional<fs::path> resolved = resolve_rollout_path(path);
    if (!resolved) return std::unexpected(IoError{true, "Codex rollout not found"});
    return open_rollout_reader(*resolved);
}

}  // namespace tallow
