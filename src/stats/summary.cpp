/*
 * Folds sessions of priced usage records into a StatsAccumulator, turns that state into a sorted
 * StatsSummary and writes the summary as JSON. A session is folded turn by turn: a turn outside
 * the accumulator's bounds is passed over, its counted records go into the run's totals, and the
 * turn's sums then feed the activity, day, project and session rows. A record id counts once per
 * run, so the order in which sessions take their ids decides which of them gets a shared record.
 * That test runs either inside fold_turn_stats or ahead of the fold in take_new_record_ids, whose
 * flags fold_counted_turn_stats then follows. Day keys depend on the process's time zone, which
 * must have been read before any are made.
 */
#include "stats/summary.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "agents/usage/pricing.hpp"
#include "agents/usage/shell_programs.hpp"
#include "stats/activity.hpp"
#include "stats/ranges.hpp"

namespace tallow {

namespace {

// An absent value is written as null and the key stays, so a reader can tell "not reported" from a
// reported 0.
void optional_uint(JsonWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
    w.key(key);
    if (v) w.uint(*v);
    else w.null();
}

// The test subtracts from the maximum instead of adding first, because the unsigned sum would wrap
// round to a small number before it could be compared.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void add_tokens(TokenUsage& to, const TokenUsage& u) {
    to.inputTokens += u.inputTokens;
    to.outputTokens += u.outputTokens;
    to.cacheCreationInputTokens += u.cacheCreationInputTokens;
    to.cacheCreation1hInputTokens += u.cacheCreation1hInputTokens;
    to.cacheReadInputTokens += u.cacheReadInputTokens;
    to.reasoningOutputTokens += u.reasoningOutputTokens;
    to.total += u.total;
}

// The one-hour cache writes are left out of the sum, while reasoning tokens are added on top of
// output. With 100 input, 20 output, 30 cache creation, 50 cache read and 5 reasoning tokens the
// total is 205.
uint64_t reply_total(const TokenUsage& u) {
    return u.inputTokens + u.outputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens +
           u.reasoningOutputTokens;
}

// The share of the input side that came from the cache: 100 input, 100 cache creation and 300
// cache read give 300 / 500 = 0.6. Without any input the rate is 0, which avoids a division of
// zero by zero and a NaN in the JSON.
double cache_hit_rate(const TokenUsage& u) {
    const uint64_t base = u.inputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
    return base == 0 ? 0.0 : static_cast<double>(u.cacheReadInputTokens) / static_cast<double>(base);
}

// The zone is read once per session folded (see fold_turn_stats), not once
// per turn.
std::string day_of(int64_t ms) { return day_key_in_read_zone(static_cast<uint64_t>(std::max<int64_t>(ms, 0))); }

// Counts that turns, sessions and rows gather alike.
struct Sums {
    uint64_t calls = 0;
    TokenUsage usage;
    double cost = 0.0;
    uint64_t unpriced = 0, estimated = 0;
    void add(const UsageRecord& r) {
        calls += r.calls;
        add_tokens(usage, r.usage);
        cost += r.cost;
        // Weighted by calls, so a record with no model calls adds its tokens and cost here but
        // leaves both of these counts alone.
        if (r.unpriced) unpriced += r.calls;
        if (r.estimated) estimated += r.calls;
    }
    void add_sums(const Sums& o) {
        calls += o.calls;
        add_tokens(usage, o.usage);
        cost += o.cost;
        unpriced += o.unpriced;
        estimated += o.estimated;
    }
};

// A record's share of the reported usage: the normalised values of what its file
// reported; a total only when it reported everything it should.
ObservedUsage contribution(const UsageRecord& r, bool complete) {
    ObservedUsage o;
    if (r.has_observed(Observed::Input)) o.inputTokens = r.usage.inputTokens;
    if (r.has_observed(Observed::Output)) o.outputTokens = r.usage.outputTokens;
    if (r.has_observed(Observed::CacheRead)) o.cacheReadInputTokens = r.usage.cacheReadInputTokens;
    if (r.has_observed(Observed::CacheCreation)) o.cacheCreationInputTokens = r.usage.cacheCreationInputTokens;
    // Taken from the observed value itself, not from r.usage as the fields above are.
    o.reasoningOutputTokens = r.observed(Observed::Reasoning);
    if (complete) o.total = r.usage.total;
    return o;
}

// A sum stays known only while every contribution has the field. One gap empties it for the rest
// of the run, since an empty `into` is not filled again: 100, then nothing, then 50 ends as
// nothing, not 150.
void merge_field(std::optional<uint64_t>& into, const std::optional<uint64_t>& v) {
    if (into && v) into = saturating_add(*into, *v);
    else into.reset();
}

void merge(std::optional<ObservedUsage>& into, const ObservedUsage& c) {
    // The first contribution is copied whole. Merging it into an empty ObservedUsage would leave
    // each field empty, because merge_field needs a value on both sides.
    if (!into) {
        into = c;
        return;
    }
    merge_field(into->inputTokens, c.inputTokens);
    merge_field(into->outputTokens, c.outputTokens);
    merge_field(into->cacheReadInputTokens, c.cacheReadInputTokens);
    merge_field(into->cacheCreationInputTokens, c.cacheCreationInputTokens);
    merge_field(into->cacheCreation1hInputTokens, c.cacheCreation1hInputTokens);
    merge_field(into->reasoningOutputTokens, c.reasoningOutputTokens);
    merge_field(into->total, c.total);
}

// Names counted for one session, added to the run's tables once it is
// folded: a session names a few tools many times over, and every look-up in
// a table of names compares texts.
class NameTally {
public:
    void add(std::string_view name) {
        // A linear search does for the few distinct names of one session; the tally is not meant
        // to hold the names of a whole run.
        for (auto& [known, count] : rows_)
            if (known == name) {
                ++count;
                return;
            }
        rows_.emplace_back(name, 1);
    }
    void add_to(std::map<std::string, uint64_t>& table) const {
        for (const auto& [name, count] : rows_) table[std::string(name)] += count;
    }

private:
    // The views point into the strings of the session's records, so the turns must stay alive and
    // unchanged until add_to has copied the names into the tables.
    std::vector<std::pair<std::string_view, uint64_t>> rows_;
};

struct SessionNames {
    NameTally tools, shells, mcpServers;
    void add_to(StatsAccumulator& acc) const {
        tools.add_to(acc.tools);
        shells.add_to(acc.shells);
        mcpServers.add_to(acc.mcpServers);
    }
};

// Adds one counted record to the run's totals; fold_session has already checked the bounds and the
// record's id. A record with zero calls skips the coverage counts but still adds its tokens, cost
// and names.
void fold_record(StatsAccumulator& acc, const StatsSessionView& s, const UsageTurn& turn, const UsageRecord& r,
                 SessionNames& names) {
    const uint64_t c = r.calls;
    if (c != 0) {
        // Such calls are still counted, and turn_time places them at the session's last change;
        // this count tells how many were placed that way.
        if (turn.startMs <= 0) acc.unknownDateCalls += c;
        if (r.reported_counts() != 0) {
            acc.reportedCalls += c;
            // Codex never reports cache writes, so their absence does not make its calls partial.
            const bool complete = r.has_observed(Observed::Input) && r.has_observed(Observed::Output) &&
                                  r.has_observed(Observed::CacheRead) &&
                                  (s.agent == "codex" || r.has_observed(Observed::CacheCreation));
            // Partial calls are a subset of the reported ones, so reported and missing calls
            // together make up callCount. One partial record also removes the observed total for
            // the run, as its contribution carries none.
            if (!complete) acc.partialCalls += c;
            merge(acc.observed, contribution(r, complete));
        } else {
            acc.missingCalls += c;
        }
    }
    acc.callCount += c;
    if (r.unpriced) acc.unpricedCallCount += c;
    if (r.estimated) acc.estimatedCallCount += c;
    if (r.priceSource == PriceSource::Catalogue) acc.catalogCallCount += c;
    add_tokens(acc.usage, r.usage);
    acc.costUsd += r.cost;

    // A record without a model name is in the totals but in no model row, so the rows can add up
    // to less than the totals.
    if (!r.model.empty()) {
        auto [it, fresh] = acc.models.try_emplace(r.model);
        ModelStats& m = it->second;
        if (fresh) {
            m.model = r.model;
            m.label = model_label(r.model);
        }
        m.callCount += c;
        add_tokens(m.usage, r.usage);
        m.costUsd += r.cost;
        if (r.unpriced) m.unpricedCallCount += c;
        if (r.estimated) m.estimatedCallCount += c;
    }
    for (const std::string& name : r.toolNames) {
        names.tools.add(name);
        // A record that names its MCP tool itself is counted by the last line of this function.
        // Reading the tool name here as well would count the same use twice.
        if (!r.mcpTool)
            if (auto key = mcp_tool_key(name)) ++acc.mcpTools[*key];
    }
    for (const std::string& p : r.shellPrograms) names.shells.add(p);
    for (const std::string& m : r.mcpServers) names.mcpServers.add(m);
    if (r.mcpTool) ++acc.mcpTools[*r.mcpTool];
}

std::vector<NameCount> name_counts(const std::map<std::string, uint64_t>& table) {
    std::vector<NameCount> out;
    out.reserve(table.size());
    for (const auto& [name, count] : table) out.push_back(NameCount{name, count});
    // Greatest count first, equal counts by name, which gives a fixed order because the names in a
    // map are unique.
    std::stable_sort(out.begin(), out.end(), [](const NameCount& a, const NameCount& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    return out;
}

// Greatest cost first; when nothing has a cost, greatest `fallback` first.
template <class Row, class Key>
void sort_by_cost(std::vector<Row>& rows, Key fallback) {
    // The fallback applies only when no row has a cost. If a single row has one, the rows at 0 all
    // go to the end in the order they came in.
    const bool all_free = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.costUsd == 0.0; });
    if (all_free)
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return fallback(a) > fallback(b); });
    else
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.costUsd > b.costUsd; });
}

