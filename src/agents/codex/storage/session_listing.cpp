#include "agents/codex/storage/session_listing.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "agents/codex/rollout_facts.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "agents/codex/usage_records.hpp"
#include "util/utc_text.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr std::string_view kUntitled = "(untitled session)";

bool is_listed(bool internal, bool archived, bool include_internal, bool include_archived) {
    return archived ? include_archived : (!internal || include_internal);
}

bool row_is_internal(const CodexThreadRow& row) {
    std::optional<std::string_view> thread_source, model;
    if (row.thread_source) thread_source = *row.thread_source;
    if (row.model) model = *row.model;
    return is_internal_session(row.source, thread_source, model);
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The summary id of a file without a thread id: its name without every
// trailing ".zst", then every trailing ".jsonl".
std::string bare_file_id(const std::string& name) {
    std::string_view s = name;
    while (s.ends_with(".zst")) s.remove_suffix(4);
    while (s.ends_with(".jsonl")) s.remove_suffix(6);
    return std::string(s);
}

// The latest activity of a thread's files: a packed file's is its row's time
// (else the file's), a plain file's its last message's.
int64_t thread_last_activity(const std::vector<const RolloutEntry*>& files, const CodexThreadRow* row,
                             const RolloutFacts& facts) {
    int64_t modified = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const RolloutEntry& f = *files[i];
        int64_t activity;
        if (is_compressed_rollout_text(f.path))
            activity = row && row->updated_ms != 0 ? row->updated_ms : f.modified_ms;
        else
            activity = facts.entry_last_message_ms(f);
        modified = i == 0 ? activity : std::max(modified, activity);
    }
    return modified;
}

// The facts of a listing whose plain files are about to be read whole: their
// last activity is asked for once those reads have cached it, not before.
class ActivityAfterReads final : public RolloutFacts {
public:
    explicit ActivityAfterReads(const RolloutFacts& facts) : facts_(facts) {}
    RolloutSummary summarize_rollout(const std::string& path, int64_t modified_ms, uint64_t size) const override {
        return facts_.summarize_rollout(path, modified_ms, size);
    }
    int64_t rollout_last_message_ms(const std::string&, int64_t modified_ms, uint64_t, const CodexSessionMeta&) const override {
        return modified_ms;
    }

private:
    const RolloutFacts& facts_;
};

