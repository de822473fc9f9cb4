// Reading one Codex session by the path the interface sends: every rollout
// file of its thread converted and stitched together (earliest first), a
// reminder for a title given later in Codex's title index, the post-passes and
// message identities; "codex://" sessions come from the paginated history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/title_index.hpp"

namespace tallow {

Result<std::vector<Msg>> read_codex_session(const std::filesystem::path& codex_home, const std::string& path);
// The same from a walk of the home already made (its state rows read once too),
// and with `history`, when given, a reader of the home's paginated history
// shared by many reads, and with `index`, the home's title index read once.
Result<std::vector<Msg>> read_codex_session(const CodexHomeSnapshot& snapshot, const std::string& path,
                                            const PaginatedHistoryReader* history = nullptr,
                                            const SessionIndex* index = nullptr);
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
Result<std::vector<Msg>> read_codex_session_for_display(const std::string& path,
                                                        const CodexHomeSnapshot* snapshot = nullptr,
                                                        const PaginatedHistoryReader* history = nullptr,
                                                        const SessionIndex* index = nullptr);

}  // namespace tallow