// The first `n` rows of sort_by_cost, copied: only their positions are
// sorted, the lowest position first among equals as the stable sort keeps them.
template <class Row, class Key>
std::vector<Row> top_by_cost(const std::vector<Row>& rows, Key fallback, size_t n) {
    const bool all_free = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.costUsd == 0.0; });
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [&](size_t a, size_t b) {
        const Row& x = rows[a];
        const Row& y = rows[b];
        if (all_free ? fallback(x) != fallback(y) : x.costUsd != y.costUsd)
            return all_free ? fallback(x) > fallback(y) : x.costUsd > y.costUsd;
        // std::partial_sort is not stable, so the position settles ties. For costs 2, 5, 5 and n =
        // 2 the result is rows 1 and 2, in that order.
        return a < b;
    };
    // Fewer rows than asked for gives all of them; without the clamp the middle iterator would lie
    // past the end.
    n = std::min(n, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
    std::vector<Row> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(rows[order[i]]);
    return out;
}

void write_names(JsonWriter& w, std::string_view key, const std::vector<NameCount>& rows) {
    w.key(key).begin_array();
    for (const NameCount& r : rows) w.begin_object().key("name").string(r.name).key("count").uint(r.count).end_object();
    w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const ObservedUsage& v) {
    w.begin_object();
    optional_uint(w, "inputTokens", v.inputTokens);
    optional_uint(w, "outputTokens", v.outputTokens);
    optional_uint(w, "cacheReadInputTokens", v.cacheReadInputTokens);
    optional_uint(w, "cacheCreationInputTokens", v.cacheCreationInputTokens);
    optional_uint(w, "reasoningOutputTokens", v.reasoningOutputTokens);
    optional_uint(w, "total", v.total);
    w.end_object();
}

