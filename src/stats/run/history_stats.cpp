#include "stats/run/history_stats.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "agents/claude/claude_usage.hpp"
#include "agents/codex/rollout_facts.hpp"
#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/session_listing.hpp"
#include "agents/codex/usage_records.hpp"
#include "agents/usage/shell_programs.hpp"
#include "stats/ranges.hpp"
#include "util/background_release.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"

namespace tallow {

namespace {

constexpr uint64_t kProgressEvery = 16;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string call_key_text(const ExecutedToolCall& call) {
    McpCallKey k = mcp_call_key(call);
    std::string out = std::move(k.cellCallId);
    out += '\0';
    out += k.server;
    out += '\0';
    out += k.tool;
    return out;
}

HistoryStats new_run(std::optional<int64_t> start, std::optional<int64_t> end) {
    HistoryStats s;
    s.acc.start = start;
    s.acc.end = end;
    s.pricing = take_pricing_snapshot();
    return s;
}

// What can be done for one session apart from the others: its trace calls
// merged in, its calls priced and its turns' keys worked out. Safe on any
// thread: the trace and the snapshot are only read. Without `read_zone` the
// caller has read the zone for the run (see turn_keys).
void prepare_session_usage(const HistoryStats& s, const StatsSessionEntry& entry,
                           std::expected<SessionUsage, std::string>& usage, bool read_zone = true) {
    if (!usage) return;
    merge_mcp_calls(s.traceMcpCalls, entry.summary.id, *usage);
    for (UsageTurn& turn : usage->turns)
        for (UsageRecord& r : turn.records) price_usage_record(s.pricing, r);
    usage->turnKeys = turn_keys(usage->turns, static_cast<int64_t>(entry.summary.modified), read_zone);
    usage->idHashes = record_id_hashes(usage->turns);
}

// Marks which records of a prepared session count, taking their ids into
// the run's set; sessions must come in listing order, since a call seen once
// is not counted again. Touches nothing of the run but that set.
void take_session_ids(HistoryStats& s, const StatsSessionEntry& entry, SessionUsage& usage) {
    usage.counted = take_new_record_ids(s.acc.seenIds, s.acc.start, s.acc.end, usage.turns,
                                        static_cast<int64_t>(entry.summary.modified), usage.idHashes);
}

// Folds a prepared session into the totals, in listing order, its ids taken
// first when they were not. The session's turns are handed back in `usage`:
// freeing them is left to the caller, off the fold that takes one session
// at a time.
void fold_session_stats(HistoryStats& s, std::string_view agent, const StatsSessionEntry& entry,
                        std::expected<SessionUsage, std::string>& usage, bool read_zone = true) {
    if (!usage) {
        s.skippedFiles += 1;
        return;
    }
    if (!usage->counted) take_session_ids(s, entry, *usage);
    StatsSessionView view;
    view.agent = std::string(agent);
    view.dirName = entry.dirName;
    view.displayPath = entry.displayPath;
    view.sessionId = entry.summary.id;
    view.path = entry.summary.path;
    view.title = entry.summary.title;
    view.turns = std::move(usage->turns);
    view.turnKeys = std::move(usage->turnKeys);
    view.modified = static_cast<int64_t>(entry.summary.modified);
    view.messageCount = entry.summary.messageCount;
    fold_counted_turn_stats(s.acc, view, *usage->counted, read_zone);
    usage->turns = std::move(view.turns);
    usage->turnKeys = std::move(view.turnKeys);
}

void accumulate_session_stats(HistoryStats& s, std::string_view agent, const StatsSessionEntry& entry,
                              std::expected<SessionUsage, std::string> usage) {
    prepare_session_usage(s, entry, usage);
    fold_session_stats(s, agent, entry, usage);
}

// A report sent where it is taken: nothing else waits on it there.
void report_progress(const StatsHooks& hooks, const HistoryStats& s, uint64_t processed, uint64_t total) {
    if (!hooks.progress_taken) return hooks.progress(s, processed, total);
    if (const std::function<void()> send = hooks.progress_taken(s, processed, total)) send();
}

void seed_seen_record_ids(const std::vector<UsageTurn>& turns, StatsAccumulator& acc) {
    for (const UsageTurn& t : turns)
        for (const UsageRecord& r : t.records)
            if (r.messageId) acc.seenIds.insert(SeenRecordId{*r.messageId, record_id_hash(*r.messageId)});
}

// The records the listings read: the run's set of seen ids is made room for
// them at once, rather than grown as they are folded, every id placed again
// at each step.
template <class Listed>
size_t listed_record_count(const Listed& listed) {
    size_t n = 0;
    for (const auto& a : listed)
        if (a.listing)
            for (const StatsSessionEntry& e : a.listing->entries)
                if (e.listedUsage)
                    for (const UsageTurn& t : e.listedUsage->turns) n += t.records.size();
    return n;
}

bool listing_has_path(const std::vector<StatsSessionEntry>& entries, std::string_view path) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.summary.path == path; });
}

