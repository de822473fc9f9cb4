// Reading one Claude Code session file (JSON Lines) into its transcript: every
// record converted on its own, plus what only the whole file tells: parents,
// source lines, final answers, turns, links from a Task result to the
// sub-agent's transcript, and the order after a compaction. The file is
// streamed a line at a time; nothing of it is kept beyond the messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"

namespace tallow {

// The session's messages, or the path check's error text, or
// "Failed to open session: {}". Once the file is open the read succeeds: bad
// lines are skipped, and a read error or invalid UTF-8 ends it early.
Result<std::vector<Msg>> read_claude_session(const std::string& path);
// The same read of the file's start only: the lines that begin before byte
// `bytes`, with every pass run over them as if the file ended there.
Result<std::vector<Msg>> read_claude_session_head(const std::string& path, uint64_t bytes);

// The searchable texts of the session's user messages, each at its place in
// read_claude_session's list (the same errors). Only the message a file
// attachment may still join is kept whole while the file is read; of the
// others, what the order after a compaction needs.
Result<std::vector<SearchTextEntry>> read_claude_search_texts(const std::string& path);
// For a session that holds the prepared query `q`: the same, or only the texts
// up to the first that holds it, when no later message can come before it
// (see SearchTexts).
Result<SearchTexts> read_claude_search_hit_texts(const std::string& path, std::string_view q);

// The reading behind read_claude_search_hit_texts, fed one line at a time by
// whoever reads the file, so that a reading of the file for another purpose
// can take the texts on the way. Lines are handed in as the file holds them
// (without the line feed, a carriage return before it dropped), valid UTF-8 or
// not: the texts end at the first line that is not, as the session reader's
// do, while the times after a hit are looked at on every line.
// What a whole search read tells of the order of a session's messages, so
// that a later read of the unchanged file can end at its first hit even where
// the order after a compaction moves later messages before it: whether the
// messages are sorted by time at all, and each message whose time is earlier
// than one before it (only such a message can come before an earlier one),
// with its place in the file's list, its time and whether it gives a text.
struct ClaudeMessageOrder {
    struct Early {
        uint64_t index = 0;
        std::string time;
        bool text = false;
    };
    bool sorted = false;
    std::vector<Early> early;
};

class ClaudeSearchTextRead {
public:
    // `q` (prepared; empty: the whole file) is not copied. The file's device
    // and inode are those of the file the lines come from.
    ClaudeSearchTextRead(std::string path, std::string_view q, dev_t device, ino_t inode);
    ~ClaudeSearchTextRead();
    ClaudeSearchTextRead(ClaudeSearchTextRead&&) noexcept;
    ClaudeSearchTextRead& operator=(ClaudeSearchTextRead&&) noexcept;

    // The next line, `end` the file offset just after it (its line feed
    // included). False once no more lines are wanted. Past a hit, a line with
    // an earlier time makes it read the rest from `end` of the hit's line on
    // by itself (from a file of the same device and inode).
    bool take(std::string_view line, uint64_t end);
    // Whether the read has a hit and wants only to know whether the lines
    // after it pass time_line_passes; checked() answers for all of them at
    // once instead of handing them to take().
    bool checking() const;
    bool time_line_passes(std::string_view line) const;
    // False once no more lines are wanted; otherwise the reading goes on with
    // the line after the hit, the file to be read whole.
    bool checked(bool passed);
    // The file is known to hold no compaction summary (ClaudeOrderFacts):
    // the texts end at the first that holds the query. Before any line.
    void never_sorted();
    // The order a whole read of the same file learned (learned_order()): the
    // texts end at the first that holds the query, placed where the sorted
    // list has it, unless a later message with a text comes before it. Before
    // any line.
    void know_order(ClaudeMessageOrder order);
    // The lines could not all be handed in (a read failed): finish() gives none.
    void fail();
    // The texts, once the lines wanted (or all there were) have been taken;
    // none when the read failed.
    std::optional<SearchTexts> finish();
    // After finish(), for a read that took every line of the file: the order
    // of its messages. None for any other read, or when too many messages are
    // out of time order to be worth keeping.
    std::optional<ClaudeMessageOrder> learned_order() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// What a reading of a whole session file can tell the search read above about
// the lines after any hit, followed line by line:
// - whether the times run in order as far as that read looks at them after
//   a hit: every line that can give a message has no "timestamp" before the
//   latest one of such lines before it. Then the lines after any hit pass
//   that look (checked(true)) without being read;
// - whether no message of the file can be a compaction summary (no line
//   that can give one holds the marks of one, nor an escaped letter that
//   could hide them). Then the messages keep the file's order, and the texts
//   may end at the first hit (never_sorted()) whatever the times.
class ClaudeOrderFacts {
public:
    void take(std::string_view line);
    bool times_in_order() const { return in_order_; }
    bool compaction_free() const { return compaction_free_; }

private:
    std::string latest_;
    bool in_order_ = true, compaction_free_ = true;
};

// The same after the check of the path that read_claude_search_hit_texts
// makes.
Result<ClaudeSearchTextRead> open_claude_search_text_read(const std::string& path, std::string_view q,
                                                          dev_t device, ino_t inode);

// The last message read so far when it is a user message whose time lies at
// most 1000 ms from `timestamp`.
const Msg* recent_user_message(const Msg* last, const std::optional<std::string>& timestamp);
Msg* recent_user_message(Msg* last, const std::optional<std::string>& timestamp);

// Whether a plain (no meta kind) user message already holds a file block for path.
bool user_message_has_file(const Msg& msg, const std::string& path);
bool has_file_block(const std::vector<Block>& blocks, const std::string& path);

// Whether `candidate` is the Task/Agent call that a sub-agent result with
// `toolId` answers.
bool is_subagent_launch(const Msg& result, std::string_view toolId, const Msg& candidate);

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_agent_id(std::string_view id);

}  // namespace tallow
