/*
 * Turns the running token totals of a Codex rollout into the usage of single model calls, and that
 * usage into usage records. Counter objects are parsed with an absent counter kept apart from a
 * zero; token_count_usage subtracts the previous snapshot of the same rate limit, kept in
 * UsageCountState; the counters then pass through normalize_token_usage into a record with its
 * cost. The state is both read and replaced at each event, so events must come in the order
 * written, with commit_file between two files. The debug texts feed the ids by which repeated
 * reports are recognised.
 */
#include "agents/codex/token_counts.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "agents/usage/pricing.hpp"

namespace tallow {

namespace {

// Absent and zero count alike here, unlike in Counters equality, where they differ.
bool has_use(const std::optional<uint64_t>& v) { return v && *v != 0; }

bool any_use(const Counters& c) {
    return has_use(c.input) || has_use(c.output) || has_use(c.read) || has_use(c.write) || has_use(c.reasoning) ||
           has_use(c.total);
}

std::optional<uint64_t> either(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
    return a ? a : b;
}

// Chosen counter by counter: a zero in `first` still wins, and only an absent counter is filled
// from `second`.
Counters merge_prefer(const Counters& first, const Counters& second) {
    return {either(first.input, second.input),         either(first.output, second.output),
            either(first.read, second.read),           either(first.write, second.write),
            either(first.reasoning, second.reasoning), either(first.total, second.total)};
}

// A counter missing on either side has no known difference. A fall is floored, since unsigned
// subtraction would wrap: 5 after 8 gives 0.
std::optional<uint64_t> floor_diff(const std::optional<uint64_t>& now, const std::optional<uint64_t>& before) {
    if (!now || !before) return std::nullopt;
    return *now >= *before ? *now - *before : 0;
}

std::optional<Counters> delta_of(const Counters& now, const Counters& before) {
    // A running total that falls means the count started over, so the new totals are themselves
    // the usage: total 120 after 900 gives 120, not 0. Input decides only when one of the totals
    // is absent; a fall in another counter alone is floored by floor_diff.
    bool reset = false;
    if (now.total && before.total) reset = *now.total < *before.total;
    else if (now.input && before.input) reset = *now.input < *before.input;
    if (reset) return now;
    Counters d{floor_diff(now.input, before.input),         floor_diff(now.output, before.output),
               floor_diff(now.read, before.read),           floor_diff(now.write, before.write),
               floor_diff(now.reasoning, before.reasoning), floor_diff(now.total, before.total)};
    return d;
}

void opt_text(std::string& out, const std::optional<uint64_t>& v) {
    if (!v) {
        out += "None";
        return;
    }
    // The largest 64-bit value has 20 digits, so the buffer has room. std::to_chars writes no
    // terminator, hence the explicit end.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *v).ptr;
    out += "Some(";
    out.append(digits, end);
    out += ')';
}

// Appended to `out`: a snapshot's key is worked out for most token lines, so
// its text is built in one buffer.
void append_debug_text(std::string& out, const Counters& c) {
    // Names and order are part of the ids built from this text; changing either would stop new ids
    // from matching those made before.
    const std::pair<const char*, const std::optional<uint64_t>*> fields[] = {
        {"input", &c.input}, {"output", &c.output},       {"read", &c.read},
        {"write", &c.write}, {"reasoning", &c.reasoning}, {"total", &c.total}};
    out += "Counters { ";
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i) out += ", ";
        out += fields[i].first;
        out += ": ";
        opt_text(out, *fields[i].second);
    }
    out += " }";
}

void append_optional_counters(std::string& out, const std::optional<Counters>& c) {
    if (!c) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug_text(out, *c);
    out += ')';
}

// Compared by subtraction, so the test itself cannot overflow.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// A limit id not met in this file keeps its older carried snapshot. `last` is dropped so that the
// next file's first event is not taken for a repeat of it, while seen_ids stays and catches calls
// repeated across files.
void UsageCountState::commit_file() {
    for (auto& [id, snap] : current) carried.insert_or_assign(id, std::move(snap));
    current.clear();
    last.reset();
}

std::optional<uint64_t> json_u64(cj::Json v) {
    using T = simdjson::dom::element_type;
    // simdjson gives the unsigned type only to integers above the signed range, so ordinary counts
    // arrive as INT64 and both types must be handled. The type check is what permits value_unsafe.
    if (v.type() == T::UINT64) return v.get_uint64().value_unsafe();
    if (v.type() == T::INT64) {
        int64_t i = v.get_int64().value_unsafe();
        if (i >= 0) return uint64_t(i);
    }
    return std::nullopt;
}