std::expected<HistoryStats, std::string> session_scope_stats(const StatsScope::Session& scope, std::string_view scope_text,
                                                             const StatsHooks& hooks) {
    (void)scope_text;
    auto adapter = agent_for(scope.agent);
    if (!adapter) return std::unexpected(adapter.error());
    auto listing = list_stats_sessions(scope.agent, **adapter, std::nullopt, hooks.keep_going);
    if (!listing) return std::unexpected(listing.error());
    const std::vector<StatsSessionEntry>& entries = listing->entries;

    const StatsSessionEntry* found = nullptr;
    const auto find_first = [&](const auto& pred) {
        for (const auto& e : entries)
            if (pred(e)) return &e;
        return static_cast<const StatsSessionEntry*>(nullptr);
    };
    if (scope.agent == "claude" || listing_has_path(entries, scope.path)) {
        found = find_first([&](const StatsSessionEntry& e) { return e.summary.path == scope.path; });
    } else {
        auto root = agent_history_root("codex");
        if (!root) return std::unexpected(root.error());
        auto files = thread_rollout_files(*root, scope.path);
        if (!files) return std::unexpected(files.error());
        found = find_first([&](const StatsSessionEntry& e) {
            if (e.summary.path == scope.path) return true;
            return std::any_of(files->begin(), files->end(),
                               [&](const std::filesystem::path& f) { return f.string() == e.summary.path; });
        });
    }
    if (!found) return std::unexpected(std::string("Session is outside the current history listing"));

    const std::vector<SessionSummary> subagents = (*adapter)->list_subagent_summaries(found->summary.path);
    HistoryStats s = new_run(std::nullopt, std::nullopt);
    if (scope.agent == "codex") s.traceMcpCalls = read_trace_mcp_calls(hooks.keep_going);
    s.skippedSources = listing->skipped;
    const uint64_t total = subagents.size() + 1;
    report_progress(hooks, s, 0, total);

    // Ancestors only mark their calls as seen: a fork repeats its parent's
    // calls, and only the session's own count.
    const std::unordered_set<std::string> ancestors(found->ancestorThreadIds.begin(), found->ancestorThreadIds.end());
    for (const StatsSessionEntry& e : entries) {
        if (!ancestors.contains(e.summary.id)) continue;
        if (!hooks.keep_going()) return s;
        auto usage = read_session_usage(e, scope.agent, **adapter);
        if (!usage) {
            s.skippedFiles += 1;
            continue;
        }
        merge_mcp_calls(s.traceMcpCalls, e.summary.id, *usage);
        seed_seen_record_ids(usage->turns, s.acc);
    }

    auto main_usage = read_session_usage(*found, scope.agent, **adapter);
    if (main_usage) s.sessionDuration = main_usage->durationMs;
    accumulate_session_stats(s, scope.agent, *found, std::move(main_usage));
    report_progress(hooks, s, 1, total);

    for (size_t k = 0; k < subagents.size(); ++k) {
        if (!hooks.keep_going()) return s;
        StatsSessionEntry sub;
        sub.summary = subagents[k];
        sub.dirName = found->dirName;
        sub.displayPath = found->displayPath;
        accumulate_session_stats(s, scope.agent, sub, read_session_usage(sub, scope.agent, **adapter));
        report_progress(hooks, s, k + 2, total);
    }
    return s;
}

