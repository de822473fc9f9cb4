/*
 * Turns the JSONL lines of a session file into token counts. For the per-call result, parsed lines
 * go in file order to a UsageReader, which opens a turn at a user line, builds a record from an
 * assistant line and merges it into an earlier record when the message id is already known. The
 * order matters because the working folder, the open turn and the known ids carry over from line
 * to line. Once the last line is in, finish estimates cache writes over the whole set and moves
 * the turns out. The session sum and the latest-call usage bypass that reader and work on plain
 * counters through for_each_record.
 */
#include "agents/claude/claude_usage.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/claude/claude_record.hpp"
#include "agents/usage/pricing.hpp"
#include "agents/usage/shell_programs.hpp"
#include "util/json_value.hpp"
#include "util/jsonl_reader.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

namespace {

// Unsigned addition wraps, so a sum smaller than an operand means overflow: the largest value plus
// 1 gives 0, which is returned as the largest value instead.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// A count is a JSON number that is a non-negative integer; anything else is absent.
std::optional<uint64_t> count_of(std::optional<JsonElement> v) {
    if (!v) return std::nullopt;
    uint64_t n;
    // The simdjson getter returns an error code that is nonzero on failure, so -1, 1.5 and "7" all
    // become absent instead of 0.
    if (v->get_uint64().get(n)) return std::nullopt;
    return n;
}

std::optional<uint64_t> count_member(std::optional<JsonElement> obj, std::string_view key) {
    if (!obj) return std::nullopt;
    return count_of(json_member(*obj, key));
}

// Anything but an object, a JSON null included, counts as absent, so lookups can be chained
// without a check between them.
std::optional<JsonElement> object_member(std::optional<JsonElement> v, std::string_view key) {
    if (!v) return std::nullopt;
    auto m = json_member(*v, key);
    if (!m || !m->is_object()) return std::nullopt;
    return m;
}

// The usage of one "assistant" line, normalised and as observed.
void read_usage(std::optional<JsonElement> usage, UsageRecord& rec) {
    if (!usage) return;
    const auto input = count_member(usage, "input_tokens");
    const auto output = count_member(usage, "output_tokens");
    const auto creation = count_member(usage, "cache_creation_input_tokens");
    const auto read = count_member(usage, "cache_read_input_tokens");
    const auto split = object_member(usage, "cache_creation");
    const auto five = count_member(split, "ephemeral_5m_input_tokens");
    const auto hour = count_member(split, "ephemeral_1h_input_tokens");
    const auto thinking = count_member(object_member(usage, "output_tokens_details"), "thinking_tokens");

    TokenUsage& u = rec.usage;
    u.inputTokens = input.value_or(0);
    u.outputTokens = output.value_or(0);
    u.cacheReadInputTokens = read.value_or(0);
    const uint64_t splitSum = split ? add_saturating(five.value_or(0), hour.value_or(0)) : 0;
    // The flat count and the split may disagree, and the larger wins: a flat 100 with a split of
    // 30 and 90 gives 120, while a flat 100 without a split stays 100.
    u.cacheCreationInputTokens = std::max(creation.value_or(0), splitSum);
    // The one-hour count is a share of the creation count, not an addition to it, which is why the
    // total below leaves it out.
    u.cacheCreation1hInputTokens = std::min(split ? hour.value_or(0) : 0, u.cacheCreationInputTokens);
    u.reasoningOutputTokens = 0;
    u.total = u.inputTokens + u.outputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;

    rec.set_observed(Observed::Input, input);
    rec.set_observed(Observed::Output, output);
    rec.set_observed(Observed::CacheRead, read);
    // Unlike the normalised count above, the observed one takes the flat number whenever there is
    // one. The split stands in only when both halves are reported, since one half alone would
    // understate the sum.
    if (creation)
        rec.set_observed(Observed::CacheCreation, creation);
    else if (five && hour)
        rec.set_observed(Observed::CacheCreation, add_saturating(*five, *hour));
    const std::optional<uint64_t> creationSeen = rec.observed(Observed::CacheCreation);
    // A one-hour share larger than the observed creation count contradicts it and is not recorded:
    // 90 of 100 is kept, 120 of 100 is not.
    if (hour && creationSeen && *hour <= *creationSeen) rec.set_observed(Observed::CacheCreation1h, hour);
    rec.set_observed(Observed::Reasoning, thinking);
    // Stays absent when none of the four parts was reported, which keeps "nothing reported" apart
    // from a reported 0. With only input 10 and output 5 it is 15. Thinking tokens are not added.
    std::optional<uint64_t> total;
    for (const auto& part : {input, output, read, rec.observed(Observed::CacheCreation)})
        if (part) total = add_saturating(total.value_or(0), *part);
    rec.set_observed(Observed::Total, total);
}

// Values and observedPresent are copied together so that both describe the same line.
void take_observed(UsageRecord& into, const UsageRecord& from) {
    std::copy(std::begin(from.observedValues), std::end(from.observedValues), std::begin(into.observedValues));
    into.observedPresent = from.observedPresent;
}

// A later line of the same message merged into the record of its first line.
void merge_record(UsageRecord& e, UsageRecord&& n) {
    // On equal totals the later line wins. The cost moves along with the usage because it was
    // worked out from exactly those counts.
    if (n.usage.total >= e.usage.total) {
        e.usage = n.usage;
        e.cost = n.cost;
    }
    const size_t ne = e.reported_counts(), nn = n.reported_counts();
    const std::optional<uint64_t> te = e.observed(Observed::Total), tn = n.observed(Observed::Total);
    // The observed counts are chosen apart from the usage above: the line reporting more counts
    // wins, even with a smaller total. With equally many, the earlier line stays only if its total
    // is larger or the later line has none, so a tie of 500 and 500 goes to the later line.
    const bool keepE = nn < ne || (nn == ne && te && (!tn || *tn < *te));
    if (!keepE) take_observed(e, n);
    // A placeholder or empty model name must not replace a real one from an earlier line.
    if (!n.model.empty() && n.model != "<synthetic>") e.model = std::move(n.model);
    // Plain appending does not double a tool call that has an id, because build has already
    // dropped ids seen earlier in the file.
    for (auto& s : n.toolNames) e.toolNames.push_back(std::move(s));
    for (auto& s : n.shellPrograms) e.shellPrograms.push_back(std::move(s));
    for (auto& s : n.mcpServers) e.mcpServers.push_back(std::move(s));
    e.planExit = e.planExit || n.planExit;
    e.delegation = e.delegation || n.delegation;
    if (e.source && n.source && n.source->line > e.source->line) e.source->laterLines.push_back(n.source->line);
}

// Where a file reports cache reads but never a cache write, each rise of the
// read count is taken as written by the call that first read it.
void estimate_cache_writes(std::vector<UsageTurn>& turns) {
    // A single reported cache write anywhere in the file turns the estimate off for all of its
    // records.
    bool anyCreation = false, anyRead = false;
    for (const auto& t : turns)
        for (const auto& r : t.records) {
            anyCreation = anyCreation || r.usage.cacheCreationInputTokens > 0;
            anyRead = anyRead || r.usage.cacheReadInputTokens > 0;
        }
    if (anyCreation || !anyRead) return;
    // The highest read count so far. Reads of 0, 1000, 1000 and 1500 become writes of 0, 1000, 0
    // and 500 with reads of 0, 0, 1000 and 1000. A count that drops changes nothing and leaves the
    // mark where it was.
    uint64_t mark = 0;
    for (auto& t : turns)
        for (auto& r : t.records) {
            const uint64_t read = r.usage.cacheReadInputTokens;
            if (read <= mark) continue;
            TokenUsage& u = r.usage;
            u.cacheCreationInputTokens = read - mark;
            u.cacheReadInputTokens = mark;
            // The new write and read counts add up to the old read count, so read stands for both
            // here.
            u.total = u.inputTokens + u.outputTokens + u.reasoningOutputTokens + read;
            // The cost is worked out again because tokens have moved from the read counter to the
            // write counter.
            r.cost = u.total > 0 ? estimate_call_cost(r.model, u) : 0.0;
            mark = read;
        }
}

// Takes the last path component and strips every ".jsonl" ending, so "/s/abc.jsonl/" gives "abc".
// An empty result means that the path has no usable name, as with "/" or a name that is not UTF-8.
std::string session_id_of(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == ".." || name == "/" || !is_valid_utf8(name)) return {};
    while (name.ends_with(".jsonl")) name.remove_suffix(6);
    return std::string(name);
}

