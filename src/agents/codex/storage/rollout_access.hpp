// Codex locators ("codex://<thread id>") and access to rollout files: finding the
// existing form of a rollout (plain ".jsonl" wins over ".jsonl.zst") and reading
// either form line by line through one reader type.
//
// Files are only read, never written; only regular files are opened, so that a
// FIFO in an agent folder cannot hang a scan.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "util/regular_file.hpp"

namespace tallow {

inline constexpr std::string_view kCodexLocatorPrefix = "codex://";

// The raw 8-byte prefix test: whether a session path is a Codex identity.
bool has_codex_locator_prefix(std::string_view text);

// The thread id of "codex://<id>" (1 to 128 of A-Z a-z 0-9 - _), else
// "Invalid Codex history path".
Result<std::string> parse_codex_locator(std::string_view text);

// Whether a path is in compressed form: its text ends with ".jsonl.zst".
bool is_compressed_rollout(const std::filesystem::path& path);
bool is_compressed_rollout_text(std::string_view path);

// The existing regular file that holds the rollout: the plain form when it
// exists (whichever form was named), else the path with ".zst" appended; none
// when neither exists.
std::optional<std::filesystem::path> resolve_rollout_path(const std::filesystem::path& path);

// The path resolved by resolve_rollout_path when its canonical form lies inside
// `canonical_root` (component-wise); none when it cannot be resolved or
// canonicalised, or lies outside.
std::optional<std::filesystem::path> canonical_path_within(const std::filesystem::path& canonical_root,
                                                           const std::filesystem::path& path);

// An input/output failure: the system's text ("No such file or directory (os
// error 2)"), or our own for a rollout that does not exist.
struct IoError {
    bool not_found = false;
    std::string text;
};

// A rollout opened for reading, plain or through a zstd stream decoder.
class RolloutReader {
public:
    virtual ~RolloutReader() = default;
    // Replaces `line` with the next line: the bytes up to and including the line
    // feed, or up to the end of the file. False at the end (line empty). A read
    // or decompression failure gives its text.
    virtual Result<bool> read_line(std::string& line) = 0;
};

// Strips one trailing "\n" and then one "\r" before it.
std::string_view strip_line_ending(std::string_view line);

// Each line of a run of whole lines (the last perhaps without its line feed),
// its ending stripped, in order: the lines a line reader gives for those bytes.
template <class Fn>
void for_each_run_line(std::string_view lines, Fn&& fn) {
    while (!lines.empty()) {
        const std::size_t feed = lines.find('\n');
        const std::string_view line = feed == std::string_view::npos ? lines : lines.substr(0, feed + 1);
        lines.remove_prefix(line.size());
        fn(strip_line_ending(line));
    }
}

// Opens exactly `path`; compressed form (by name) goes through the decoder.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_reader(const std::filesystem::path& path);
// The same with the form chosen by the caller: decompressed when `compressed`.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_rollout_reader(const std::filesystem::path& path,
                                                                           bool compressed);

// What read_rollout_runs and PlainRollout::read_part hand each run of whole
// lines to: the buffer that holds them, the lines, whether it is the last run.
using RolloutRunFn = std::function<void(std::string&, std::string_view, bool)>;

// What a read of a rollout (or a part of a plain one) asks between its runs:
// whether the rest of the part may go unread (all of it, or when the part of
// a plain file ends the file, all but its last kHeldBytes from a line start
// on), and what it left unread.
class RunSkip {
public:
    virtual ~RunSkip() = default;
    virtual bool may_skip() = 0;
    // Whether a plain file left unread keeps its tail to be read (the last
    // run); else the rest goes unread to the end, and no last run comes.
    virtual bool wants_tail() const { return true; }
    // The bytes [from, to) were left unread; from and to are line starts (of
    // a compressed file, decoded bytes).
    virtual void skipped(uint64_t from, uint64_t to) = 0;
};

// Reads exactly `path` (a compressed form, by name, decompressed) from start
// to end once: `opened` sees the file's status as it was opened (false stops
// there), then `run(buffer, lines, last)` each run of whole lines in file
// order (the file's last line perhaps without its line feed). The runs lie in
// `buffer` with room for simdjson's padding after them; each starts at a line
// start, and the last (flagged) holds at least the file's last 64 KiB, or the
// whole file when smaller, from the start of a line on. Gives
// the status; none when the file cannot be opened as a regular file or a read
// or decoding failure stops it before its end. A plain file is read up to the
// size in its status, as PlainRollout reads it. With `skip`, as
// PlainRollout::read_part reads with it; a compressed file whose rest goes
// unread (what is left of it, to a limit that cannot be reached) has no last
// run, and what was not decoded is not known to be readable. A relative
// `path` is taken from the open folder `dir`.
std::optional<struct stat> read_rollout_runs(const std::filesystem::path& path,
                                             const std::function<bool(const struct stat&)>& opened,
                                             const RolloutRunFn& run, RunSkip* skip = nullptr, int dir = AT_FDCWD);

// A plain rollout opened once, its status taken from the open descriptor, to
// be read in consecutive parts side by side (pread, one descriptor). Only the
// first status().st_size bytes are read: the status describes them, and a file
// that turns out shorter counts as not read whole.
class PlainRollout {
public:
    // None when `path` cannot be opened as a regular file.
    static std::optional<PlainRollout> open(const std::filesystem::path& path);
    // The same for a path held as text (a walk's file, say).
    static std::optional<PlainRollout> open(const char* path);
    // The same for `path` relative to the open folder `dir`.
    static std::optional<PlainRollout> open_at(int dir, const char* path);
    const struct stat& status() const { return st_; }
    // The offsets that cut the file into up to `parts` consecutive parts of
    // about even size, each starting at a line start (fewer where a line spans
    // a whole share): 0, the cuts, the size, increasing (just 0 and 0 for an
    // empty file). None when a read fails.
    std::optional<std::vector<uint64_t>> line_cuts(std::size_t parts) const;
    // Reads the bytes [begin, end) (neighbours from line_cuts) and hands them on
    // as read_rollout_runs does, the part's last run flagged when `end` is the
    // file's end. False when a read fails or the file ends before `end`.
    // With `skip`, the first windows are small and grow, so that a reading
    // whose answer comes early can leave the rest unread (never before the
    // first run, which holds the part's first line).
    bool read_part(uint64_t begin, uint64_t end, const RolloutRunFn& run, RunSkip* skip = nullptr) const;

private:
    PlainRollout(UniqueFd fd, const struct stat& st) : fd_(std::move(fd)), st_(st) {}
    UniqueFd fd_;
    struct stat st_;
};

// resolve_rollout_path, then open_rollout_reader; "Codex rollout not found"
// (not_found) when no form exists.
std::expected<std::unique_ptr<RolloutReader>, IoError> open_codex_rollout(const std::filesystem::path& path);

}  // namespace tallow
