#include "agents/codex/storage/rollout_access.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include <simdjson.h>
#include <zstd.h>

#include "util/history_path.hpp"
#include "util/regular_file.hpp"
#include "util/shared_pool.hpp"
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
// The first window of a plain read that may stop early: most of the bytes
// are in the larger files, while smaller windows cost each file that is read
// to its end (a search that matches nothing) more reads. A compressed read's
// windows cost no reads of their own: its first reaches the second size past
// its held-back tail. A gap shorter than the third size is read.
constexpr std::size_t kFirstSkippableRunBytes = 128 * 1024;
constexpr std::size_t kFirstSkippableStreamBytes = 32 * 1024;
constexpr std::size_t kLeastSkippedBytes = 32 * 1024;
// A compressed rollout larger than this likely unpacks to a window of
// megabytes (a frame's window is at most its content's size).
constexpr off_t kLargePackedBytes = 64 * 1024;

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

    // Appends up to `n` bytes (not filled before the read); 0 at the end.
    Result<std::size_t> read_into(std::string& buf, std::size_t n) {
        const std::size_t old = buf.size();
        ssize_t got = 0;
        int err = 0;
        buf.resize_and_overwrite(old + n, [&](char* p, std::size_t) {
            do got = ::read(fd_.get(), p + old, n);
            while (got < 0 && errno == EINTR);
            if (got < 0) err = errno;
            return old + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        });
        if (got < 0) return std::unexpected(errno_text(err));
        return static_cast<std::size_t>(got);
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

struct StreamFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};
// A decoder with its buffers and its block of packed input, kept from file to
// file: a new one per file would fault in fresh pages each time.
struct Decoder {
    std::unique_ptr<ZSTD_DStream, StreamFree> stream;
    std::string input;
};
using DecoderLease = SharedPool<Decoder>::Lease;

// A decoder ready for a new stream, lent for one file of `packed_bytes`.
// Decoders are shared by the threads rather than kept one per thread: a large
// file's window (up to megabytes) is then carved only for as many decoders as
// decode large files at the same time. Large files take theirs from a pool of
// their own, so that a small file never holds a decoder with a large window
// while a large file makes another.
Result<DecoderLease> lend_decoder(off_t packed_bytes) {
    // Never destroyed: a lease may end on a thread still running at exit.
    static SharedPool<Decoder>& small_files = *new SharedPool<Decoder>;
    static SharedPool<Decoder>& large_files = *new SharedPool<Decoder>;
    DecoderLease decoder = (packed_bytes > kLargePackedBytes ? large_files : small_files).take();
    std::unique_ptr<ZSTD_DStream, StreamFree>& stream = decoder->stream;
    if (stream && ZSTD_isError(ZSTD_DCtx_reset(stream.get(), ZSTD_reset_session_only))) stream.reset();
    if (!stream) {
        Result<ZSTD_DStream*> made = new_zstd_stream();
        if (!made) return std::unexpected(made.error());
        stream.reset(*made);
    }
    return decoder;
}

// A zstd stream over a file through a lent decoder: decompressed bytes
// appended on request.
class ZstdSource {
public:
    ZstdSource(UniqueFd fd, DecoderLease decoder)
        : file_(std::move(fd)), decoder_(std::move(decoder)), stream_(decoder_->stream.get()), in_(decoder_->input) {
        in_.clear();
        in_.reserve(ZSTD_DStreamInSize());
    }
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
    DecoderLease decoder_;
    ZSTD_DStream* stream_;
    std::string& in_;
    std::size_t in_pos_ = 0;
    bool eof_ = false;
    bool frame_open_ = false;
};

