// Claude Code session rows and what is answered straight from a session file:
// the summary (title, counts, times) behind a process-wide cache keyed by path,
// size and modification time; one page of a project's sessions; the change
// stamp; the search's quick byte test; the watched title read from the tail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/model/raw_query_scan.hpp"
#include "agents/model/search_text.hpp"
#include "util/bounded_cache.hpp"

namespace tallow {

inline constexpr std::string_view kUntitledSession = "(untitled session)";

// The value of the first `"key"` in the line when a JSON string follows it
// (after optional spaces, tabs and a colon), decoded; none otherwise. No
// parsing of the line: only that first occurrence is looked at.
std::optional<std::string> quick_line_field(std::string_view line, std::string_view key);

// The row of one session file (never fails; an unreadable file still gives a
// row). Reuses the cached row while the file's size and time are unchanged.
SessionSummary summarize_claude_session(const std::string& path);

// One page of a project's sessions, newest first; the summaries of the page are
// built in parallel. Fails only with "Failed to read session directory: {}".
// The key is joined to the projects root unchecked (the command checks it).
Result<SessionList> list_claude_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit);

// Within a search (a ClaudeSearchBatch is current), the listing above gives
// the rows it has no cached summary for with only the file's names, size and
// time; this builds such a row's summary (noting the byte test's finding on
// the way). None for a row that is complete already or outside a search.
// A session the byte test keeps, whose title and id do not hold the query,
// has its prompts' texts read right after the row, on the same thread: the
// search's test of it reads them next anyway.
std::optional<SessionSummary> complete_claude_session_row(const SessionSummary& row);

// Within a search: the texts read for the session when its row was completed,
// taken (once) while the file's size and time are still those of the listing.
// Texts that end at the search's first hit are given only for its query `q`.
std::optional<SearchTexts> take_claude_search_texts(const std::string& path, std::string_view q);

// The session file's modification time in milliseconds; 0 when unreadable.
uint64_t claude_change_stamp(const std::string& path);

// What one search shares between the listing and the byte test: a session
// file read for its row within the search is looked at for the query on the
// way, and the byte test takes that finding instead of reading the file again
// while the file's size and time are still those of the listing.
class ClaudeSearchBatch final : public AgentBatch {
public:
    // With `keep_texts`, a session file that the search reads has its
    // prompts' texts read whole on the way and kept in the data folder by the
    // file's state, and a file whose texts and row are kept for its state is
    // answered from them without being read (see kept_texts in the listing);
    // without, each reading of a hit's texts ends at the hit where it can.
    explicit ClaudeSearchBatch(std::string_view query, bool keep_texts = true)
        : query_(query, true), keep_texts_(keep_texts) {}
    bool keeps_texts() const { return keep_texts_; }
    // Keeps the rows of the files the search read whole in the data folder.
    void finish() const override;
    const RawQuery& query() const { return query_; }
    void note(const std::string& path, uint64_t size, uint64_t modified, bool may_hold) const;
    std::optional<bool> finding(const std::string& path, uint64_t size, uint64_t modified) const;
    // A project folder's session files as the project list saw them, taken
    // (once) by the listing of that project's sessions instead of listing and
    // reading the times of the folder again.
    void keep_session_files(const std::string& folder, std::vector<SessionFileEntry> files) const;
    std::optional<std::vector<SessionFileEntry>> take_session_files(const std::string& folder) const;
    // The session files of a project whose path the project list left to be
    // resolved, in listing order, by the project's key.
    void keep_project_files(const std::string& dirName, std::vector<std::string> files) const;
    std::optional<std::vector<std::string>> project_files(const std::string& dirName) const;
    // Whether the file comes first in its project's files above.
    bool first_project_file(const std::string& path) const;
    // Where the first line that is not UTF-8 begins in a session file read
    // whole for its row (UINT64_MAX: every line is), with the file's state
    // taken before that reading: learning the project's folder from the file
    // needs to know it of the bytes before its last "cwd", and reading the
    // file again for it would be a second read of most of a large home.
    void note_first_non_utf8(const std::string& path, const FileState& state, uint64_t at) const;
    // The same while the file's state is still `state`; none otherwise.
    std::optional<uint64_t> first_non_utf8(const std::string& path, const FileState& state) const;
    // A session's prompts' texts as read with the file at this size and time.
    void keep_texts(const std::string& path, uint64_t size, uint64_t modified, SearchTexts texts) const;
    std::optional<SearchTexts> take_texts(const std::string& path, uint64_t size, uint64_t modified) const;

private:
    struct Finding {
        uint64_t size, modified;
        bool may_hold;
    };
    struct Texts {
        uint64_t size, modified;
        SearchTexts texts;
    };
    RawQuery query_;
    bool keep_texts_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, Finding> findings_;
    mutable std::unordered_map<std::string, std::vector<SessionFileEntry>> listings_;
    mutable std::unordered_map<std::string, std::vector<std::string>> project_files_;
    mutable std::unordered_set<std::string> first_project_files_;
    mutable std::unordered_map<std::string, Texts> texts_;
    mutable std::unordered_map<std::string, std::pair<FileState, uint64_t>> non_utf8_;
};

// Whether the session file could hold `needle` (a query already lower-cased).
// Never false for a file whose user texts contain it after full lower-casing,
// whatever JSON escapes or letter cases the file uses for it.
bool claude_contains_any(const std::string& path, const std::string& needle);

// The last "custom-title" / "agent-name" value of the final 256 KiB.
std::optional<std::string> claude_session_title(const std::string& path);

// The same with where it was found: the title, the offset of the line that
// gave it, and the size and identity of the file read.
struct ClaudeTitleScan {
    std::optional<std::string> title;
    uint64_t lineStart = 0;
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<ClaudeTitleScan> claude_session_title_scan(const std::string& path);
// The title one line gives (raw bytes, without its line feed), if any.
std::optional<std::string> claude_title_of_line(std::string_view raw_line);
// Whether the line starting at `line_start` lies in the tail that the title
// is read from, in a file of `size` bytes.
bool claude_title_line_in_tail(uint64_t line_start, uint64_t size);

// Entries in the summary cache (for tests of its bounds).
size_t session_summary_cache_size();

}  // namespace tallow