// A missing or unreadable timestamp gives 0.
int64_t line_time(JsonElement record) {
    auto t = json_string_member(record, "timestamp");
    return t ? parse_timestamp_ms(*t).value_or(0) : 0;
}

class UsageReader {
public:
    explicit UsageReader(const std::string& path)
        : path_(std::make_shared<const std::string>(path)), sessionId_(session_id_of(path)) {}

    void line(JsonElement record, uint64_t lineNo) {
        // Read before the type is looked at, so lines of any type update the folder and a user
        // line's own folder already applies to the turn it opens.
        if (auto cwd = json_string_member(record, "cwd")) cwd_ = std::string(*cwd);
        auto type = json_string_member(record, "type");
        if (type == "cost-state") {
            // The last readable duration wins; a line without a valid count leaves the earlier one
            // in place.
            if (auto d = count_of(json_member(record, "totalDuration"))) duration_ = d;
        } else if (type == "user") {
            open_turn(first_message_text(record).value_or(""), line_time(record));
        } else if (type == "assistant") {
            auto message = json_member(record, "message");
            if (!message) return;
            // Built even for a message id already known, since a later line can bring tool calls
            // that the first did not have.
            UsageRecord rec = build(*message, lineNo);
            // An assistant line ahead of any user line gets a turn with an empty prompt, because
            // the code below needs turns_.back() to exist.
            if (turns_.empty()) open_turn("", line_time(record));
            // Without an id there is nothing to match later lines against, so the record stands
            // alone.
            if (!rec.messageId) {
                turns_.back().records.push_back(std::move(rec));
                return;
            }
            // The stored pair is the place the record is about to take, so it must be computed
            // before the push. Indices are used because pointers would dangle when the vectors
            // grow.
            auto [it, fresh] = ids_.try_emplace(*rec.messageId, turns_.size() - 1, turns_.back().records.size());
            if (fresh) {
                turns_.back().records.push_back(std::move(rec));
            } else {
                // The merge goes to the turn where the id first appeared, even if a user line has
                // opened another turn since.
                merge_record(turns_[it->second.first].records[it->second.second], std::move(rec));
            }
        }
    }