class ZstdReader final : public RolloutReader {
public:
    ZstdReader(UniqueFd fd, DecoderLease decoder) : source_(std::move(fd), std::move(decoder)) {}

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

bool is_compressed_rollout(const fs::path& path) { return is_compressed_rollout_text(path.native()); }

bool is_compressed_rollout_text(std::string_view path) { return path.ends_with(kCompressedSuffix); }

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
    return open_rollout_reader(path, is_compressed_rollout(path));
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_reader(const fs::path& path, bool compressed) {
    auto file = open_regular_file(path);
    if (!file) {
        const OpenFailure& f = file.error();
        return std::unexpected(IoError{!f.not_regular && f.err == ENOENT, errno_text(f.err)});
    }
    if (compressed) {
        Result<DecoderLease> decoder = lend_decoder(file->st.st_size);
        if (!decoder) return std::unexpected(IoError{false, decoder.error()});
        return std::make_unique<ZstdReader>(std::move(file->fd), std::move(*decoder));
    }
    return std::make_unique<PlainReader>(std::move(file->fd));
}

namespace {

// The window that a thread's reads of whole rollouts go through, with room for
// simdjson's padding; a window widened past kKeptWindowBytes for a long line
// is not kept for the next file.
std::string& run_window() {
    thread_local std::string window;
    window.clear();
    return window;
}

void release_run_window(std::string& window) {
    if (window.capacity() > kKeptWindowBytes) std::string().swap(window);
}

void reserve_run_window(std::string& window, std::size_t bytes) {
    if (window.capacity() < bytes + simdjson::SIMDJSON_PADDING) window.reserve(bytes + simdjson::SIMDJSON_PADDING);
}

// Hands on the window's whole lines that end at or before `upto` and keeps
// the rest; when none does (a line fills the window), widens the window.
// Whether it handed lines on.
bool pass_whole_lines(std::string& window, std::size_t upto, std::size_t& limit, const RolloutRunFn& run) {
    const std::size_t nl = window.rfind('\n', upto);
    if (nl == std::string::npos) {
        limit *= 2;
        return false;
    }
    run(window, std::string_view(window).substr(0, nl + 1), false);
    window.erase(0, nl + 1);
    return true;
}

// Appends exactly `n` bytes of `fd` from `offset` to `buf`, without filling
// them first; false when a read fails or the file ends before them.
bool pread_exactly(int fd, uint64_t offset, std::size_t n, std::string& buf) {
    const std::size_t old = buf.size();
    bool ok = true;
    buf.resize_and_overwrite(old + n, [&](char* p, std::size_t) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, p + old + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        return old + got;
    });
    return ok;
}

// The compressed form through a window that grows only for a line longer than
// it. Its length is not known before its end, so the window's last bytes are
// held back until the end is known: the last run holds at least the file's
// last kHeldBytes (and the line they start in). With `skip`, the first
// windows are small and grow, and decoding may stop after any run; the
// decoded bytes are counted from the file's start.
bool read_stream_runs(ZstdSource& packed, const RolloutRunFn& run, RunSkip* skip) {
    std::string& window = run_window();
    std::size_t limit = skip ? kHeldBytes + kFirstSkippableStreamBytes : kRunBytes;
    uint64_t passed = 0;
    for (;;) {
        reserve_run_window(window, limit);
        Result<std::size_t> got = window.size() < limit ? packed.decompress_into(window, limit - window.size())
                                                        : Result<std::size_t>(1);
        if (!got) {
            release_run_window(window);
            return false;
        }
        if (*got == 0) break;
        if (window.size() < limit) continue;
        // Whole lines up to the held-back tail go on.
        const std::size_t held = window.size();
        if (!pass_whole_lines(window, window.size() - kHeldBytes, limit, run) || !skip) continue;
        passed += held - window.size();
        limit = std::max(limit, std::min(limit * 2, kRunBytes));
        if (skip->may_skip()) {
            // Where the decoded file ends is not known without decoding it.
            skip->skipped(passed, std::numeric_limits<uint64_t>::max());
            release_run_window(window);
            return true;
        }
    }
    run(window, window, true);
    release_run_window(window);
    return true;
}

}  // namespace

std::optional<PlainRollout> PlainRollout::open(const fs::path& path) { return open(path.c_str()); }

std::optional<PlainRollout> PlainRollout::open(const char* path) { return open_at(AT_FDCWD, path); }

std::optional<PlainRollout> PlainRollout::open_at(int dir, const char* path) {
    auto file = open_regular_file_at(dir, path);
    if (!file) return std::nullopt;
    return PlainRollout(std::move(file->fd), file->st);
}

std::optional<std::vector<uint64_t>> PlainRollout::line_cuts(std::size_t parts) const {
    const uint64_t size = static_cast<uint64_t>(st_.st_size);
    std::vector<uint64_t> cuts{0};
    cuts.reserve(parts + 1);
    std::string probe;
    for (std::size_t k = 1; k < parts; ++k) {
        // The first line start at or after the even cut: after the first line
        // feed from the byte before it on. A line across a whole share leaves
        // no part there.
        const uint64_t even = size / parts * k;
        if (even <= cuts.back()) continue;
        uint64_t start = size;
        for (uint64_t at = even - 1; at < size;) {
            probe.clear();
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kHeldBytes, size - at));
            if (!pread_exactly(fd_.get(), at, n, probe)) return std::nullopt;
            if (const void* nl = std::memchr(probe.data(), '\n', n)) {
                start = at + static_cast<uint64_t>(static_cast<const char*>(nl) - probe.data()) + 1;
                break;
            }
            at += n;
        }
        if (start >= size) break;
        cuts.push_back(start);
    }
    cuts.push_back(size);
    return cuts;
}

namespace {

// How far back from a tail's first byte its line start is looked for at a time.
constexpr uint64_t kLineStartBlock = 16 * 1024;

// The last line start in [from, upto] of the file (from being one).
std::optional<uint64_t> last_line_start(int fd, uint64_t from, uint64_t upto) {
    std::string block;
    for (uint64_t hi = upto; hi > from;) {
        const uint64_t lo = hi - std::min(kLineStartBlock, hi - from);
        block.clear();
        if (!pread_exactly(fd, lo, static_cast<std::size_t>(hi - lo), block)) return std::nullopt;
        if (const void* nl = ::memrchr(block.data(), '\n', block.size()))
            return lo + static_cast<uint64_t>(static_cast<const char*>(nl) - block.data()) + 1;
        hi = lo;
    }
    return from;
}

}  // namespace