// `rows_index`: `rows` by id, as CodexHomeSnapshot::state_threads_by_id gives
// them; `threads`: `rollouts` grouped as CodexHomeSnapshot::threads_in_order
// gives them. Either is worked out here when not given.
Result<std::vector<CodexSessionEntry>> collect_with(const fs::path& codex_home,
                                                    const std::vector<CodexThreadRow>& rows,
                                                    const std::unordered_map<std::string_view, const CodexThreadRow*>* rows_index,
                                                    const std::vector<RolloutEntry>& rollouts,
                                                    const CodexHomeSnapshot::ThreadFiles* threads,
                                                    const std::unordered_set<std::string>& paginated,
                                                    bool include_internal, bool include_archived,
                                                    const RolloutFacts& facts,
                                                    const std::shared_ptr<const void>& held) {
    // Keyed by texts of `rows` and `rollouts`, which outlive this call.
    std::unordered_map<std::string_view, const CodexThreadRow*> own_rows_index;
    if (!rows_index) {
        own_rows_index.reserve(rows.size());
        for (const CodexThreadRow& r : rows) own_rows_index[r.id] = &r;
        rows_index = &own_rows_index;
    }
    const auto& rows_by_id = *rows_index;

    // Groups by thread id (or path, for a file without one), in order of first appearance.
    std::vector<std::string_view> keys;
    std::vector<const std::vector<std::size_t>*> groups;  // per key: its files' places in `rollouts`
    std::deque<std::string> path_keys;                  // the keys of files without a thread id
    std::deque<std::vector<std::size_t>> own_groups;
    const bool by_id = threads && std::none_of(threads->begin(), threads->end(), [](const auto& t) { return t.first.empty(); });
    if (by_id) {
        keys.reserve(threads->size());
        groups.reserve(threads->size());
        for (const auto& [id, files] : *threads) {
            keys.push_back(id);
            groups.push_back(files);
        }
    } else {
        std::unordered_map<std::string_view, std::size_t> slot_of;
        slot_of.reserve(rollouts.size());
        keys.reserve(rollouts.size());
        for (std::size_t i = 0; i < rollouts.size(); ++i) {
            const RolloutEntry& e = rollouts[i];
            std::string_view key = e.meta.id;
            if (key.empty()) key = path_keys.emplace_back(utf8_lossy(e.path));
            auto [it, fresh] = slot_of.try_emplace(key, keys.size());
            if (fresh) {
                keys.push_back(key);
                groups.push_back(&own_groups.emplace_back());
            }
            own_groups[it->second].push_back(i);
        }
    }

    const fs::path archived_root = codex_home / "archived_sessions";
    // What decides whether each thread is listed (the files of one key share
    // its id); then each listed thread's entry is built in its place in the
    // list from it.
    struct Standing {
        const CodexThreadRow* row = nullptr;
        bool internal = false, archived = false, listed = false;
    };
    std::vector<Standing> standing(keys.size());
    // Keyed by id only, a listed thread marks the row its id finds (distinct
    // keys, distinct rows): the database-only rows are then told without a
    // table of the listed keys, which would be built on one thread.
    std::vector<char> listed_row(by_id ? rows.size() : 0, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), 64), [&](const tbb::blocked_range<std::size_t>& run) {
        for (std::size_t k = run.begin(); k != run.end(); ++k) {
            Standing& st = standing[k];
            if (auto it = rows_by_id.find(rollouts[groups[k]->front()].meta.id); it != rows_by_id.end())
                st.row = it->second;
            st.internal = st.row && row_is_internal(*st.row);
            st.archived = (st.row && st.row->archived) ||
                          std::all_of(groups[k]->begin(), groups[k]->end(),
                                      [&](std::size_t i) { return is_text_path_inside(archived_root, rollouts[i].path); });
            st.listed = is_listed(st.internal, st.archived, include_internal, include_archived);
            if (by_id && st.listed && st.row) listed_row[st.row - rows.data()] = 1;
        }
    });
    std::vector<std::size_t> place(keys.size(), 0);
    std::size_t listed_count = 0;
    std::unordered_set<std::string_view> listed;
    if (!by_id) listed.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!standing[k].listed) continue;
        place[k] = listed_count++;
        if (!by_id) listed.insert(keys[k]);
    }
    auto is_listed_id = [&](const std::string& id) {
        if (!by_id) return listed.contains(id);
        auto it = rows_by_id.find(id);
        return it != rows_by_id.end() && listed_row[it->second - rows.data()];
    };
    // Threads only the databases hold, in row order; the rows are looked at
    // side by side (two lookups each), then gathered in order.
    enum : char { kSkip, kListed, kListedInternal };
    std::vector<char> row_state(rows.size(), kSkip);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 256), [&](const tbb::blocked_range<std::size_t>& run) {
        for (std::size_t k = run.begin(); k != run.end(); ++k) {
            const CodexThreadRow& r = rows[k];
            if (is_listed_id(r.id) || !paginated.contains(r.id)) continue;
            bool internal = row_is_internal(r);
            if (is_listed(internal, r.archived, include_internal, include_archived))
                row_state[k] = internal ? kListedInternal : kListed;
        }
    });
    std::vector<std::pair<const CodexThreadRow*, bool>> db_only;  // with whether it is internal
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (row_state[k] != kSkip) db_only.emplace_back(&rows[k], row_state[k] == kListedInternal);

    // Each listed thread's entry, with its last activity (which reads the end
    // of every plain rollout), side by side, in the order of the keys; then
    // those of the database-only threads, built beside them.
    std::vector<CodexSessionEntry> out(listed_count + db_only.size());
    tbb::parallel_for(std::size_t(0), keys.size() + db_only.size(), [&](std::size_t k) {
        if (k >= keys.size()) {
            const auto& [r, internal] = db_only[k - keys.size()];
            CodexSessionEntry& entry = out[listed_count + (k - keys.size())];
            auto own = std::make_shared<CodexSessionEntry::Own>();
            own->path = std::string(kCodexLocatorPrefix) + r->id;
            own->meta.id = r->id;
            own->meta.cwd = r->cwd;
            own->meta.timestamp = format_utc_millis(r->created_ms);
            entry.own = std::move(own);
            entry.thread_row = r;
            entry.held = held;
            entry.modified_ms = r->updated_ms;
            entry.internal = internal;
            entry.archived = r->archived;
            entry.paginated = true;
            return;
        }
        const Standing& st = standing[k];
        if (!st.listed) return;
        CodexSessionEntry& entry = out[place[k]];
        std::vector<const RolloutEntry*>& files = entry.rollout_files;
        files.reserve(groups[k]->size());
        for (std::size_t i : *groups[k]) files.push_back(&rollouts[i]);
        sort_rollout_entries(files);
        const RolloutEntry& primary = *files.front();
        const CodexThreadRow* row = st.row;

        entry.internal = st.internal;
        entry.archived = st.archived;
        entry.paginated = paginated.contains(primary.meta.id);
        uint64_t size = 0;
        for (const RolloutEntry* f : files) size += f->size;
        entry.modified_ms = thread_last_activity(files, row, facts);
        entry.size = size;
        entry.thread_row = row;
        entry.held = held;
    });
    return out;
}