void write_json(JsonWriter& w, const UsageCoverage& v) {
    w.begin_object();
    w.key("reportedCalls").uint(v.reportedCalls);
    w.key("missingCalls").uint(v.missingCalls);
    w.key("partialCalls").uint(v.partialCalls);
    w.key("unknownDateCalls").uint(v.unknownDateCalls);
    w.key("skippedSources").uint(v.skippedSources);
    w.key("skippedFiles").uint(v.skippedFiles);
    w.end_object();
}

// Replaces whatever total the usage carried, so sums built from the records' own totals end up
// with one computed the same way everywhere. Applying it twice changes nothing.
TokenUsage with_reply_total(TokenUsage u) {
    u.total = reply_total(u);
    return u;
}

namespace {

// A turn without a readable time stands at the session's last change.
int64_t turn_time(const UsageTurn& turn, int64_t modified) { return turn.startMs > 0 ? turn.startMs : modified; }

TurnKeys keys_of(const UsageTurn& turn, int64_t modified) {
    return TurnKeys{activity_key(classify_turn(turn)), day_of(turn_time(turn, modified))};
}

}  // namespace

// Prepares the activity and day of each turn so that the fold need not work them out. `modified`
// must be the one the session is folded with, as it gives the day of a turn without a time. With
// `read_zone` false the days follow the zone last read in this process.
std::vector<TurnKeys> turn_keys(const std::vector<UsageTurn>& turns, int64_t modified, bool read_zone) {
    if (read_zone) tzset();  // TZ may have changed since the last session
    std::vector<TurnKeys> out;
    out.reserve(turns.size());
    for (const UsageTurn& turn : turns) out.push_back(keys_of(turn, modified));
    return out;
}