bool PlainRollout::read_part(uint64_t begin, uint64_t end, const RolloutRunFn& run, RunSkip* skip) const {
    const bool at_end = end == static_cast<uint64_t>(st_.st_size);
    // The end is known, so only a line cut at the window's end is carried to
    // the next window; a rest of under kHeldBytes after a window is read into
    // it, so that the last run holds at least the part's last kHeldBytes (and
    // the line they start in).
    std::string& window = run_window();
    std::size_t limit = skip ? kFirstSkippableRunBytes : kRunBytes;
    uint64_t pos = begin;
    bool ran = false, skipped = false;
    const bool keeps_tail = !skip || skip->wants_tail();
    reserve_run_window(window, static_cast<std::size_t>(std::min<uint64_t>(end - begin, limit + kHeldBytes)));
    while (pos < end) {
        const uint64_t left = end - pos;
        std::size_t want = window.size() < limit ? limit - window.size() : 0;
        if (left <= want + kHeldBytes) want = static_cast<std::size_t>(left);
        reserve_run_window(window, window.size() + want);
        if (!pread_exactly(fd_.get(), pos, want, window)) {
            release_run_window(window);
            return false;
        }
        pos += want;
        if (pos == end) break;
        ran = pass_whole_lines(window, std::string::npos, limit, run) || ran;
        if (!skip || !ran) continue;
        limit = std::max(limit, std::min(limit * 2, kRunBytes));
        // The window holds the start of the next line on.
        const uint64_t from = pos - window.size();
        const bool tail = at_end && keeps_tail;
        if (tail && end - from <= kHeldBytes + kLeastSkippedBytes) continue;
        if (!skip->may_skip()) continue;
        uint64_t to = end;
        if (tail) {
            // The tail and the bytes before it where its line start is
            // looked for first come in one read, after what the window
            // holds; most tails' line start is there, and then the tail is
            // read.
            const uint64_t upto = end - kHeldBytes, lo = std::max(from, upto - std::min(upto, kLineStartBlock));
            const std::size_t held = window.size(), looked = static_cast<std::size_t>(upto - lo);
            reserve_run_window(window, held + static_cast<std::size_t>(end - lo));
            if (!pread_exactly(fd_.get(), lo, static_cast<std::size_t>(end - lo), window)) {
                release_run_window(window);
                return false;
            }
            const void* nl = looked ? ::memrchr(window.data() + held, '\n', looked) : nullptr;
            if (nl) {
                to = lo + static_cast<uint64_t>(static_cast<const char*>(nl) - (window.data() + held)) + 1;
                skip->skipped(from, to);
                skipped = true;
                window.erase(0, held + static_cast<std::size_t>(to - lo));
                pos = end;
                break;
            }
            window.resize(held);
            std::optional<uint64_t> tail = last_line_start(fd_.get(), from, lo);
            if (!tail) {
                release_run_window(window);
                return false;
            }
            to = *tail;
        }
        if (to == from) {
            // One line runs on into the last kHeldBytes: nothing to leave.
            skip = nullptr;
            continue;
        }
        skip->skipped(from, to);
        skipped = true;
        window.clear();
        pos = to;
        if (pos == end) break;
    }
    // A part left unread to its end has no run left.
    if (!(skipped && window.empty() && (!at_end || !keeps_tail))) run(window, window, at_end);
    release_run_window(window);
    return true;
}

std::optional<struct stat> read_rollout_runs(const fs::path& path, const std::function<bool(const struct stat&)>& opened,
                                             const RolloutRunFn& run, RunSkip* skip, int dir) {
    if (!is_compressed_rollout(path)) {
        std::optional<PlainRollout> plain = PlainRollout::open_at(dir, path.c_str());
        if (!plain || !opened(plain->status())) return std::nullopt;
        if (!plain->read_part(0, static_cast<uint64_t>(plain->status().st_size), run, skip)) return std::nullopt;
        return plain->status();
    }
    auto file = open_regular_file_at(dir, path.c_str());
    if (!file) return std::nullopt;
    const struct stat st = file->st;
    if (!opened(st)) return std::nullopt;
    Result<DecoderLease> decoder = lend_decoder(st.st_size);
    if (!decoder) return std::nullopt;
    ZstdSource packed(std::move(file->fd), std::move(*decoder));
    if (!read_stream_runs(packed, run, skip)) return std::nullopt;
    return st;
}

std::expected<std::unique_ptr<RolloutReader>, IoError> open_codex_rollout(const fs::path& path) {
    std::optional<fs::path> resolved = resolve_rollout_path(path);
    if (!resolved) return std::unexpected(IoError{true, "Codex rollout not found"});
    return open_rollout_reader(*resolved);
}

}  // namespace tallow
