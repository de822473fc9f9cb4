/*
 * Prices model calls from one shared table and turns model ids into display labels. The table is
 * an immutable map behind a shared pointer: an install swaps the pointer under the lock, and
 * readers copy it and then search without the lock. Ids are matched in widening steps, from the
 * raw id to one without its "@" part and date, then to an alias or "provider/model" key. Estimates
 * and usage records go on to an average price when nothing matches, while exact resolution reports
 * no price. A statistics run takes a snapshot first and prices its records against that copy.
 */
#include "agents/usage/pricing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tallow {

namespace {

// Never destroyed: a refresh thread still running when the program exits may
// install its table after the static objects are gone.
std::shared_mutex& g_table_lock = *new std::shared_mutex;
std::shared_ptr<const PriceTable>& g_table = *new std::shared_ptr<const PriceTable>;  // none until the first install
// Counts installs only; creating the empty table leaves it alone. It is atomic so that it can be
// read without the table lock.
std::atomic<uint64_t> g_generation{0};

// Providers whose name stays in the alternate key, as "provider/model"; for other ids the path is
// dropped. The comparison is case-sensitive.
constexpr std::array<std::string_view, 16> kSecondaryProviders = {
    "zai",        "xiaomi",     "cohere",     "minimax",    "alibaba",       "zhipuai",
    "stepfun",    "mistral",    "deepseek",   "moonshotai", "minimax-cn",    "alibaba-cn",
    "stepfun-ai", "volcengine", "moonshotai-cn", "tencent-tokenhub",
};

struct Alias {
    std::string_view from, to;
};
// Matched against the whole name, not a prefix. Labels pass through here too, so "gpt-5-fast" is
// both priced and shown as "gpt-5".
constexpr std::array<Alias, 9> kAliases = {{
    {"claude-opus-4.8", "claude-opus-4-8"},
    {"claude-opus-4.7", "claude-opus-4-7"},
    {"claude-opus-4.6", "claude-opus-4-6"},
    {"claude-opus-4.5", "claude-opus-4-5"},
    {"claude-sonnet-4.6", "claude-sonnet-4-6"},
    {"claude-sonnet-4.5", "claude-sonnet-4-5"},
    {"claude-haiku-4.5", "claude-haiku-4-5"},
    {"gpt-5-fast", "gpt-5"},
    {"gpt-5.2-low", "gpt-5"},
}};

// Empty parts are kept, so "a--b" gives "a", "" and "b", and an empty input gives one empty part.
// Callers may therefore read parts[0] unchecked. The parts are views into `s`.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::vector<std::string_view> split_slash(std::string_view s) { return split_on(s, '/'); }

// Looks for "-" and exactly eight digits at the end: "m-12345678" becomes "m". The digits are not
// checked to form a real date.
std::optional<std::string_view> strip_date_suffix(std::string_view s) {
    if (s.size() < 9 || s[s.size() - 9] != '-') return std::nullopt;
    for (size_t i = s.size() - 8; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    return s.substr(0, s.size() - 9);
}

// The "@" part goes first, since a date in front of it only then stands at the end: "m-12345678@x"
// becomes "m". The result points into `model`.
std::string_view normalized_id(std::string_view model) {
    std::string_view base = model.substr(0, model.find('@'));
    return strip_date_suffix(base).value_or(base);
}

// Only the segments before the last count, in any letter case: "x/Ollama/m" is local, a bare
// "ollama" is not.
bool is_local_model(std::string_view s) {
    auto parts = split_slash(s);
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        for (std::string_view local : {"local", "ollama", "custom"})
            if (iequals_ascii(parts[i], local)) return true;
    return false;
}

// Only the last two segments matter: "x/deepseek/m" gives "deepseek/m".
std::optional<std::string> provider_model_key(std::string_view s) {
    auto parts = split_slash(s);
    if (parts.size() < 2) return std::nullopt;
    std::string_view provider = parts[parts.size() - 2];
    for (auto p : kSecondaryProviders)
        if (p == provider) return std::string(provider) + "/" + std::string(parts.back());
    return std::nullopt;
}

std::string_view model_alias(std::string_view s) {
    for (const Alias& a : kAliases)
        if (a.from == s) return a.to;
    return s;
}

// The local test comes first, or "ollama/deepseek/m" would take the price of the hosted
// "deepseek/m". A provider key is returned without an alias; otherwise the last segment is, so
// "x/claude-opus-4.8" gives "claude-opus-4-8".
std::optional<std::string> alternate_key(std::string_view normalized) {
    if (is_local_model(normalized)) return std::nullopt;
    if (auto key = provider_model_key(normalized)) return key;
    size_t slash = normalized.rfind('/');
    return std::string(model_alias(slash == std::string_view::npos ? normalized : normalized.substr(slash + 1)));
}

// The lock covers only the pointer copy. The copy keeps its table alive after a later install; it
// is null before the first table exists.
std::shared_ptr<const PriceTable> live_table() {
    std::shared_lock lock(g_table_lock);
    return g_table;
}

// The full Unicode upper-case mapping of the first character ("ß" -> "SS").
std::string capitalize_first(std::string_view s) {
    if (s.empty()) return {};
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    std::string rest(s.substr(static_cast<size_t>(i)));
    // A malformed first character leaves the text unchanged.
    if (c < 0) return std::string(s);
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, c);
    UChar out[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t out_len = u_strToUpper(out, 16, in, in_len, "", &status);
    if (U_FAILURE(status)) return std::string(s);
    // 16 UTF-16 units need at most 48 bytes in UTF-8, so 64 are enough.
    char buf[64];
    int32_t buf_len = 0;
    u_strToUTF8(buf, sizeof buf, &buf_len, out, out_len, &status);
    if (U_FAILURE(status)) return std::string(s);
    return std::string(buf, static_cast<size_t>(buf_len)) + rest;
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// model_label takes the first row that fits, so "o3-mini-high" must meet "o3-mini" before "o3".
struct LabelRow {
    std::string_view prefix, label;
};
// Longest prefix first; rows of equal length keep their order.
constexpr std::array<LabelRow, 12> kLabels = {{
    {"claude-3-7-sonnet", "Sonnet 3.7"},
    {"claude-3-5-sonnet", "Sonnet 3.5"},
    {"codex-mini-latest", "Codex Mini"},
    {"claude-3-5-haiku", "Haiku 3.5"},
    {"claude-3-opus", "Opus 3"},
    {"o4-mini", "o4-mini"},
    {"o3-mini", "o3-mini"},
    {"o1-mini", "o1-mini"},
    {"o3-pro", "o3-pro"},
    {"o1-pro", "o1-pro"},
    {"o3", "o3"},
    {"o1", "o1"},
}};

}  // namespace

void create_pricing_table() {
    std::unique_lock lock(g_table_lock);
    // Tested under the exclusive lock, so a table installed just before is not replaced by an
    // empty one.
    if (!g_table) g_table = std::make_shared<const PriceTable>();
}

void install_pricing_table(PriceTable table) {
    auto fresh = std::make_shared<const PriceTable>(std::move(table));
    {
        std::unique_lock lock(g_table_lock);
        g_table = std::move(fresh);
    }
    // Raised after the swap: whoever sees the new number also finds that table or a later one.
    g_generation.fetch_add(1);
}

uint64_t pricing_generation() { return g_generation.load(); }

uint64_t pricing_model_count() {
    auto table = live_table();
    return table ? table->size() : 0;
}

std::optional<ModelCosts> lookup_model_costs(const PriceTable& table, std::string_view model) {
    if (model.empty() || table.empty()) return std::nullopt;
    // The raw id wins, so a dated entry of its own goes before the undated one.
    if (auto it = table.find(std::string(model)); it != table.end()) return it->second;
    const std::string_view normalized = normalized_id(model);
    if (auto it = table.find(std::string(normalized)); it != table.end()) return it->second;
    auto alt = alternate_key(normalized);
    if (!alt) return std::nullopt;
    const PriceTable::value_type* best = nullptr;
    for (const auto& entry : table) {
        const std::string& key = entry.first;
        // A prefix must end where a "-" follows: key "gpt-5" fits "gpt-5-codex" but not "gpt-50".
        const bool matches = key == *alt || (alt->size() > key.size() && alt->starts_with(key) && (*alt)[key.size()] == '-');
        // The longest key is the most specific. Two different keys of equal length cannot both
        // fit, so the map's unspecified order does not affect the result.
        if (matches && (best == nullptr || key.size() > best->first.size())) best = &entry;
    }
    if (best == nullptr) return std::nullopt;
    return best->second;
}

std::optional<ModelCosts> fallback_model_costs(const PriceTable& table) {
    if (table.empty()) return std::nullopt;
    ModelCosts sum;
    int present = 0;
    for (const char* key : {"claude-sonnet-4-6", "claude-opus-4-7", "claude-opus-4-8"}) {
        auto it = table.find(key);
        if (it == table.end()) continue;
        sum.input += it->second.input;
        sum.output += it->second.output;
        sum.cache_write += it->second.cache_write;
        sum.cache_read += it->second.cache_read;
        // Only entries found count in the divisor: with two present at 3 and 5 the average is 4,
        // not 8 / 3.
        ++present;
    }
    if (present == 0) return std::nullopt;
    const double n = present;
    return ModelCosts{sum.input / n, sum.output / n, sum.cache_write / n, sum.cache_read / n, 0};
}

double call_cost(const ModelCosts& c, const TokenUsage& u) {
    // The multiplier is the double 1.6 - 1.0, not the double nearest to 0.6.
    constexpr double kOneHourExtra = 1.6 - 1.0;
    double cost = static_cast<double>(u.inputTokens) * c.input + static_cast<double>(u.outputTokens) * c.output;
    // Reasoning tokens are charged on top of outputTokens, so a count must not stand in both
    // fields.
    cost += static_cast<double>(u.reasoningOutputTokens) * c.output;
    cost += static_cast<double>(u.cacheCreationInputTokens) * c.cache_write;
    // Adds only the surcharge, because the line above already charges the base price when these
    // tokens are also in the creation count. With 1000 created, 400 of them one-hour, at price 1:
    // 1000 + 240 = 1240.
    cost += (static_cast<double>(u.cacheCreation1hInputTokens) * c.cache_write) * kOneHourExtra;
    cost += static_cast<double>(u.cacheReadInputTokens) * c.cache_read;
    return cost;
}

double estimate_call_cost(std::string_view model, const TokenUsage& usage) {
    // The table is shared immutably: holding it keeps it alive after the lock.
    auto table = live_table();
    if (!table) return 0.0;
    if (auto costs = lookup_model_costs(*table, model)) return call_cost(*costs, usage);
    table = live_table();  // an install in between is seen here, as with a second read lock
    // No second null check is needed: once set, the shared pointer is only ever replaced by
    // another table.
    if (auto costs = fallback_model_costs(*table)) return call_cost(*costs, usage);
    return 0.0;
}

std::optional<double> resolve_model_costs(std::string_view model, const TokenUsage& usage) {
    auto table = live_table();
    if (model.empty() || !table || table->empty()) return std::nullopt;
    const std::string_view normalized = normalized_id(model);
    std::vector<std::string> candidates{std::string(model)};
    // Skips repeats, as an id without "@" or date is its own normalised form. The order of adding
    // is the order of preference.
    auto add = [&](std::string c) {
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
    };
    add(std::string(normalized));
    if (auto alt = alternate_key(normalized)) add(std::move(*alt));
    for (const auto& c : candidates)
        if (auto it = table->find(c); it != table->end()) return call_cost(it->second, usage);
    // Runs only after every exact key failed, so an entry that itself ends in "-free" wins.
    // "x/m-free" tries "x/m-free" and "m-free", then "x/m" and "m".
    for (const auto& c : candidates) {
        if (!c.ends_with("-free")) continue;
        if (auto it = table->find(c.substr(0, c.size() - 5)); it != table->end()) return call_cost(it->second, usage);
    }
    return std::nullopt;
}

PricingSnapshot take_pricing_snapshot() {
    PricingSnapshot snap;
    if (auto table = live_table()) snap.table = *table;
    // Worked out once here, so pricing a record does not repeat the average.
    snap.fallback = fallback_model_costs(snap.table);
    return snap;
}

void price_usage_record(const PricingSnapshot& snapshot, UsageRecord& r) {
    if (r.calls == 0) return;
    // A record with calls but no reported tokens skips the lookup and ends with cost 0 and no
    // source.
    const bool has_usage = r.usage.total != 0 || r.reported_counts() != 0;
    if (has_usage) {
        std::optional<ModelCosts> costs = lookup_model_costs(snapshot.table, r.model);
        PriceSource source = PriceSource::Catalogue;
        if (!costs && snapshot.fallback) {
            costs = snapshot.fallback;
            source = PriceSource::Estimated;
        }
        if (costs) {
            r.cost = call_cost(*costs, r.usage);
            r.priceSource = source;
            r.unpriced = false;
            // Cleared for both sources; a fallback price shows only in priceSource.
            r.estimated = false;
            return;
        }
    }
    r.cost = 0.0;
    r.priceSource = PriceSource::None;
    r.estimated = false;
    // An empty table marks even a record without tokens; otherwise only a non-zero total does.
    r.unpriced = snapshot.table.empty() || r.usage.total != 0;
}

std::string model_label(std::string_view model) {
    std::string_view key = normalized_id(model);
    // Cuts at the first slash, not the last: "a/b/m" becomes "b/m".
    if (size_t slash = key.find('/'); slash != std::string_view::npos) key = key.substr(slash + 1);
    key = model_alias(key);
    if (key.size() >= 7 && key.starts_with("claude-")) {
        auto parts = split_on(key.substr(7), '-');
        const std::string_view family = parts[0];
        const char* label = family == "opus" ? "Opus" : family == "haiku" ? "Haiku" : family == "sonnet" ? "Sonnet" : nullptr;
        // Every part after the family must be digits: "claude-opus-4-8" gives "Opus 4.8". Ids such
        // as "claude-3-opus", with no family in front, fall through to the label rows.
        bool numeric = label != nullptr && parts.size() >= 2;
        for (size_t i = 1; numeric && i < parts.size(); ++i) numeric = all_ascii_digits(parts[i]);
        if (numeric) {
            std::string out = std::string(label) + " ";
            for (size_t i = 1; i < parts.size(); ++i) {
                if (i > 1) out += '.';
                out += parts[i];
            }
            return out;
        }
    } else if (key.size() >= 4 && key.starts_with("gpt-")) {
        auto parts = split_on(key.substr(4), '-');
        // A bare "gpt-" has no version and stays as it is.
        if (!parts[0].empty()) {
            std::string out = "GPT-" + std::string(parts[0]);
            for (size_t i = 1; i < parts.size(); ++i) out += " " + capitalize_first(parts[i]);
            return out;
        }
    } else if (key.size() >= 5 && key.starts_with("grok-")) {
        std::string out = "Grok Build";
        for (auto part : split_on(key.substr(5), '-')) out += " " + capitalize_first(part);
        return out;
    }
    // Also reached by "claude-" and "gpt-" ids whose branch above did not return.
    for (const LabelRow& row : kLabels)
        if (key.starts_with(row.prefix)) return std::string(row.label);
    return std::string(key);
}

}  // namespace tallow