    ClaudeUsage finish() {
        // Has to wait until all lines are merged, as it compares read counts across the whole
        // session. The turns are moved out next, so this is the reader's last call.
        estimate_cache_writes(turns_);
        return ClaudeUsage{std::move(turns_), duration_};
    }

private:
    void open_turn(std::string prompt, int64_t start) {
        UsageTurn t;
        t.prompt = std::move(prompt);
        t.cwd = cwd_;
        t.sessionId = sessionId_;
        t.startMs = start;
        turns_.push_back(std::move(t));
    }

    UsageRecord build(JsonElement message, uint64_t lineNo) {
        UsageRecord rec;
        read_usage(object_member(message, "usage"), rec);
        if (auto model = json_string_member(message, "model")) rec.model = std::string(*model);
        if (auto id = json_string_member(message, "id"); id && !id->empty()) rec.messageId = std::string(*id);
        rec.source = UsageSource{path_, lineNo};
        if (auto content = json_member(message, "content"); content && content->is_array()) {
            for (JsonElement block : simdjson::dom::array(*content)) {
                if (json_string_member(block, "type") != "tool_use") continue;
                auto name = json_string_member(block, "name");
                if (!name || name->empty()) continue;
                if (auto id = json_string_member(block, "id"); id && !id->empty()) {
                    // An id seen on any earlier line skips the whole block, so a repeated call
                    // adds no tool name, shell program, server or delegation mark.
                    if (!toolIds_.emplace(*id).second) continue;
                }
                if (*name == "Task" || *name == "Agent" || *name == "task_spawn") rec.delegation = true;
                if (*name == "Bash" || *name == "BashTool") {
                    if (auto input = json_member(block, "input")) {
                        // Input that is not a plain string is handed over as compact JSON text
                        // with sorted keys.
                        std::string text = input->is_string() ? std::string(std::string_view(*input))
                                                              : json_compact_sorted(*input);
                        if (auto program = shell_program(text)) rec.shellPrograms.push_back(std::move(*program));
                    }
                }
                if (auto server = mcp_server_name(*name)) rec.mcpServers.push_back(std::move(*server));
                rec.toolNames.emplace_back(*name);
            }
        }
        rec.planExit = std::find(rec.toolNames.begin(), rec.toolNames.end(), "ExitPlanMode") != rec.toolNames.end();
        // Comes after the usage and the model are filled in, since the estimate depends on both.
        rec.cost = rec.usage.total > 0 ? estimate_call_cost(rec.model, rec.usage) : 0.0;
        return rec;
    }

    std::shared_ptr<const std::string> path_;
    std::string sessionId_;
    std::string cwd_;
    std::vector<UsageTurn> turns_;
    std::optional<uint64_t> duration_;
    // Message id to turn index and record index. The pairs stay valid because turns and records
    // are only ever appended while lines are read.
    std::unordered_map<std::string, std::pair<size_t, size_t>> ids_;
    std::unordered_set<std::string> toolIds_;
};

