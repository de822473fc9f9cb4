// The searchable texts of a Codex rollout that a search found its query in,
// read only up to the first user message that holds the query: for a common
// word that is often near the start of a long session, whose full read would
// otherwise hold up the search's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/title_index.hpp"
#include "agents/model/search_text.hpp"

namespace tallow {

// Whether some user message of the session holds `needle` (prepared) in a
// text of its own, with the session's user texts read as
// read_codex_session's `user_text_only` read and the enrichment give them;
// for a thread of one file, read only up to the first that does. None when
// the thread is not one file or its file cannot be opened.
std::optional<bool> rollout_user_texts_hold(const CodexHomeSnapshot& snapshot, const std::string& path,
                                            std::string_view needle, const SessionIndex& index);

// Whether some user message of the list holds `needle` in a block's text or
// question and answer, or in its texts joined as a search reads them.
bool user_messages_hold(const std::vector<Msg>& messages, std::string_view needle);

// The texts of the session's messages up to and including the first user
// message whose searchable text holds `q` (prepared), exactly as a full read
// gives them (places and uuids included). None when that cannot be settled
// without the full read: a thread of several files, a trash preview, a read
// failure (of a compressed file, also in bytes after the hit, which are
// decoded for it), no such message, or a line after it that could still change
// the messages before it (a title reminder from `index` due among them, or a
// path block that a later tool output could make an image of).
std::optional<std::vector<SearchTextEntry>> read_rollout_texts_until(const CodexHomeSnapshot& snapshot,
                                                                     const std::string& path, std::string_view q,
                                                                     const SessionIndex& index);

// The same for a thread kept only in the paginated history ("codex://"):
// the texts up to and including the first user message whose searchable text
// holds `q` (prepared), with `held` set; every text, with `held` false, when
// none does. Each item makes its message alone and the passes after the read
// change a user message's text from its own blocks only, so later items can
// change nothing but whether the read fails: they are read only so far. None
// when the full read would fail, or would answer a trash preview instead.
// `by_id`, when given, is first_state_rows of the snapshot's state rows;
// `whole`, when given, the threads whose later items need not be read.
struct ProjectionTexts {
    std::vector<SearchTextEntry> entries;
    bool held = false;
};
// Every text of such a thread, as its full read gives them; none when that
// read would fail or answer a trash preview.
std::optional<std::vector<SearchTextEntry>> read_projection_texts(const CodexHomeSnapshot& snapshot,
                                                                  const PaginatedHistoryReader& history,
                                                                  const std::string& path,
                                                                  const FirstStateRows* by_id = nullptr);
std::optional<ProjectionTexts> read_projection_texts_until(const CodexHomeSnapshot& snapshot,
                                                           const PaginatedHistoryReader& history,
                                                           const std::string& path, std::string_view q,
                                                           const FirstStateRows* by_id = nullptr,
                                                           const WholeThreads* whole = nullptr);

}  // namespace tallow