namespace {

// Both bounds are inclusive and an absent one is open: with 100 and 200, the times 100 and 200 are
// inside and 201 is not.
bool in_bounds(const std::optional<int64_t>& start, const std::optional<int64_t>& end, int64_t t) {
    return !(start && t < *start) && !(end && t > *end);
}

// The fold of a session: `counts(index, record)` tells whether a record of a
// turn inside the bounds is counted (its index among the session's records,
// in order of turns), asked in order.
template <class Counts>
void fold_session(StatsAccumulator& acc, const StatsSessionView& s, bool read_zone, Counts&& counts) {
    if (read_zone) tzset();  // TZ may have changed since the last session
    // Prepared keys are used only when there is one for each turn; otherwise each turn's keys are
    // worked out below.
    const bool keyed = s.turnKeys.size() == s.turns.size();
    size_t next_record = 0;
    SessionNames names;
    Sums session;
    int64_t latest = 0;
    for (size_t i = 0; i < s.turns.size(); ++i) {
        const UsageTurn& turn = s.turns[i];
        const size_t first_record = next_record;
        // Moved on before the bounds check, so that a skipped turn still uses up its indexes and
        // the later ones match the flags of take_new_record_ids. With turns of 2, 3 and 1 records
        // and the second out of bounds, the third turn's record is still index 5.
        next_record += turn.records.size();
        const int64_t t = turn_time(turn, s.modified);
        if (!in_bounds(acc.start, acc.end, t)) continue;
        Sums sums;
        for (size_t k = 0; k < turn.records.size(); ++k) {
            const UsageRecord& r = turn.records[k];
            if (!counts(first_record + k, r)) continue;
            fold_record(acc, s, turn, r, names);
            sums.add(r);
        }
        // Tool use alone still adds its tokens and cost to the session, but a
        // turn without model calls is no activity and no day of work.
        session.add_sums(sums);
        // What fold_record added to the run's totals stays; only the activity and day rows are
        // passed over.
        if (sums.calls == 0) continue;
        latest = std::max(latest, t);
        // Gives keys worked out here a place to live while `keys` refers to them; prepared keys
        // are used through the reference without a copy.
        TurnKeys own;
        const TurnKeys& keys = keyed ? s.turnKeys[i] : (own = keys_of(turn, s.modified));
        ActivityStats& a = acc.activities[std::string(keys.activity)];
        a.key = keys.activity;
        a.turnCount += 1;
        a.callCount += sums.calls;
        a.costUsd += sums.cost;
        a.unpricedCallCount += sums.unpriced;
        a.estimatedCallCount += sums.estimated;
        DayStats& d = acc.days[keys.day];
        d.date = keys.day;
        d.callCount += sums.calls;
        d.costUsd += sums.cost;
        d.unpricedCallCount += sums.unpriced;
        d.estimatedCallCount += sums.estimated;
        // Summed from the token parts, not from the totals the records carry, so days agree with
        // the session and project totals.
        d.tokens += reply_total(sums.usage);
    }
    // Comes before the early return, because the tokens and cost of a session with tool use alone
    // are already in the totals and its names belong with them.
    names.add_to(acc);
    // Also the way out for a session whose records were all counted in an earlier one or lie
    // outside the bounds: it adds no session, messages, project or day.
    if (session.calls == 0) return;

    TokenUsage usage = with_reply_total(session.usage);
    acc.sessionCount += 1;
    acc.messageCount += s.messageCount;

    // The agent is part of the key, so two agents working in the same directory name get separate
    // rows. The display path is that of the first session folded.
    auto [pit, fresh] = acc.projects.try_emplace({s.agent, s.dirName});
    ProjectStats& p = pit->second;
    if (fresh) {
        p.agent = s.agent;
        p.dirName = s.dirName;
        p.displayPath = s.displayPath;
    }
    p.sessionCount += 1;
    p.messageCount += s.messageCount;
    p.callCount += session.calls;
    add_tokens(p.usage, usage);
    p.costUsd += session.cost;
    p.unpricedCallCount += session.unpriced;
    p.estimatedCallCount += session.estimated;
    p.lastModified = std::max(p.lastModified, s.modified);

    // A Codex session belongs to the day of its latest counted turn, any other to the day it was
    // last changed. That day can differ from the days of its calls: turns on the 1st in a file
    // changed on the 3rd put the calls on the 1st and the session on the 3rd, and both days count
    // as active.
    const std::string date = day_of(s.agent == "codex" ? latest : s.modified);
    DayStats& d = acc.days[date];
    d.date = date;
    d.sessionCount += 1;
    d.messageCount += s.messageCount;

    acc.sessions.push_back(SessionStats{s.agent, s.sessionId, s.path, s.displayPath,
                                        s.title.empty() ? s.sessionId : s.title, s.modified, session.calls, usage,
                                        session.cost, session.unpriced, session.estimated});
}

}  // namespace

