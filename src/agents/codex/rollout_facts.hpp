// Listing facts of single Codex rollout files, each behind a per-file cache
// valid while the file's time and size are unchanged: the summary (title of the
// first real prompt, last rename, message count) and the time of the last
// conversational record (read backwards from the end of a plain rollout).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/session_listing.hpp"
#include "util/text.hpp"

namespace tallow {

// Calls `fn(buffer, text)` with each line of the reader (`text`, the line
// without its ending, lies in `buffer`) until the end, a read failure or a line
// that is not UTF-8.
template <class F>
void for_each_text_line(RolloutReader& reader, F&& fn) {
    std::string buffer;
    while (true) {
        auto more = reader.read_line(buffer);
        if (!more || !*more) return;
        std::string_view text = strip_line_ending(buffer);
        if (!is_valid_utf8(text)) return;
        fn(buffer, text);
    }
}

RolloutSummary summarize_rollout(const std::string& path, int64_t modified_ms, uint64_t size);

// Makes the summary as summarize_rollout does, for a caller that wants the
// file's lines too: when the summary is neither cached nor kept, the one read
// that makes it hands `each` every line (without its ending, followed by at
// least simdjson's padding of readable bytes) and whether it is UTF-8. True
// when `each` saw the whole file. `resolved` is the file that holds the
// rollout (resolve_rollout_path of `path`), which the caller has looked for.
// A plain file read whole has its last activity cached and kept too, as
// rollout_last_message_ms would find it.
bool summarize_rollout_reading(const std::string& path, const std::filesystem::path& resolved, int64_t modified_ms,
                               uint64_t size, const std::function<void(std::string_view, bool)>& each);

// Whether the summary can take anything from a line at all; the summary
// parses only lines for which this holds. It holds for every line whose
// payload type can count (or whose strings hold a \u escape).
bool summary_may_use_line(std::string_view line);

// The time of one rollout line when it is a conversational record (a user or
// agent message, a completed user or agent item); the line is decoded strictly
// (a repeated field name, or a field of the wrong type, makes it no record).
std::optional<uint64_t> line_activity_ms(std::string_view line);

// The last conversational time of the file, else the meta's start time, else
// `modified_ms`.
int64_t rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t size,
                                const CodexSessionMeta& meta);

// What one read of a whole rollout, start to end, learns for the listing: its
// summary and, for a plain file whose last run shows it, its last activity;
// stored in their caches once the file has been read to its end. A read that
// left parts of a plain file unread stores the last activity only; the
// summary waits until it is asked for (PartialRolloutFacts).
class RolloutFactsReading {
public:
    RolloutFactsReading();
    RolloutFactsReading(RolloutFactsReading&&) noexcept;
    RolloutFactsReading& operator=(RolloutFactsReading&&) noexcept;
    ~RolloutFactsReading();
    // The runs of whole lines as read_rollout_runs hands them on.
    void run(std::string& buffer, std::string_view lines, bool last);
    // The bytes [from, to), line starts, were left unread after the runs so far.
    void skipped(uint64_t from, uint64_t to);
    bool read_whole() const;
    // Takes in what the reading of the part of the file right after this
    // one's learnt.
    void join(RolloutFactsReading& later);
    // The summary when read_whole(); else the last activity alone.
    void store(const std::string& path, int64_t modified_ms, uint64_t size);

private:
    friend class PartialRolloutFacts;
    struct State;
    std::unique_ptr<State> state_;
    State* last_;  // the state after the last part left unread
};

// The readings of one search's walk that left parts of their files unread,
// kept until the file's summary is asked for: only the bytes not read yet
// are read then. Safe to share between threads.
class PartialRolloutFacts {
public:
    PartialRolloutFacts();
    ~PartialRolloutFacts();
    void keep(const std::string& path, int64_t modified_ms, uint64_t size, RolloutFactsReading reading);
    // The summary of a file (cached, or made from a reading kept for it while
    // its stamp holds, and then cached); none when neither is at hand.
    std::optional<RolloutSummary> summary(const std::string& path, int64_t modified_ms,
                                          uint64_t size) const;

private:
    struct Kept;
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// The facts above as the Codex listing asks for them; a search's listing
// finishes the summaries its walk left partly unread.
class CodexRolloutFacts final : public RolloutFacts {
public:
    explicit CodexRolloutFacts(const PartialRolloutFacts* partial = nullptr) : partial_(partial) {}
    RolloutSummary summarize_rollout(const std::string& path, int64_t modified_ms,
                                     uint64_t size) const override;
    int64_t rollout_last_message_ms(const std::string& path, int64_t modified_ms, uint64_t size,
                                    const CodexSessionMeta& meta) const override;
    int64_t entry_last_message_ms(const RolloutEntry& f) const override;

private:
    const PartialRolloutFacts* partial_;
};

}  // namespace tallow