std::optional<Counters> parse_token_usage(std::optional<cj::Json> value) {
    if (!value || !cj::is_object(*value)) return std::nullopt;
    // One pass over the members rather than a look-up per name (two counter
    // objects on each of a rollout's many token lines); the last of a
    // repeated name counts, as in a look-up.
    enum { Input, Output, Cached, CacheRead, CacheWrite, CacheCreation, Reasoning, Total, Names };
    static constexpr std::string_view kNames[Names] = {
        "input_tokens",           "output_tokens",      "cached_input_tokens",
        "cache_read_input_tokens", "cache_write_input_tokens", "cache_creation_input_tokens",
        "reasoning_output_tokens", "total_tokens"};
    std::optional<cj::Json> found[Names];
    for (auto field : simdjson::dom::object(*value))
        for (int k = 0; k < Names; ++k)
            if (field.key == kNames[k]) {
                found[k] = field.value;
                break;
            }
    const auto at = [&](int k) { return found[k] ? json_u64(*found[k]) : std::nullopt; };
    Counters c;
    c.input = at(Input);
    c.output = at(Output);
    // The second name is used when the first is absent or not a valid count; a first value of 0
    // still wins.
    c.read = either(at(Cached), at(CacheRead));
    c.write = either(at(CacheWrite), at(CacheCreation));
    c.reasoning = at(Reasoning);
    c.total = at(Total);
    // An object with no readable counter gives none, whereas one whose counters are all 0 is
    // returned and left to the caller to judge.
    if (!c.input && !c.output && !c.read && !c.write && !c.reasoning && !c.total) return std::nullopt;
    return c;
}