// The usage object of a line: "message"."usage", else the top-level "usage".
std::optional<JsonElement> line_usage(JsonElement record) {
    if (auto message = json_member(record, "message"))
        if (auto usage = json_member(*message, "usage")) return usage;
    return json_member(record, "usage");
}

// Every line of the file that is one JSON value, until the end or the first
// read failure; gives false when the file cannot be opened.
template <class F>
bool for_each_record(const std::string& path, F&& f) {
    auto reader = JsonlLineReader::open(path);
    if (!reader) return false;
    // The parser is reused, and each parse invalidates the elements of the one before, so f must
    // copy whatever it wants to keep beyond its call.
    thread_local simdjson::dom::parser parser;
    while (auto line = reader->next()) {
        if (trim_white_space(*line).empty()) continue;
        JsonElement record;
        if (parse_record_line(parser, *line).get(record)) continue;
        f(record);
    }
    return true;
}

}  // namespace

// Reads only the flat counters; the five-minute and one-hour split that read_usage also weighs is
// not looked at.
TokenUsage token_usage_from_object(JsonElement usage) {
    TokenUsage u;
    u.inputTokens = count_of(json_member(usage, "input_tokens")).value_or(0);
    u.outputTokens = count_of(json_member(usage, "output_tokens")).value_or(0);
    u.cacheCreationInputTokens = count_of(json_member(usage, "cache_creation_input_tokens")).value_or(0);
    u.cacheReadInputTokens = count_of(json_member(usage, "cache_read_input_tokens")).value_or(0);
    u.total = u.inputTokens + u.outputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
    return u;
}

Result<ClaudeUsage> claude_usage_records(const std::string& path) {
    auto reader = JsonlLineReader::open(path);
    if (!reader) return std::unexpected("Cannot open Claude history: " + reader.error());
    UsageReader usage(path);
    thread_local simdjson::dom::parser parser;
    uint64_t lineNo = 0;
    while (auto line = reader->next()) {
        // Counted before blank and unparsable lines are skipped, so that a record's source line
        // matches the line in the file.
        ++lineNo;
        if (trim_white_space(*line).empty()) continue;
        JsonElement record;
        if (parse_record_line(parser, *line).get(record)) continue;
        usage.line(record, lineNo);
    }
    // The loop ends the same way at the end of the file and on a failure; only error() tells them
    // apart.
    if (reader->error()) return std::unexpected("Cannot read Claude history: " + *reader->error());
    return usage.finish();
}

TokenUsage claude_session_usage_sum(const std::string& path) {
    // Claude Code repeats one response's usage on every line it streams, so a
    // response is counted once: by its message id, else by its request id,
    // keeping its largest usage (the last streamed line carries the final
    // output count). Lines naming neither are each counted.
    std::vector<TokenUsage> calls;
    // Maps an id to its index in calls. Totals of 120 and then 150 under one id, plus a line of 30
    // without an id, add up to 180.
    std::unordered_map<std::string, size_t> seen;
    for_each_record(path, [&](JsonElement record) {
        auto usage = line_usage(record);
        if (!usage) return;
        TokenUsage u = token_usage_from_object(*usage);
        std::optional<std::string_view> key;
        if (auto message = json_member(record, "message")) key = json_string_member(*message, "id");
        if (!key || key->empty()) key = json_string_member(record, "requestId");
        if (!key || key->empty()) {
            calls.push_back(u);
            return;
        }
        auto [it, fresh] = seen.try_emplace(std::string(*key), calls.size());
        if (fresh)
            calls.push_back(u);
        else if (u.total >= calls[it->second].total)
            calls[it->second] = u;
    });
    TokenUsage sum;
    for (const TokenUsage& u : calls) {
        sum.inputTokens += u.inputTokens;
        sum.outputTokens += u.outputTokens;
        sum.cacheCreationInputTokens += u.cacheCreationInputTokens;
        sum.cacheReadInputTokens += u.cacheReadInputTokens;
    }
    sum.total = sum.inputTokens + sum.outputTokens + sum.cacheCreationInputTokens + sum.cacheReadInputTokens;
    return sum;
}

TokenUsage claude_message_usage(const std::string& path) {
    TokenUsage last;
    for_each_record(path, [&](JsonElement record) {
        auto usage = line_usage(record);
        if (!usage) return;
        TokenUsage u = token_usage_from_object(*usage);
        // A line with output tokens only does not replace the previous usage.
        if (u.inputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens != 0) last = u;
    });
    return last;
}

}  // namespace tallow
