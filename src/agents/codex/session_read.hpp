// Reading one Codex session by the path the interface sends: every rollout
// file of its thread converted and stitched together (earliest first), a
// reminder for a title given later in Codex's title index, the post-passes and
// message identities; "codex://" sessions come from the paginated history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/title_index.hpp"
#include "agents/model/identity.hpp"

namespace tallow {

// What a full read of a rollout session leaves for following its last file
// on (usable only when the read could be followed from there).
struct CodexReadSeed {
    bool usable = false;
    std::filesystem::path home;
    std::vector<std::filesystem::path> files;  // the thread's rollout files, in order
    std::unique_ptr<RolloutStream> stream;     // the last file's converter, its messages handed out
    uint64_t last_bytes = 0;                   // of the last file, read up to its end
    RolloutConversion earlier;                 // what the files before the last left (no messages)
    bool pending = false;                      // a held-back user message closed the list
    std::optional<SessionIndexEntry> index_entry;  // the title index's entry for the thread
    std::optional<int64_t> reminder_at;            // when the index's title reminder is due
    bool reminder_last = false;                    // that reminder came after every message
    std::string identity;
    std::unique_ptr<MessageIdAssigner> ids;
    // The reasoning messages kept once per uuid and turn, and whether the one
    // kept says its text is unavailable.
    std::map<std::pair<std::string, std::optional<std::string>>, bool> reasoning;
};

Result<std::vector<Msg>> read_codex_session(const std::filesystem::path& codex_home, const std::string& path,
                                            CodexReadSeed* seed = nullptr);
// The same from a walk of the home already made (its state rows read once too),
// and with `history`, when given, a reader of the home's paginated history
// shared by many reads, and with `index`, the home's title index read once.
// With `user_text_only` (and no seed), rollout lines that give no user text
// are passed over: the user messages' texts are a full read's, the rest of
// the list is not.
Result<std::vector<Msg>> read_codex_session(const CodexHomeSnapshot& snapshot, const std::string& path,
                                            const PaginatedHistoryReader* history = nullptr,
                                            const SessionIndex* index = nullptr, CodexReadSeed* seed = nullptr,
                                            bool user_text_only = false);

// The conversion's thread facts without its messages or held-back message.
RolloutConversion conversion_header(const RolloutConversion& c);
// When the title index's name for the thread is due as a reminder in its
// transcript (Unix milliseconds); none when it is not.
std::optional<int64_t> title_reminder_time(const RolloutConversion& c, const SessionIndex& index);
Result<std::vector<Msg>> read_projection_session(const std::filesystem::path& codex_home, const std::string& thread_id,
                                                 const CodexHomeSnapshot* snapshot = nullptr,
                                                 const PaginatedHistoryReader* history = nullptr);

// Appends the held-back user message, if any, at the end of the messages.
void flush_pending_user_message(RolloutConversion& conversion);

// YYYY-MM-DDTHH:MM:SS.mmmZ of whole seconds since 1970 and milliseconds.
std::string format_rfc3339_millis(int64_t seconds, uint32_t millis);

// The shared user-message enrichment, one message at a time: prompt texts are
// split into mentions unless the message already places an image inline.
void enrich_each_message(std::vector<Msg>& messages);

// CodexAdapter::read_session: the history path check, trash previews, then
// read_codex_session under codex_home (or from `snapshot`, a walk of it already
// made, and `history` and `index`), then the enrichment of each message.
// `seed`, when given, learns what following the session on needs.
Result<std::vector<Msg>> read_codex_session_for_display(const std::string& path,
                                                        const CodexHomeSnapshot* snapshot = nullptr,
                                                        const PaginatedHistoryReader* history = nullptr,
                                                        const SessionIndex* index = nullptr,
                                                        CodexReadSeed* seed = nullptr);

// The start of read_codex_session_for_display: the lines that begin before
// byte `bytes` of the thread's first rollout file, read as if the session
// ended there. A session not read from rollout files (a "codex://" identity,
// a trash preview) is read whole.
Result<std::vector<Msg>> read_codex_session_head(const std::string& path, uint64_t bytes);

}  // namespace tallow