namespace {

// The first of "response_id" and "request_id" of an object that is a string
// not empty, each the last of its name; with `info`, the last "info" member.
std::optional<std::string_view> own_request_id(cj::Json object, std::optional<cj::Json>* info) {
    std::optional<cj::Json> response, request;
    for (auto field : simdjson::dom::object(object)) {
        if (field.key == "response_id") response = field.value;
        else if (field.key == "request_id") request = field.value;
        else if (info && field.key == "info") *info = field.value;
    }
    // An empty or non-string response_id does not end the search; request_id is tried next.
    for (const std::optional<cj::Json>& v : {response, request})
        if (auto s = cj::as_str(v); s && !s->empty()) return s;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> response_id_of(cj::Json payload) {
    // As the paths /response_id, /request_id, /info/response_id and
    // /info/request_id tried in turn, each object's members read once.
    if (!cj::is_object(payload)) return std::nullopt;
    std::optional<cj::Json> info;
    // The same pass also fills `info`, which is looked into only when the payload has no usable id
    // of its own.
    if (auto id = own_request_id(payload, &info)) return id;
    if (!info || !cj::is_object(*info)) return std::nullopt;
    return own_request_id(*info, nullptr);
}

std::optional<TokenCountResult> token_count_usage(UsageCountState& state, cj::Json payload, bool continuation) {
    auto info = cj::member(payload, "info");
    if (!info) return std::nullopt;
    Snapshot snap;
    snap.total = parse_token_usage(cj::member(*info, "total_token_usage"));
    snap.last = parse_token_usage(cj::member(*info, "last_token_usage"));
    if (!snap.total && !snap.last) return std::nullopt;
    std::string limit_id(cj::str_at(payload, "/rate_limits/limit_id").value_or(""));

    // Copies, because the map entry is overwritten below, before the difference is taken.
    std::optional<Snapshot> current, carried;
    if (auto it = state.current.find(limit_id); it != state.current.end()) current = it->second;
    // Totals of an earlier file serve as the baseline only in a continuation, and only until this
    // file has its own snapshot for the limit.
    if (continuation && !current) {
        if (auto it = state.carried.find(limit_id); it != state.carried.end()) carried = it->second;
    }
    // An event without a response id that restates a known snapshot is a repeat. `last` is
    // compared whatever its limit id, so the same counts restated under another limit are caught
    // too.
    bool repeat = !response_id_of(payload) && snap.total && any_use(*snap.total) &&
                  ((current && *current == snap) || (carried && *carried == snap) || (state.last && *state.last == snap));

    // Stored ahead of the returns below, so an event that yields no usage still moves the
    // baseline. A snapshot without totals leaves the limit's earlier one in place.
    state.last = snap;
    if (snap.total) state.current.insert_or_assign(limit_id, snap);
    // An empty usage with a snapshot tells the caller that the event was read but counts nothing,
    // unlike the plain none above.
    if (repeat) return TokenCountResult{std::nullopt, snap};

    std::optional<Counters> delta;
    const std::optional<Snapshot>& previous = current ? current : carried;
    if (snap.total) {
        // With no baseline, a continuation's total may include calls of earlier files, so no
        // difference is claimed and only the event's own last counts can be used.
        if (continuation && !current && !carried) delta = std::nullopt;
        else if (!previous) delta = snap.total;
        else if (!previous->total) delta = snap.total;  // nothing to subtract from
        else delta = delta_of(*snap.total, *previous->total);
    }

    // The call's own counts win and the difference fills their gaps: with last input 480 and no
    // reasoning, and a difference of input 500 and reasoning 30, the usage is input 480, reasoning
    // 30.
    std::optional<Counters> usage;
    if (!snap.last || !any_use(*snap.last)) usage = delta;
    else if (!delta) usage = snap.last;
    else usage = merge_prefer(*snap.last, *delta);

    if (!usage || !any_use(*usage)) return TokenCountResult{std::nullopt, snap};
    return TokenCountResult{usage, snap};
}

bool mark_response_id_seen(UsageCountState& state, const std::string& key) { return !state.seen_ids.insert(key).second; }

void normalize_token_usage(const Counters& c, UsageRecord& r) {
    uint64_t read = c.read.value_or(0), write = c.write.value_or(0);
    TokenUsage u;
    // Input includes the cached tokens, which are recorded apart: input 1000 with read 600 and
    // write 100 leaves 300. Each step is floored at zero.
    if (c.input) {
        uint64_t in = *c.input >= read ? *c.input - read : 0;
        u.inputTokens = in >= write ? in - write : 0;
    }
    std::optional<uint64_t> output = c.output;
    // Output can be recovered from the total: total 1200 with input 1000 gives 200. A total below
    // the input leaves it unknown.
    if (!output && c.input && c.total && *c.total >= *c.input) output = *c.total - *c.input;
    u.outputTokens = output.value_or(0);
    u.cacheCreationInputTokens = write;
    u.cacheReadInputTokens = read;
    u.total = u.inputTokens + u.outputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
    r.usage = u;

    // The record's input excludes cache reads, so it counts as observed only when both figures
    // were given; otherwise u.inputTokens is just the best available number.
    r.set_observed(Observed::Input, c.input && c.read ? std::optional<uint64_t>(u.inputTokens) : std::nullopt);
    r.set_observed(Observed::Output, output);
    r.set_observed(Observed::CacheRead, c.read);
    r.set_observed(Observed::CacheCreation, c.write);
    r.set_observed(Observed::Reasoning, c.reasoning);
    r.set_observed(Observed::CacheCreation1h, std::nullopt);
    // A reported total is taken as it stands. Failing that, the observed parts are summed;
    // reasoning is not among them, and with none observed the total stays unknown.
    if (c.total) {
        r.set_observed(Observed::Total, c.total);
    } else if (r.has_observed(Observed::Input) || r.has_observed(Observed::Output) ||
               r.has_observed(Observed::CacheRead) || r.has_observed(Observed::CacheCreation)) {
        uint64_t sum = 0;
        for (Observed f : {Observed::Input, Observed::Output, Observed::CacheRead, Observed::CacheCreation})
            if (auto v = r.observed(f)) sum = sat_add(sum, *v);
        r.set_observed(Observed::Total, sum);
    } else {
        r.set_observed(Observed::Total, std::nullopt);
    }
}

UsageRecord new_usage_record(const Counters& usage, cj::Json payload, std::string_view fallback_model,
                             std::optional<std::string> id) {
    UsageRecord r;
    normalize_token_usage(usage, r);
    // "/info/model" is tried only when the payload has no "model" member; a member that is empty
    // or not a string leads straight to the fallback.
    std::optional<cj::Json> chosen = cj::member(payload, "model");
    if (!chosen) chosen = cj::pointer(payload, "/info/model");
    auto model = cj::as_str(chosen);
    r.model = std::string(model && !model->empty() ? *model : fallback_model);
    // Needs the normalized usage and the chosen model, so it comes after both.
    r.cost = estimate_call_cost(r.model, r.usage);
    r.messageId = std::move(id);
    r.extraFlag = true;  // priceable: read from a token line
    r.priceSource = PriceSource::NotYetPriced;
    return r;
}

std::string debug_text(const Counters& c) {
    std::string out;
    out.reserve(160);
    append_debug_text(out, c);
    return out;
}

std::string debug_text(const Snapshot& s) {
    std::string out;
    out.reserve(320);
    out += "Snapshot { total: ";
    append_optional_counters(out, s.total);
    out += ", last: ";
    append_optional_counters(out, s.last);
    out += " }";
    return out;
}

}  // namespace tallow