// Hashes prepared ahead and those made during a fold go into the same set, so both must come from
// this function. std::hash promises equal results only within one execution of the program; the
// values are not for storing.
size_t record_id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// One entry per record in order of turns. A record without an id gets 0 as a placeholder to keep
// the indexes aligned; take_new_record_ids looks at the id first and does not read it. Must run
// before that function, which moves the ids away.
std::vector<size_t> record_id_hashes(const std::vector<UsageTurn>& turns) {
    size_t count = 0;
    for (const UsageTurn& turn : turns) count += turn.records.size();
    std::vector<size_t> out;
    out.reserve(count);
    for (const UsageTurn& turn : turns)
        for (const UsageRecord& r : turn.records) out.push_back(r.messageId ? record_id_hash(*r.messageId) : 0);
    return out;
}

void fold_turn_stats(StatsAccumulator& acc, const StatsSessionView& s, bool read_zone) {
    fold_session(acc, s, read_zone, [&](size_t, const UsageRecord& r) {
        // The insertion is both the test and the mark. It is asked only for turns inside the
        // bounds, so a copy outside them does not use up an id that a later session holds inside
        // them. Records without an id always count.
        return !r.messageId || acc.seenIds.insert(SeenRecordId{*r.messageId, record_id_hash(*r.messageId)}).second;
    });
}

// Does the id test of fold_turn_stats on its own and returns a flag per record, so the fold can
// follow separately. Calls must come in the order the sessions are to be counted, with the bounds
// of the accumulator used later. Records with ids a, none and a give 1, 1, 0 when a is new.
std::vector<char> take_new_record_ids(SeenRecordIds& seen, const std::optional<int64_t>& start,
                                      const std::optional<int64_t>& end, std::vector<UsageTurn>& turns,
                                      int64_t modified, const std::vector<size_t>& idHashes) {
    size_t record_count = 0;
    for (const UsageTurn& turn : turns) record_count += turn.records.size();
    // Prepared hashes are used only if there is one per record; otherwise each is computed when
    // needed.
    const bool hashed = idHashes.size() == record_count;
    std::vector<char> counted(record_count, 0);
    size_t next_record = 0;
    for (UsageTurn& turn : turns) {
        const size_t first_record = next_record;
        next_record += turn.records.size();
        // The flags of a turn outside the bounds stay 0, and its ids are neither marked as seen
        // nor moved.
        if (!in_bounds(start, end, turn_time(turn, modified))) continue;
        for (size_t k = 0; k < turn.records.size(); ++k) {
            std::optional<std::string>& id = turn.records[k].messageId;
            if (!id) {
                counted[first_record + k] = 1;
                continue;
            }
            const size_t hash = hashed ? idHashes[first_record + k] : record_id_hash(*id);
            // The id's text is moved out even when it turns out to be a duplicate, so messageId
            // still holds a string afterwards but its content must not be relied on.
            counted[first_record + k] = seen.insert(SeenRecordId{std::move(*id), hash}).second;
        }
    }
    return counted;
}