SessionSummary common_fields(const CodexSessionEntry& entry) {
    SessionSummary s;
    s.fileName = utf8_lossy(path_text_file_name(entry.path()));
    s.path = utf8_lossy(entry.path());
    s.cwd = entry.meta().cwd;
    s.created = entry.meta().timestamp;
    s.modified = non_negative(entry.modified_ms);
    s.codexInternal = entry.internal;
    s.codexArchived = entry.archived;
    return s;
}

bool uses_paginated_summary(const CodexSessionEntry& entry) {
    const std::string& text = entry.path();
    return entry.rollout_files.size() <= 1 && entry.paginated && entry.thread_row &&
           (std::string_view(text).ends_with(".jsonl.zst") || has_codex_locator_prefix(text));
}

}  // namespace

Result<std::vector<CodexSessionEntry>> collect_codex_sessions(const fs::path& codex_home, bool include_internal,
                                                              bool include_archived, const RolloutFacts& facts) {
    // The state rows and the paginated history's ids are read beside the
    // walk of the rollout trees: none of the three needs another. The rows
    // and rollouts stay with the entries, which point into them.
    struct Held {
        Result<std::vector<CodexThreadRow>> rows;
        std::vector<RolloutEntry> rollouts;
    };
    auto held = std::make_shared<Held>();
    Result<std::unordered_set<std::string>> paginated;
    tbb::task_group beside;
    beside.run([&] { held->rows = read_state_threads(codex_home); });
    beside.run([&] { paginated = read_paginated_thread_ids(codex_home); });
    try {
        held->rollouts = scan_rollout_files(codex_home);
    } catch (...) {
        beside.wait();
        throw;
    }
    beside.wait();
    if (!held->rows) return std::unexpected(held->rows.error());
    if (!paginated) return std::unexpected(paginated.error());
    return collect_with(codex_home, *held->rows, nullptr, held->rollouts, nullptr, *paginated, include_internal,
                        include_archived, facts, held);
}

Result<std::vector<CodexSessionEntry>> collect_codex_sessions(const CodexHomeSnapshot& snapshot, bool include_internal,
                                                              bool include_archived, const RolloutFacts& facts) {
    const auto& rows = snapshot.state_threads();
    if (!rows) return std::unexpected(rows.error());
    const auto& paginated = snapshot.paginated_thread_ids();
    if (!paginated) return std::unexpected(paginated.error());
    return collect_with(snapshot.home(), *rows, &snapshot.state_threads_by_id(), snapshot.rollouts(),
                        &snapshot.threads_in_order(), *paginated, include_internal, include_archived, facts,
                        nullptr);
}

bool codex_row_from_files(const CodexSessionEntry& entry) { return !uses_paginated_summary(entry); }

SessionSummary codex_bare_row(const CodexSessionEntry& entry) {
    SessionSummary s;
    s.path = utf8_lossy(entry.path());
    s.modified = non_negative(entry.modified_ms);
    s.size = entry.size;
    return s;
}

