#include "agents/codex/hit_texts.hpp"

#include <algorithm>

#include "agents/codex/post_passes.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/trash_preview.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

namespace {

// Whether the user message, as the read's passes leave it, holds `q`. Those
// passes change a user message from its own blocks alone (answers become
// question-reply blocks, prompts are split into mentions), so it is settled
// once the converter has appended it.
bool holds_query(const Msg& m, std::string_view q) {
    if (m.role != "user") return false;
    // Only text blocks give a searchable text (tool results are most of the
    // user-role messages and are not copied).
    if (std::none_of(m.blocks.begin(), m.blocks.end(), [](const Block& b) { return b.kind == "text"; }))
        return false;
    std::vector<Msg> one{m};
    link_question_replies(one);
    enrich_each_message(one);
    auto text = searchable_text(one.front());
    return text && unicode_lower(*text).find(q) != std::string::npos;
}

// Whether some line after the first `count` messages can still change them
// as the full read finishes them.
bool later_lines_can_change(const RolloutConversion& c, std::size_t count, const SessionIndex& index) {
    const auto first = c.messages.begin(), last = first + std::ptrdiff_t(count);
    // A tool output names a path: the latest block of that path turns into an
    // image, which changes how that message's prompt is split and labelled.
    for (auto m = first; m != last; ++m)
        if (m->role == "user" && std::any_of(m->blocks.begin(), m->blocks.end(), [](const Block& b) {
                return b.kind == "file" || b.kind == "image";
            }))
            return true;
    // A rename inside the rollout rules out the title index's reminder for
    // good; otherwise the thread and its start (taken from the first lines
    // that give them) must be known to tell where that reminder goes.
    if (c.inline_title_reminder) return false;
    if (!c.thread_id || !c.session_start_ms) return true;
    const std::optional<int64_t> due = title_reminder_time(c, index);
    if (!due) return false;
    // It goes before the first message stamped after it.
    return std::any_of(first, last, [&](const Msg& m) {
        if (!m.timestamp) return false;
        auto t = parse_timestamp_ms(*m.timestamp);
        return t && *t > *due;
    });
}

}  // namespace

std::optional<std::vector<SearchTextEntry>> read_rollout_texts_until(const CodexHomeSnapshot& snapshot,
                                                                     const std::string& path, std::string_view q,
                                                                     const SessionIndex& index) {
    if (q.empty() || has_codex_locator_prefix(path) || !validate_history_path("codex", path)) return std::nullopt;
    if (auto preview = read_trash_preview(path); !preview || *preview) return std::nullopt;
    auto files = snapshot.thread_rollout_files(path);
    if (!files || files->size() != 1) return std::nullopt;
    const std::filesystem::path& file = files->front();
    auto reader = open_rollout_reader(file);
    if (!reader) return std::nullopt;
    RolloutStream stream(file.string());
    const std::vector<Msg>& messages = stream.conversion().messages;
    std::string line;
    std::size_t count = 0;
    while (count == 0) {
        auto got = (*reader)->read_line(line);
        if (!got || !*got) return std::nullopt;
        const std::size_t before = messages.size();
        stream.take_line(line);
        for (std::size_t i = before; i < messages.size(); ++i)
            if (holds_query(messages[i], q)) {
                count = i + 1;
                break;
            }
    }
    RolloutConversion& c = stream.conversion();
    if (later_lines_can_change(c, count, index)) return std::nullopt;
    std::vector<Msg> first(std::make_move_iterator(c.messages.begin()),
                           std::make_move_iterator(c.messages.begin() + std::ptrdiff_t(count)));
    // The passes of the full read that place or word these messages; the
    // later ones (message ids, child threads) change neither.
    merge_reasoning_messages(first);
    link_question_replies(first);
    enrich_each_message(first);
    return search_text_entries(first);
}

}  // namespace tallow
