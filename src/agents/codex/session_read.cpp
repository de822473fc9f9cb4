/*
 * Turns a session path into one finished message list. Rollout files are converted one by one and
 * merged into a single conversion; then the title reminder goes in, the held-back user message is
 * flushed, reasoning is merged, question replies are linked, ids are assigned and child threads
 * attached. Locator paths, and paths without rollout files whose thread has a state row, take
 * their messages from the paginated history instead. The display entry points put the path check
 * and trash previews in front and per-message enrichment behind. An optional seed collects, at
 * fixed points between these steps, what is needed to go on reading the last file later.
 */
#include "agents/codex/session_read.hpp"

#include <limits>

#include "agents/codex/child_threads.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/post_passes.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/codex/storage/title_index.hpp"
#include "agents/codex/storage/trash_preview.hpp"
#include "util/utc_text.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/image_placeholders.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/parallel_ranges.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

// Takes the blocks out with std::exchange and resets the held-back message, so a second call in a
// row adds nothing. With no held-back message, pending_blocks is left as it is.
void flush_pending_user_message(RolloutConversion& conversion) {
    if (!conversion.pending_user) return;
    Msg m;
    m.role = "user";
    m.blocks = std::exchange(conversion.pending_blocks, {});
    m.uuid = std::move(conversion.pending_user->uuid);
    m.sourceLocator = std::move(conversion.pending_user->sourceLocator);
    conversion.messages.push_back(std::move(m));
    conversion.pending_user.reset();
}

// Whole seconds inside `millis` are dropped, not carried: 1500 counts as 500. The result is empty
// when the sum overflows or the time can't be formatted, so callers must expect an empty string.
std::string format_rfc3339_millis(int64_t seconds, uint32_t millis) {
    int64_t ms = 0;
    // A time whose milliseconds do not fit is far outside the calendar's range.
    if (__builtin_mul_overflow(seconds, int64_t(1000), &ms) || __builtin_add_overflow(ms, int64_t(millis % 1000), &ms))
        return {};
    return format_utc_millis(ms).value_or(std::string());
}

void enrich_each_message(std::vector<Msg>& messages) {
    // The few messages that keep their prompt unsplit (an image placeholder
    // written inline) are enriched without splitting their mentions; each
    // message on its own, a long list's ranges side by side.
    for_ranges(messages.size(), [&](std::size_t begin, std::size_t end) {
        // Ranges may run at the same time, so the loop carries nothing from one message to the
        // next; state added here and shared between messages would need its own guarding.
        for (std::size_t i = begin; i < end; ++i) {
            Msg& m = messages[i];
            bool inline_image = false;
            // One inline image is enough to turn mention splitting off for the whole message, its
            // other blocks included.
            if (m.role == "user")
                for (const auto& b : m.blocks) inline_image |= b.kind == "image" && b.inlinePlaceholder().has_value();
            enrich_user_message(m, !inline_image, false);
        }
    });
}