Result<SessionSummary> codex_session_summary(const CodexSessionEntry& entry, const SessionIndex& index,
                                             sqlite3* history_db, const RolloutFacts& facts,
                                             const PaginatedCountTable* count_table) {
    SessionSummary s = common_fields(entry);
    if (uses_paginated_summary(entry)) {
        if (!history_db && !count_table) return std::unexpected(std::string("Codex history database missing"));
        const CodexThreadRow& row = *entry.thread_row;
        Result<PaginatedCounts> counts;
        if (count_table) {
            auto it = count_table->find(row.id);
            counts = it != count_table->end() ? it->second : PaginatedCounts{};
        } else {
            counts = paginated_summary_counts(history_db, row.id);
        }
        if (!counts) return std::unexpected(counts.error());
        s.id = row.id;
        if (auto it = index.find(row.id); it != index.end()) s.title = it->second.thread_name;
        else if (!trim_white_space(row.title).empty()) s.title = row.title;
        else s.title = kUntitled;
        s.size = entry.size != 0 ? entry.size : counts->byte_count;
        s.messageCount = counts->message_count;
        return s;
    }

    // The walk stamped the entry's first file, which is its path.
    std::optional<FileStamp> stamp = entry.rollout_files.empty()
                                         ? file_stamp(fs::path(entry.path()))
                                         : FileStamp{entry.rollout_files.front()->modified_ms, entry.rollout_files.front()->size};
    RolloutSummary first = facts.summarize_rollout(entry.path(), stamp ? stamp->modified_ms : 0, stamp ? stamp->size : 0);
    s.id = entry.meta().id.empty() ? bare_file_id(std::string(path_text_file_name(entry.path()))) : entry.meta().id;
    auto named = index.find(s.id);
    if (named != index.end()) s.title = named->second.thread_name;
    else if (first.recorded_name) s.title = *first.recorded_name;
    else if (!first.prompt_title.empty()) s.title = first.prompt_title;
    else s.title = kUntitled;

    if (entry.rollout_files.size() >= 2) {
        s.size = entry.size;
        std::optional<std::string> last_name, first_prompt;
        uint64_t count = 0;
        for (const RolloutEntry* f : entry.rollout_files) {
            RolloutSummary part = facts.summarize_rollout(f->path, f->modified_ms, f->size);
            count += part.message_count;
            if (part.recorded_name) last_name = part.recorded_name;
            if (!first_prompt && !part.prompt_title.empty()) first_prompt = part.prompt_title;
        }
        s.messageCount = count;
        if (named == index.end()) {
            if (last_name) s.title = *last_name;
            else if (first_prompt) s.title = *first_prompt;
        }
    } else {
        s.size = stamp ? stamp->size : 0;
        s.messageCount = first.message_count;
    }
    return s;
}

Result<std::vector<SessionSummary>> codex_session_summaries(const std::vector<const CodexSessionEntry*>& entries,
                                                            const SessionIndex& index, const RolloutFacts& facts,
                                                            const std::function<Result<PaginatedCountSource>()>& counts) {
    std::vector<SessionSummary> out(entries.size());
    // Rows read from rollout files are built side by side and cannot fail;
    // then the rows counted in the history database, in order (its one
    // connection must stay on one thread), the first failure ending the list.
    std::vector<std::size_t> from_files, from_history;
    for (std::size_t i = 0; i < entries.size(); ++i)
        (uses_paginated_summary(*entries[i]) ? from_history : from_files).push_back(i);
    // Each row costs little: taken in runs, so that the pool's threads (often
    // busy listing other projects too) spend their time on rows, not on tasks.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from_files.size(), 32),
                      [&](const tbb::blocked_range<std::size_t>& run) {
                          for (std::size_t k = run.begin(); k != run.end(); ++k) {
                              std::size_t i = from_files[k];
                              out[i] = *codex_session_summary(*entries[i], index, nullptr, facts);
                          }
                      });
    auto source = counts();
    if (!source) return std::unexpected(source.error());
    for (std::size_t i : from_history) {
        auto summary = codex_session_summary(*entries[i], index, source->db, facts, source->table);
        if (!summary) return std::unexpected(summary.error());
        out[i] = std::move(*summary);
    }
    return out;
}

std::vector<std::string> thread_ancestors(const std::string& id,
                                          const std::unordered_map<std::string, std::string>& lineage) {
    std::unordered_set<std::string> met{id};
    std::vector<std::string> out;
    std::string current = id;
    for (;;) {
        auto it = lineage.find(current);
        if (it == lineage.end()) return out;
        if (met.contains(it->second)) return {};
        out.push_back(it->second);
        met.insert(it->second);
        current = it->second;
    }
}