std::expected<HistoryStats, std::string> agents_scope_stats(const std::vector<std::string>& agents,
                                                            const StatsRange& range, const StatsHooks& hooks) {
    HistoryStats s = new_run(range.start, range.end);
    const bool with_codex = std::find(agents.begin(), agents.end(), "codex") != agents.end();

    // The first progress waits for every agent's listing: they are listed side
    // by side, and beside the trace bundles, then taken in the agents' order.
    struct AgentSessions {
        std::string agent;
        const AgentAdapter* adapter = nullptr;
        std::expected<StatsListing, std::string> listing = std::unexpected(std::string());
        std::function<void()> save;  // what the listing learned, to write
    };
    std::vector<AgentSessions> listed(agents.size());
    tbb::task_group work;
    if (with_codex) work.run([&] { s.traceMcpCalls = read_trace_mcp_calls(hooks.keep_going); });
    for (size_t i = 0; i < agents.size(); ++i) {
        listed[i].agent = agents[i];
        auto adapter = agent_for(agents[i]);
        if (!adapter) continue;
        listed[i].adapter = *adapter;
        work.run([&, i] {
            if (hooks.keep_going())
                listed[i].listing = list_stats_sessions(listed[i].agent, *listed[i].adapter, range.start,
                                                        hooks.keep_going, true, &listed[i].save);
        });
    }
    work.wait();
    // What the listings learned is written to the data folder while the
    // sessions are read and folded, on a thread of its own: the writes wait
    // on the disk (a sync), where the pool's threads would have waited for
    // them. Done before the run returns, stopped or not.
    std::jthread saving;
    if (std::any_of(listed.begin(), listed.end(), [](const AgentSessions& a) { return bool(a.save); }))
        saving = std::jthread([&listed] {
            for (const AgentSessions& a : listed)
                if (a.save) a.save();
        });
    if (!hooks.keep_going()) return s;

    uint64_t total = 0;
    for (const AgentSessions& a : listed) {
        if (!a.adapter || !a.listing) {
            s.skippedSources += 1;
            continue;
        }
        s.skippedSources += a.listing->skipped;
        total += a.listing->entries.size();
    }

    report_progress(hooks, s, 0, total);
    s.acc.seenIds.reserve(listed_record_count(listed));

    // Sessions are read and prepared side by side and folded one by one in
    // listing order, so the totals and every progress event are those of
    // reading them one after the other. What was read is freed off the run,
    // as are the listings at its end (and in a process that ends after the
    // run, not at all).
    struct Slot {
        const AgentSessions* agent = nullptr;
        const StatsSessionEntry* entry = nullptr;
        std::expected<SessionUsage, std::string> usage = std::unexpected(std::string());
        std::function<void()> send;  // the progress report taken after this session
    };
    size_t next_agent = 0, next_entry = 0;
    bool stopped = false;
    auto since = hooks.now();
    uint64_t processed = 0;
    const auto take_next = [&](tbb::flow_control& fc) -> Slot* {
        while (next_agent < listed.size()) {
            const AgentSessions& a = listed[next_agent];
            if (a.adapter && a.listing && next_entry < a.listing->entries.size()) {
                if (!hooks.keep_going()) break;
                Slot* slot = new Slot;
                slot->agent = &a;
                slot->entry = &a.listing->entries[next_entry++];
                return slot;
            }
            next_agent += 1;
            next_entry = 0;
        }
        fc.stop();
        return nullptr;
    };
    // Every session's path is checked, each check a walk of the same few
    // history folders: they are resolved once for the run. So is the zone:
    // each read of it looks at the zone's file, twice a session otherwise.
    CanonicalFolders folders;
    tzset();
    const auto read = [&](Slot* slot) -> Slot* {
        // Once stopped, the sessions taken ahead of the fold are not read:
        // the fold stops at the first of them anyway.
        if (!hooks.keep_going()) return slot;
        const CanonicalFolders::Scope kept(&folders);
        slot->usage = read_session_usage(*slot->entry, slot->agent->agent, *slot->agent->adapter);
        prepare_session_usage(s, *slot->entry, slot->usage, false);
        return slot;
    };
    // The ids are taken a session ahead of the fold, on another thread: the
    // two steps take one session at a time each, and the fold reads nothing
    // of the set of ids.
    const auto take_ids = [&](Slot* slot) -> Slot* {
        if (slot->usage && hooks.keep_going()) take_session_ids(s, *slot->entry, *slot->usage);
        return slot;
    };
    const auto fold = [&](Slot* slot) -> Slot* {
        // A stop asked for while this session was read ends the run before
        // it, as when each session is read only once the previous is folded.
        if (stopped || !hooks.keep_going()) {
            stopped = true;
            return slot;
        }
        fold_session_stats(s, slot->agent->agent, *slot->entry, slot->usage, false);
        processed += 1;
        const auto now = hooks.now();
        if (processed % kProgressEvery == 0 || now - since >= kProgressInterval) {
            if (hooks.progress_taken) slot->send = hooks.progress_taken(s, processed, total);
            else hooks.progress(s, processed, total);
            since = hooks.now();
        }
        return slot;
    };
    // Sessions differ widely in size and are folded in order: with a few in
    // flight per thread, one large session (a thousand times the median in a
    // home of many rollouts) let the other threads read only those few behind
    // it and then wait for the fold, a quarter of the run's time idle. Every
    // session may be in flight: the fold keeps up, and what a session's read
    // holds is its turns, which a run from an empty data folder holds for
    // every session anyway once the listing has read them.
    const size_t in_flight = std::max<size_t>(1, total);
    // Isolated: while it waits, the calling thread takes none of the pool's
    // other work, which may need what the caller holds.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_pipeline(in_flight,
                               tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order, take_next) &
                                   tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, read) &
                                   tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order, take_ids) &
                                   tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order, fold) &
                                   // A report is sent in order while the next
                                   // sessions are folded.
                                   tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order,
                                                                  [](Slot* slot) {
                                                                      if (slot->send) slot->send();
                                                                      slot->send = nullptr;
                                                                      return slot;
                                                                  }) &
                                   tbb::make_filter<Slot*, void>(tbb::filter_mode::parallel, [](Slot* slot) {
                                       release_in_background(std::shared_ptr<const Slot>(slot));
                                   }));
    });
    if (saving.joinable()) saving.join();
    release_in_background(std::make_shared<const std::vector<AgentSessions>>(std::move(listed)));
    return s;
}

}  // namespace