namespace {

// Merges the conversion of a later rollout file of the same thread.
void merge_conversion(RolloutConversion& into, RolloutConversion&& later) {
    // For the start time, title and thread id the earliest file that has one wins, which is why
    // the files must be merged in order.
    if (!into.session_start_ms) into.session_start_ms = later.session_start_ms;
    into.messages.reserve(into.messages.size() + later.messages.size());
    for (auto& m : later.messages) into.messages.push_back(std::move(m));
    if (into.prompt_title.empty()) into.prompt_title = std::move(later.prompt_title);
    // The held-back message is replaced, not joined, so the caller has to flush the one in `into`
    // first or it would be lost.
    into.pending_blocks = std::move(later.pending_blocks);
    if (!into.thread_id) into.thread_id = std::move(later.thread_id);
    into.pending_user = std::move(later.pending_user);
    into.inline_title_reminder = into.inline_title_reminder || later.inline_title_reminder;
}

// On overflow the sign of `b` tells the direction: subtracting a negative number can only run past
// the maximum, subtracting a positive one only past the minimum.
int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

std::optional<int64_t> title_reminder_time(const RolloutConversion& c, const SessionIndex& index) {
    if (c.inline_title_reminder || !c.thread_id) return std::nullopt;
    auto it = index.find(*c.thread_id);
    if (it == index.end()) return std::nullopt;
    std::string_view name = trim_white_space(it->second.thread_name);
    // Both sides are compared trimmed, so a name that differs from the first prompt's title by
    // outer white space alone gives no reminder.
    if (name.empty() || name == trim_white_space(c.prompt_title)) return std::nullopt;
    if (!it->second.updated_at || !c.session_start_ms) return std::nullopt;
    int64_t updated = *it->second.updated_at;
    // The name must come more than a full minute after the start: with a start of 1000000, an
    // update at 1060000 gives none and one at 1060001 is due. Saturation keeps extreme times from
    // wrapping round to the wrong side of this limit.
    if (saturating_sub(updated, *c.session_start_ms) < 60001) return std::nullopt;
    return updated;
}

namespace {

// Inserts the reminder of a title given later in the index; true when it went
// after every message.
bool insert_title_reminder(RolloutConversion& c, const SessionIndex& index) {
    std::optional<int64_t> due = title_reminder_time(c, index);
    if (!due) return false;
    // Needs no check against end(): a due time is returned only when the thread id is set and the
    // index has its entry.
    auto it = index.find(*c.thread_id);
    int64_t updated = *due;
    int64_t secs = updated / 1000;
    int64_t ms = updated % 1000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder that the
    // unsigned millisecond argument can't hold. For -1 this turns 0 s and -1 ms into -1 s and 999
    // ms.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    Msg reminder = rename_reminder_message(format_rfc3339_millis(secs, uint32_t(ms)), it->second.thread_name);
    auto pos = c.messages.end();
    for (auto m = c.messages.begin(); m != c.messages.end(); ++m) {
        // Messages without a readable time can't mark the place; the search passes over them.
        if (!m->timestamp) continue;
        auto t = parse_timestamp_ms(*m->timestamp);
        // Strictly later, so a message of the same millisecond stays ahead of the reminder. The
        // first match in list order decides, even if the times are not sorted.
        if (t && *t > updated) {
            pos = m;
            break;
        }
    }
    // Has to be settled before the insert, which invalidates both iterators.
    const bool last = pos == c.messages.end();
    c.messages.insert(pos, std::move(reminder));
    return last;
}

bool names_child_threads(const std::vector<Msg>& messages) {
    auto names = [](const Msg& m) {
        for (const Block& b : m.blocks)
            if (!b.childThreadIds().empty()) return true;
        return false;
    };
    return !positions_where(messages, names).empty();
}

// Cutting ".zst" gives a compressed rollout the same identity as its plain file: "a.jsonl.zst" and
// "a.jsonl" both yield "a.jsonl". Message ids built on it therefore don't depend on the
// compression.
std::string identity_path(const RolloutConversion& c, const std::string& path) {
    if (c.thread_id) return *c.thread_id;
    if (path.size() >= 4 && path.ends_with(".zst")) return path.substr(0, path.size() - 4);
    return path;
}

}  // namespace

Result<std::vector<Msg>> read_projection_session(const std::filesystem::path& codex_home, const std::string& thread_id,
                                                 const CodexHomeSnapshot* snapshot,
                                                 const PaginatedHistoryReader* history) {
    // Borrowed from the snapshot, which must outlive the read; null without a snapshot.
    const Result<std::vector<CodexThreadRow>>* rows = snapshot ? &snapshot->state_threads() : nullptr;
    auto messages = history ? history->read(thread_id, rows) : read_paginated_history(codex_home, thread_id, rows);
    if (!messages) return std::unexpected(messages.error());
    assign_message_ids("codex", thread_id, *messages);
    link_question_replies(*messages);
    attach_child_threads(codex_home, thread_id, *messages, snapshot);
    return std::move(*messages);
}

Result<std::vector<Msg>> read_codex_session(const std::filesystem::path& codex_home, const std::string& path,
                                            CodexReadSeed* seed) {
    // A locator session leaves the seed untouched, so its `usable` stays false.
    if (has_codex_locator_prefix(path)) {
        auto id = parse_codex_locator(path);
        if (!id) return std::unexpected(id.error());
        return read_projection_session(codex_home, *id);
    }
    // One walk of the home serves the thread's files and its children.
    return read_codex_session(CodexHomeSnapshot(codex_home), path, nullptr, nullptr, seed);
}

Result<std::vector<Msg>> read_codex_session(const CodexHomeSnapshot& snapshot, const std::string& path,
                                            const PaginatedHistoryReader* history, const SessionIndex* index,
                                            CodexReadSeed* seed, bool user_text_only) {
    const std::filesystem::path& codex_home = snapshot.home();
    if (has_codex_locator_prefix(path)) {
        auto id = parse_codex_locator(path);
        if (!id) return std::unexpected(id.error());
        return read_projection_session(codex_home, *id, &snapshot, history);
    }
    auto files = snapshot.thread_rollout_files(path);
    if (!files) return std::unexpected(files.error());
    // A thread may have a state row but no rollout file; its id then leads to the paginated
    // history. Not found is reported only when the row is missing too.
    if (files->empty()) {
        auto row = find_state_thread(codex_home, path);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected<std::string>("Codex rollout not found");
        return read_projection_session(codex_home, (*row)->id, &snapshot, history);
    }
    SessionIndex read_index;
    if (!index) read_index = read_session_index(codex_home);
    std::optional<RolloutConversion> merged;
    // A follower goes on with the last file, when it is plain JSON Lines.
    const bool follow = seed && !files->back().string().ends_with(".zst");
    bool openTail = false;
    for (const auto& file : *files) {
        Result<RolloutConversion> conv;
        // Compares addresses, so the loop variable must stay a reference; with a copy the last
        // file would never be recognised.
        if (follow && &file == &files->back()) {
            // Taken before the last file is merged, so that it holds the facts of the earlier
            // files alone. With a single file it keeps its defaults.
            if (merged) seed->earlier = conversion_header(*merged);
            seed->stream = std::make_unique<RolloutStream>(file.string());
            conv = convert_rollout_into(file.string(), *seed->stream, seed->last_bytes, openTail);
        } else {
            conv = convert_rollout(file.string(), user_text_only);
        }
        if (!conv) return std::unexpected(conv.error());
        if (!merged) {
            merged = std::move(*conv);
        } else {
            // Puts the earlier file's held-back message ahead of the later file's messages, and
            // must precede the merge, which overwrites it.
            flush_pending_user_message(*merged);
            merge_conversion(*merged, std::move(*conv));
        }
    }
    // Holds a value here: the file list is not empty, and a failed conversion has already
    // returned.
    RolloutConversion& c = *merged;
    const SessionIndex& idx = index ? *index : read_index;
    if (follow) {
        // Must be noted before the flush below clears it.
        seed->pending = c.pending_user.has_value();
        seed->reminder_at = title_reminder_time(c, idx);
        if (c.thread_id)
            if (auto it = idx.find(*c.thread_id); it != idx.end()) seed->index_entry = it->second;
    }
    // Runs before the flush, so a held-back message is not compared with the reminder's time and
    // ends up after it.
    const bool reminderLast = insert_title_reminder(c, idx);
    flush_pending_user_message(c);
    merge_reasoning_messages(c.messages);
    link_question_replies(c.messages);
    if (follow) {
        seed->identity = identity_path(c, path);
        seed->ids = std::make_unique<MessageIdAssigner>("codex", seed->identity);
        seed->ids->assign_all(c.messages);
        seed->reminder_last = reminderLast;
        seed->files = *files;
        // Child threads rule out following the session, as does an open tail reported by the last
        // file's conversion.
        seed->usable = !openTail && !names_child_threads(c.messages);
    } else {
        assign_message_ids("codex", identity_path(c, path), c.messages);
    }
    if (c.thread_id) attach_child_threads(codex_home, *c.thread_id, c.messages, &snapshot);
    if (follow && seed->usable) {
        for (std::size_t p : positions_where(c.messages, is_merged_reasoning)) {
            const Msg& m = c.messages[p];
            // With the same uuid and turn the first message is the one kept; an unset flag counts
            // as available.
            seed->reasoning.try_emplace({std::string(*m.uuid), m.turnId}, m.blocks[0].thinkingUnavailable == std::optional<bool>(true));
        }
    }
    return std::move(c.messages);
}

Result<std::vector<Msg>> read_codex_session_head(const std::string& path, uint64_t bytes) {
    if (has_codex_locator_prefix(path)) return read_codex_session_for_display(path);
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    auto preview = read_trash_preview(path);
    if (!preview) return std::unexpected(preview.error());
    if (*preview) return read_codex_session_for_display(path);
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    auto files = thread_rollout_files(*home, path);
    if (!files) return std::unexpected(files.error());
    if (files->empty()) return read_codex_session_for_display(path);
    auto conv = convert_rollout(files->front().string(), false, bytes);
    if (!conv) return std::unexpected(conv.error());
    RolloutConversion& c = *conv;
    // Placed among the head's messages alone, so a title given after all of them closes the head,
    // even where a full read would put it further on.
    insert_title_reminder(c, read_session_index(*home));
    flush_pending_user_message(c);
    merge_reasoning_messages(c.messages);
    link_question_replies(c.messages);
    assign_message_ids("codex", identity_path(c, path), c.messages);
    // The home is walked only when a message names a child thread.
    if (c.thread_id) attach_child_threads(*home, *c.thread_id, c.messages);
    enrich_each_message(c.messages);
    return std::move(c.messages);
}

// Copies instead of moving, because read_codex_session goes on merging into the same conversion
// afterwards.
RolloutConversion conversion_header(const RolloutConversion& c) {
    RolloutConversion h;
    h.session_start_ms = c.session_start_ms;
    h.prompt_title = c.prompt_title;
    h.thread_id = c.thread_id;
    h.inline_title_reminder = c.inline_title_reminder;
    return h;
}

Result<std::vector<Msg>> read_codex_session_for_display(const std::string& path, const CodexHomeSnapshot* snapshot,
                                                        const PaginatedHistoryReader* history,
                                                        const SessionIndex* index, CodexReadSeed* seed) {
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    auto preview = read_trash_preview(path);
    if (!preview) return std::unexpected(preview.error());
    if (*preview) {
        std::vector<Msg> messages = std::move((*preview)->messages);
        // A preview returns here with its own finishing step, past enrich_each_message and without
        // filling the seed.
        finish_preview_messages(path, messages);
        return messages;
    }
    Result<std::vector<Msg>> messages;
    if (snapshot) {
        if (seed) seed->home = snapshot->home();
        messages = read_codex_session(*snapshot, path, history, index, seed);
    } else {
        auto home = codex_home();
        if (!home) return std::unexpected(home.error());
        if (seed) seed->home = *home;
        messages = read_codex_session(*home, path, seed);
    }
    if (!messages) return std::unexpected(messages.error());
    enrich_each_message(*messages);
    return std::move(*messages);
}

}  // namespace tallow
