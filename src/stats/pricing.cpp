/*
 * Keeps one process-wide price table and turns a model name and its token counts into a cost.
 * Installing puts a whole new immutable table in place and then raises a generation number;
 * readers copy the shared pointer under the lock and do their lookups without it. A name is tried
 * exactly, then without its "@" part and date, then through an alternate key that may match by
 * prefix. If nothing matches, the average of a few fixed models is charged, and before the first
 * install the estimate is 0.
 */
#include "stats/pricing.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/text.hpp"

namespace tallow {

namespace {

std::shared_mutex g_table_lock;
std::shared_ptr<const PriceTable> g_table;  // none until the first install
std::atomic<uint64_t> g_generation{0};

constexpr std::array<std::string_view, 16> kSecondaryProviders = {
    "zai",        "xiaomi",     "cohere",     "minimax",    "alibaba",       "zhipuai",
    "stepfun",    "mistral",    "deepseek",   "moonshotai", "minimax-cn",    "alibaba-cn",
    "stepfun-ai", "volcengine", "moonshotai-cn", "tencent-tokenhub",
};

struct Alias {
    std::string_view from, to;
};
// Compared with the whole last path segment, after the "@" part and date are gone. The dotted
// spellings need an entry because the prefix rule in lookup_model_costs accepts only '-' after a
// key.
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

// The parts are views into `s`. Empty parts are kept ("a//b" gives "a", "", "b"), so the result
// holds at least one part and callers may use back().
std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

std::optional<std::string_view> strip_date_suffix(std::string_view s) {
    // Only a '-' and eight digits at the very end count: "m-20250929" gives "m", while
    // "m-2025-09-29" stays whole.
    if (s.size() < 9 || s[s.size() - 9] != '-') return std::nullopt;
    for (size_t i = s.size() - 8; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    return s.substr(0, s.size() - 9);
}

std::string_view normalized_id(std::string_view model) {
    // The "@" part goes first so that a date before it stands at the end: "m-20250929@x" becomes
    // "m".
    std::string_view base = model.substr(0, model.find('@'));
    return strip_date_suffix(base).value_or(base);
}

bool is_local_model(std::string_view s) {
    auto parts = split_slash(s);
    // The last part is the model's own name and is not tested: "ollama/m" is local, a bare
    // "ollama" is not.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        for (std::string_view local : {"local", "ollama", "custom"})
            if (iequals_ascii(parts[i], local)) return true;
    return false;
}

std::optional<std::string> provider_model_key(std::string_view s) {
    auto parts = split_slash(s);
    if (parts.size() < 2) return std::nullopt;
    // Only the last two parts matter: "x/deepseek/m" gives "deepseek/m".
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

std::optional<std::string> alternate_key(std::string_view normalized) {
    // A local model gets no alternate key, so only an exact table key can price it, not a similar
    // name's prefix.
    if (is_local_model(normalized)) return std::nullopt;
    // Tried before the path is cut, since the cut below would lose the provider.
    if (auto key = provider_model_key(normalized)) return key;
    size_t slash = normalized.rfind('/');
    return std::string(model_alias(slash == std::string_view::npos ? normalized : normalized.substr(slash + 1)));
}

std::shared_ptr<const PriceTable> live_table() {
    std::shared_lock lock(g_table_lock);
    return g_table;
}

}  // namespace

void install_pricing_table(PriceTable table) {
    // Built before the lock is taken, so readers wait only for a pointer move.
    auto fresh = std::make_shared<const PriceTable>(std::move(table));
    {
        std::unique_lock lock(g_table_lock);
        g_table = std::move(fresh);
    }
    // Raised after the swap: whoever sees the new number also finds that table or a later one.
    g_generation.fetch_add(1);
}

uint64_t pricing_generation() { return g_generation.load(); }

std::optional<ModelCosts> lookup_model_costs(const PriceTable& table, std::string_view model) {
    if (model.empty() || table.empty()) return std::nullopt;
    if (auto it = table.find(std::string(model)); it != table.end()) return it->second;
    const std::string_view normalized = normalized_id(model);
    if (auto it = table.find(std::string(normalized)); it != table.end()) return it->second;
    auto alt = alternate_key(normalized);
    if (!alt) return std::nullopt;
    const PriceTable::value_type* best = nullptr;
    for (const auto& entry : table) {
        const std::string& key = entry.first;
        // A key matches whole or as a prefix ending at a '-'. For "gpt-5-mini-high" both "gpt-5"
        // and "gpt-5-mini" match and the longer wins below; "gpt-50" does not match "gpt-5". The
        // size test keeps the index within the string.
        const bool matches = key == *alt || (alt->size() > key.size() && alt->starts_with(key) && (*alt)[key.size()] == '-');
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
        ++present;
    }
    if (present == 0) return std::nullopt;
    // Divides by the models found, not by those asked for: with inputs 3 and 5 and the third model
    // absent, the average is 4.
    const double n = present;
    return ModelCosts{sum.input / n, sum.output / n, sum.cache_write / n, sum.cache_read / n, 0};
}

double call_cost(const ModelCosts& c, const TokenUsage& u) {
    // The multiplier is the double 1.6 - 1.0, not the double nearest to 0.6.
    constexpr double kOneHourExtra = 1.6 - 1.0;
    double cost = static_cast<double>(u.inputTokens) * c.input + static_cast<double>(u.outputTokens) * c.output;
    // Charged at the output price on top of outputTokens, so a token counted in both fields is
    // paid twice.
    cost += static_cast<double>(u.reasoningOutputTokens) * c.output;
    cost += static_cast<double>(u.cacheCreationInputTokens) * c.cache_write;
    // A surcharge on top of the line above: 1000 tokens present in both cache creation counts cost
    // 1000 + 600 = 1600 times the cache_write price.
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
    // The pointer cannot be null here: a table was already seen above, and installs only replace
    // it with another.
    if (auto costs = fallback_model_costs(*table)) return call_cost(*costs, usage);
    return 0.0;
}

}  // namespace tallow