std::expected<StatsListing, std::string> list_stats_sessions(std::string_view agent, const AgentAdapter& adapter,
                                                             std::optional<int64_t> range_start,
                                                             const std::function<bool()>& keep_going,
                                                             bool read_usage, std::function<void()>* save_later) {
    StatsListing out;
    if (agent == "codex") {
        auto root = agent_history_root("codex");
        if (!root) return std::unexpected(root.error());
        const CodexRolloutFacts facts;
        auto sessions = codex_sessions_for_stats(*root, keep_going, facts, read_usage);
        // What the listing learned of the rollouts is kept as a listing keeps
        // it, so that the next run lists them from their status alone.
        if (save_later) *save_later = take_kept_rollouts_for_saving();
        else save_kept_rollouts();
        if (!sessions) return std::unexpected(sessions.error());
        out.entries.reserve(sessions->size());
        for (CodexStatsSession& c : *sessions) {
            StatsSessionEntry e;
            e.summary = std::move(c.summary);
            e.dirName = c.project;
            e.displayPath = std::move(c.project);
            e.rolloutFiles = std::move(c.rollout_paths);
            e.ancestorThreadIds = std::move(c.ancestors);
            e.listedUsage = std::move(c.usage);
            out.entries.push_back(std::move(e));
        }
        return out;
    }
    auto projects = adapter.list_projects(false, false);
    if (!projects) return std::unexpected(projects.error());
    // Projects side by side, then taken in their order.
    std::vector<std::optional<Result<std::vector<SessionSummary>>>> listed(projects->size());
    tbb::parallel_for(size_t(0), projects->size(), [&](size_t i) {
        if (keep_going()) listed[i] = adapter.list_all_sessions((*projects)[i].dirName);
    });
    for (size_t i = 0; i < projects->size(); ++i) {
        const ProjectSummary& p = (*projects)[i];
        if (!listed[i]) break;  // stopped
        auto& sessions = *listed[i];
        if (!sessions) {
            out.skipped += 1;
            continue;
        }
        for (SessionSummary& row : *sessions) {
            if (range_start && static_cast<int64_t>(row.modified) < *range_start) continue;
            StatsSessionEntry e;
            e.summary = std::move(row);
            e.dirName = p.dirName;
            e.displayPath = p.displayPath;
            out.entries.push_back(std::move(e));
        }
    }
    return out;
}

