// Listing facts of single Codex rollout files, each behind a per-file cache
// valid while the file's time and size are unchanged: the summary (title of the
// first real prompt, last rename, message count) and the time of the last
// conversational record (read backwards from the end of a plain rollout).
#pragma once

#include <cstdint>
#include <filesystem>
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

RolloutSummary summarize_rollout(const std::filesystem::path& path, int64_t modified_ms, uint64_t size);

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
int64_t rollout_last_message_ms(const std::filesystem::path& path, int64_t modified_ms, uint64_t size,
                                const CodexSessionMeta& meta);

// What one read of a whole rollout, start to end, learns for the listing: its
// summary and, for a plain file whose last run shows it, its last activity;
// stored in their caches once the file has been read to its end.
class RolloutFactsReading {
public:
    RolloutFactsReading();
    ~RolloutFactsReading();
    // The runs of whole lines as read_rollout_runs hands them on.
    void run(std::string& buffer, std::string_view lines, bool last);
    // Takes in what the reading of the part of the file right after this
    // one's learnt.
    void join(RolloutFactsReading& later);
    void store(const std::filesystem::path& path, int64_t modified_ms, uint64_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The facts above as the Codex listing asks for them.
class CodexRolloutFacts final : public RolloutFacts {
public:
    RolloutSummary summarize_rollout(const std::filesystem::path& path, int64_t modified_ms,
                                     uint64_t size) const override;
    int64_t rollout_last_message_ms(const std::filesystem::path& path, int64_t modified_ms, uint64_t size,
                                    const CodexSessionMeta& meta) const override;
};

}  // namespace tallow