Result<std::vector<CodexStatsSession>> codex_sessions_for_stats(const fs::path& codex_home,
                                                                const std::function<bool()>& keep_going,
                                                                const RolloutFacts& facts, bool read_usage) {
    // The title index and the paginated history's counts of every thread (one
    // pass in place of a query per thread, remembered between runs) are read
    // beside the listing.
    SessionIndex index;
    std::shared_ptr<const PaginatedCountTable> history_counts;
    tbb::task_group beside;
    beside.run([&] { index = read_session_index(codex_home); });
    beside.run([&] {
        try {
            history_counts = remembered_history_counts(codex_home);
        } catch (...) {
            // the rows are then counted one by one
        }
    });
    Result<std::optional<CodexDb>> history;
    Result<std::vector<CodexSessionEntry>> entries;
    try {
        history = open_thread_history_db(codex_home);
        // With the usage read, a thread's last activity is worked out after
        // the reads below: a plain file read whole gives it on the way, and
        // its end is not read first for it.
        const ActivityAfterReads after_reads(facts);
        if (history) entries = collect_codex_sessions(codex_home, true, true, read_usage ? after_reads : facts);
    } catch (...) {
        beside.wait();
        throw;
    }
    beside.wait();
    if (!history) return std::unexpected(history.error());
    sqlite3* conn = *history ? history->value().get() : nullptr;
    if (!entries) return std::unexpected(entries.error());

    std::unordered_map<std::string, std::string> lineage;
    for (const CodexSessionEntry& e : *entries)
        if (e.meta().spawn_parent_id) lineage[e.meta().id] = *e.meta().spawn_parent_id;
    std::vector<std::vector<std::string>> ancestors(entries->size());
    for (size_t i = 0; i < entries->size(); ++i) ancestors[i] = thread_ancestors((*entries)[i].meta().id, lineage);

    // A thread of one rollout file whose row is not known yet has its file
    // read whole for the row; that read gives the thread's usage too, which
    // the run would otherwise read the file again for.
    std::vector<std::shared_ptr<CollectedUsage>> usage(entries->size());
    if (read_usage)
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries->size(), 8),
                      [&](const tbb::blocked_range<std::size_t>& run) {
                          for (std::size_t i = run.begin(); i != run.end(); ++i) {
                              const CodexSessionEntry& e = (*entries)[i];
                              if (!keep_going()) return;
                              if (uses_paginated_summary(e) || e.rollout_files.size() != 1 ||
                                  e.rollout_files.front()->path != e.path())
                                  continue;
                              std::optional<fs::path> resolved = resolve_rollout_path(fs::path(e.path()));
                              if (!resolved) continue;
                              const std::string thread =
                                  !ancestors[i].empty()      ? ancestors[i].back()
                                  : e.meta().id.empty() ? bare_file_id(std::string(path_text_file_name(e.path())))
                                                        : e.meta().id;
                              RolloutUsageReading reading(resolved->string(), thread);
                              const RolloutEntry& f = *e.rollout_files.front();
                              if (summarize_rollout_reading(e.path(), *resolved, f.modified_ms, f.size,
                                                            [&](std::string_view text, bool utf8) {
                                                                reading.line(text, utf8);
                                                            }))
                                  usage[i] = std::make_shared<CollectedUsage>(reading.finish());
                          }
                      });

    if (read_usage)
        tbb::parallel_for(std::size_t(0), entries->size(), [&](std::size_t i) {
            CodexSessionEntry& e = (*entries)[i];
            if (!e.rollout_files.empty()) e.modified_ms = thread_last_activity(e.rollout_files, e.thread_row, facts);
        });

    // The rows side by side, as the listing builds them: a run's first
    // progress waits for all of them.
    std::vector<const CodexSessionEntry*> listed;
    listed.reserve(entries->size());
    for (const CodexSessionEntry& e : *entries) listed.push_back(&e);
    auto counts = [&]() -> Result<PaginatedCountSource> {
        if (history_counts) return PaginatedCountSource{nullptr, history_counts.get()};
        return PaginatedCountSource{conn, nullptr};
    };
    auto summaries = codex_session_summaries(listed, index, facts, counts);
    if (!summaries) return std::unexpected(summaries.error());

    // Put in order as indices, each session then made once in its place: the
    // sessions are large records, and moving them through a sort and a
    // growing list kept the other threads waiting for the run's first
    // progress.
    std::size_t taken = 0;
    while (taken < entries->size() && keep_going()) ++taken;
    std::vector<std::size_t> order(taken);
    for (std::size_t i = 0; i < taken; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SessionSummary& x = (*summaries)[a];
        const SessionSummary& y = (*summaries)[b];
        if (ancestors[a].size() != ancestors[b].size()) return ancestors[a].size() < ancestors[b].size();
        if (x.modified != y.modified) return x.modified > y.modified;
        return x.id < y.id;
    });
    std::vector<CodexStatsSession> out;
    out.reserve(taken);
    for (std::size_t i : order) {
        const CodexSessionEntry& e = (*entries)[i];
        CodexStatsSession& s = out.emplace_back();
        s.summary = std::move((*summaries)[i]);
        s.project = e.meta().cwd;
        s.rollout_paths.reserve(e.rollout_files.size());
        for (const RolloutEntry* f : e.rollout_files) s.rollout_paths.emplace_back(f->path);
        s.ancestors = std::move(ancestors[i]);
        s.usage = std::move(usage[i]);
    }
    return out;
}

}  // namespace tallow