std::expected<SessionUsage, std::string> read_session_usage(const StatsSessionEntry& entry, std::string_view agent,
                                                            const AgentAdapter& adapter) {
    if (entry.listedUsage) {
        CollectedUsage& read = *entry.listedUsage;
        return SessionUsage{read.active_duration_ms, std::move(read.turns), std::move(read.executed_calls), {}};
    }
    if (!entry.rolloutFiles.empty()) {
        const std::string thread =
            entry.ancestorThreadIds.empty() ? entry.summary.id : entry.ancestorThreadIds.back();
        auto collected = collect_usage_records(entry.rolloutFiles, false, thread);
        if (!collected) return std::unexpected(collected.error());
        return SessionUsage{collected->active_duration_ms, std::move(collected->turns),
                            std::move(collected->executed_calls), {}};
    }
    if (auto ok = validate_history_path(agent, entry.summary.path); !ok) return std::unexpected(ok.error());
    if (agent == "claude") {
        auto usage = claude_usage_records(entry.summary.path);
        if (!usage) return std::unexpected(usage.error());
        return SessionUsage{usage->durationMs, std::move(usage->turns), {}, {}};
    }
    if (agent == "codex" && entry.summary.path.starts_with("codex://"))
        return std::unexpected(std::string("Codex database projections do not contain complete model usage"));
    auto turns = adapter.usage_records(entry.summary.path);
    if (!turns) return std::unexpected(turns.error());
    return SessionUsage{std::nullopt, std::move(*turns), {}, {}};
}

void merge_mcp_calls(const TraceMcpCalls& trace, const std::string& session_id, SessionUsage& usage) {
    // The session's trace calls, latest first, each id once, filed by call key.
    std::vector<ExecutedToolCall> ordered;
    if (auto it = trace.find(session_id); it != trace.end()) ordered = it->second;
    std::stable_sort(ordered.begin(), ordered.end(), [](const ExecutedToolCall& a, const ExecutedToolCall& b) {
        if (a.time_ms != b.time_ms) return a.time_ms > b.time_ms;
        return a.id > b.id;
    });
    std::vector<std::string> key_order;
    std::map<std::string, std::vector<ExecutedToolCall>> by_key;
    {
        std::unordered_set<std::string> kept;
        for (ExecutedToolCall& c : ordered) {
            if (!kept.insert(c.id).second) continue;
            std::string key = call_key_text(c);
            auto [it, fresh] = by_key.try_emplace(key);
            if (fresh) key_order.push_back(key);
            it->second.push_back(std::move(c));
        }
    }
    std::unordered_set<std::string> seen;
    std::map<std::string, uint64_t> counted;
    for (const ExecutedToolCall& r : usage.mcpCalls) {
        if (!r.from_item || !seen.insert(r.id).second) continue;
        counted[call_key_text(r)] += 1;
        usage.turns.push_back(mcp_call_turn(r, r.id));
    }
    for (const ExecutedToolCall& r : usage.mcpCalls) {
        if (r.from_item || !seen.insert(r.id).second) continue;
        ExecutedToolCall source = r;
        if (auto it = by_key.find(call_key_text(r)); it != by_key.end() && !it->second.empty()) {
            source = std::move(it->second.back());
            it->second.pop_back();
        }
        uint64_t& n = counted[call_key_text(source)];
        if (n > 0) {
            n -= 1;
            continue;
        }
        usage.turns.push_back(mcp_call_turn(source, r.id));
    }
    for (const std::string& key : key_order) {
        for (const ExecutedToolCall& c : by_key[key]) {
            uint64_t& n = counted[key];
            if (n > 0) {
                n -= 1;
                continue;
            }
            usage.turns.push_back(mcp_call_turn(c, c.id));
        }
    }
}

std::expected<HistoryStats, std::string> compute_history_stats(std::string_view scope, std::string_view range,
                                                               const StatsHooks& hooks) {
    auto parsed = parse_stats_scope(scope);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->session) return session_scope_stats(*parsed->session, scope, hooks);
    auto bounds = parse_stats_range(range, unix_now_ms());
    if (!bounds) return std::unexpected(bounds.error());
    return agents_scope_stats(parsed->agents, *bounds, hooks);
}

StatsSummary history_stats_summary(const HistoryStats& stats, std::string_view scope) {
    StatsSummary s = stats_snapshot(stats.acc, scope);
    s.sessionDurationMs = stats.sessionDuration;
    s.usageCoverage.skippedSources = stats.skippedSources;
    s.usageCoverage.skippedFiles = stats.skippedFiles;
    if (stats.skippedSources > 0 || stats.skippedFiles > 0) s.observedUsage = ObservedUsage{};
    return s;
}

}  // namespace tallow