void fold_counted_turn_stats(StatsAccumulator& acc, const StatsSessionView& s, const std::vector<char>& counted,
                             bool read_zone) {
    // A record beyond the end of the flags is not counted. The accumulator's own set of seen ids
    // is neither asked nor changed here.
    fold_session(acc, s, read_zone, [&](size_t i, const UsageRecord&) { return i < counted.size() && counted[i]; });
}

// Copies out of the accumulator and leaves it unchanged, so it can be taken in the middle of a run
// and the folding can go on.
StatsSummary stats_snapshot(const StatsAccumulator& acc, std::string_view scope) {
    StatsSummary out;
    out.scope = scope;
    out.sessionCount = acc.sessionCount;
    out.messageCount = acc.messageCount;
    out.callCount = acc.callCount;
    out.daysActive = acc.days.size();
    out.usage = with_reply_total(acc.usage);
    // When no call reported any usage this has all fields empty, which the JSON shows as null and
    // not as 0.
    out.observedUsage = acc.observed.value_or(ObservedUsage{});
    // The two zeros are the skipped sources and files, which the accumulator does not know; the
    // caller fills them in.
    out.usageCoverage = UsageCoverage{acc.reportedCalls, acc.missingCalls, acc.partialCalls, acc.unknownDateCalls, 0, 0};
    out.costUsd = acc.costUsd;
    out.unpricedCallCount = acc.unpricedCallCount;
    out.estimatedCallCount = acc.estimatedCallCount;
    out.recordedCallCount = acc.recordedCallCount;
    out.catalogCallCount = acc.catalogCallCount;
    out.cacheHitRate = cache_hit_rate(out.usage);

    for (const auto& [key, p] : acc.projects) out.projects.push_back(p);
    sort_by_cost(out.projects, [](const ProjectStats& p) { return p.usage.total; });
    for (const auto& [date, d] : acc.days) out.dailyActivity.push_back(d);  // the map keeps dates in byte order
    // Every folded session has a row, so only the ten that are shown get copied.
    out.topSessions = top_by_cost(acc.sessions, [](const SessionStats& s) { return s.usage.total; }, 10);
    for (const auto& [model, m] : acc.models) {
        // A copy is completed because the accumulator's row must stay a plain running sum. Its
        // total still adds up the records' own totals and is replaced here; project rows were
        // given computed totals during the fold.
        ModelStats row = m;
        row.usage = with_reply_total(row.usage);
        row.cacheHitRate = cache_hit_rate(row.usage);
        out.byModel.push_back(std::move(row));
    }
    sort_by_cost(out.byModel, [](const ModelStats& m) { return m.callCount; });
    out.byTool = name_counts(acc.tools);
    out.byShell = name_counts(acc.shells);
    out.byMcp = name_counts(acc.mcpServers);
    out.byMcpTool = name_counts(acc.mcpTools);
    for (const auto& [key, a] : acc.activities) out.byActivity.push_back(a);
    // Equal costs go by number of turns, so unlike in sort_by_cost this applies between any two
    // rows of the same cost. Further ties keep the key order of the map.
    std::stable_sort(out.byActivity.begin(), out.byActivity.end(), [](const ActivityStats& a, const ActivityStats& b) {
        return a.costUsd != b.costUsd ? a.costUsd > b.costUsd : a.turnCount > b.turnCount;
    });
    return out;
}

void write_json(JsonWriter& w, const StatsSummary& v) {
    w.begin_object();
    w.key("scope").string(v.scope);
    w.key("sessionCount").uint(v.sessionCount);
    w.key("messageCount").uint(v.messageCount);
    w.key("callCount").uint(v.callCount);
    w.key("daysActive").uint(v.daysActive);
    w.key("usage");
    write_json(w, v.usage);
    w.key("observedUsage");
    write_json(w, v.observedUsage);
    // Left out altogether when there is no duration, unlike the observed counts, which are written
    // as null.
    if (v.sessionDurationMs) w.key("sessionDurationMs").uint(*v.sessionDurationMs);
    w.key("usageCoverage");
    write_json(w, v.usageCoverage);
    w.key("costUsd").dbl(v.costUsd);
    w.key("unpricedCallCount").uint(v.unpricedCallCount);
    w.key("estimatedCallCount").uint(v.estimatedCallCount);
    w.key("recordedCallCount").uint(v.recordedCallCount);
    w.key("catalogCallCount").uint(v.catalogCallCount);
    w.key("cacheHitRate").dbl(v.cacheHitRate);

    w.key("projects").begin_array();
    for (const ProjectStats& p : v.projects) {
        w.begin_object();
        w.key("agent").string(p.agent).key("dirName").string(p.dirName).key("displayPath").string(p.displayPath);
        w.key("sessionCount").uint(p.sessionCount).key("messageCount").uint(p.messageCount);
        // The chain ends on a key whose value is the object written by the next call, so nothing
        // may be written between the two. The session and model rows below do the same.
        w.key("callCount").uint(p.callCount).key("usage");
        write_json(w, p.usage);
        w.key("costUsd").dbl(p.costUsd).key("unpricedCallCount").uint(p.unpricedCallCount);
        w.key("estimatedCallCount").uint(p.estimatedCallCount).key("lastModified").int64(p.lastModified);
        w.end_object();
    }
    w.end_array();

    w.key("dailyActivity").begin_array();
    for (const DayStats& d : v.dailyActivity) {
        w.begin_object();
        w.key("date").string(d.date).key("sessionCount").uint(d.sessionCount).key("messageCount").uint(d.messageCount);
        w.key("callCount").uint(d.callCount).key("tokens").uint(d.tokens).key("costUsd").dbl(d.costUsd);
        w.key("unpricedCallCount").uint(d.unpricedCallCount).key("estimatedCallCount").uint(d.estimatedCallCount);
        w.end_object();
    }
    w.end_array();

    w.key("topSessions").begin_array();
    for (const SessionStats& s : v.topSessions) {
        w.begin_object();
        w.key("agent").string(s.agent).key("sessionId").string(s.sessionId).key("path").string(s.path);
        w.key("projectDisplay").string(s.projectDisplay).key("title").string(s.title);
        w.key("lastModified").int64(s.lastModified).key("callCount").uint(s.callCount).key("usage");
        write_json(w, s.usage);
        w.key("costUsd").dbl(s.costUsd).key("unpricedCallCount").uint(s.unpricedCallCount);
        w.key("estimatedCallCount").uint(s.estimatedCallCount);
        w.end_object();
    }
    w.end_array();

    w.key("byModel").begin_array();
    for (const ModelStats& m : v.byModel) {
        w.begin_object();
        w.key("model").string(m.model).key("label").string(m.label).key("callCount").uint(m.callCount).key("usage");
        write_json(w, m.usage);
        w.key("costUsd").dbl(m.costUsd).key("unpricedCallCount").uint(m.unpricedCallCount);
        w.key("estimatedCallCount").uint(m.estimatedCallCount).key("cacheHitRate").dbl(m.cacheHitRate);
        w.end_object();
    }
    w.end_array();

    // Written as arrays of name and count, not as objects keyed by name, which keeps the order
    // from name_counts.
    write_names(w, "byTool", v.byTool);
    write_names(w, "byShell", v.byShell);
    write_names(w, "byMcp", v.byMcp);
    write_names(w, "byMcpTool", v.byMcpTool);

    w.key("byActivity").begin_array();
    for (const ActivityStats& a : v.byActivity) {
        w.begin_object();
        w.key("key").string(a.key).key("turnCount").uint(a.turnCount).key("callCount").uint(a.callCount);
        w.key("costUsd").dbl(a.costUsd).key("unpricedCallCount").uint(a.unpricedCallCount);
        w.key("estimatedCallCount").uint(a.estimatedCallCount);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace tallow
