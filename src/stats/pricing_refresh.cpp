/*
 * Fills the in-memory price table, first from a cache file and then, when that is not fresh, from
 * a downloaded catalogue. A download asks the sources in order, turns the first usable answer into
 * a table, writes it to the cache and installs it. The start-up step and the explicit refresh both
 * have to win the refresh-running flag before they enter refresh_claimed, which gives the flag
 * back when it returns. The fetcher is shared between threads and is copied out under its lock, so
 * a slow transfer does not hold up set_catalog_fetcher.
 */
#include "stats/pricing_refresh.hpp"

#include <cmath>
#include <mutex>
#include <span>
#include <thread>

#include <unicode/utf8.h>

#include "stats/pricing_cache.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// Never destroyed: the start-up refresh runs detached and may outlive main.
std::mutex& g_fetcher_lock = *new std::mutex;
CatalogFetcher& g_fetcher = *new CatalogFetcher;

// Both catalogues publish the same document; the second is asked only when the
// first fails.
constexpr const char* kDefaultPrimaryBase = "https://models.dev";
constexpr const char* kDefaultSecondaryBase = "https://models.dev";

constexpr std::string_view kPrimaryProviders[] = {"anthropic", "openai", "xai", "google"};
// These fill gaps only: an id already priced by a primary provider keeps that price.
constexpr std::string_view kAuxiliaryProviders[] = {"opencode", "opencode-go"};
// Filed as provider/id, such as deepseek/x, so the same id under two of these providers makes two
// entries.
constexpr std::string_view kSecondaryProviders[] = {
    "deepseek", "moonshotai", "moonshotai-cn", "minimax", "minimax-cn", "alibaba",          "alibaba-cn", "zai",
    "zhipuai",  "xiaomi",     "stepfun",       "stepfun-ai", "volcengine", "tencent-tokenhub", "mistral",    "cohere",
};

// Older cache files, newest format first; read at start-up when the current
// one is missing, never written.
constexpr const char* kOlderCacheNames[] = {"model-pricing-v4.json", "model-pricing-v3.json",
                                            "models-dev-pricing.json", "models-dev.json"};

std::optional<double> price(simdjson::dom::object cost, std::string_view name) {
    simdjson::dom::element v;
    double d = 0;
    if (cost[name].get(v) != simdjson::SUCCESS || !v.is_number() || v.get_double().get(d) != simdjson::SUCCESS)
        return std::nullopt;
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}

// A secondary provider's model is left out when it lists its output kinds and
// text is not among them.
bool outputs_text(simdjson::dom::object model) {
    simdjson::dom::array outputs;
    // A missing or odd key carries its error along the chain to get, so a model that lists nothing
    // passes.
    if (model.at_key("modalities")["output"].get_array().get(outputs) != simdjson::SUCCESS) return true;
    for (auto kind : outputs) {
        std::string_view s;
        if (kind.get_string().get(s) == simdjson::SUCCESS && s == "text") return true;
    }
    return false;
}

// Where the first byte that is not UTF-8 lies, in the words of a decoder.
std::string utf8_error_text(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t n = int32_t(bytes.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            // A sequence is incomplete when its lead byte asks for more trail bytes than remain:
            // with E2 82 at the end of four bytes, start is 2, and 2 trail bytes are wanted where
            // 1 is left.
            if (i == n && U8_COUNT_TRAIL_BYTES(s[start]) > n - start - 1)
                return "incomplete utf-8 byte sequence from index " + std::to_string(start);
            return "invalid utf-8 sequence of " + std::to_string(i - start) + " bytes from index " +
                   std::to_string(start);
        }
    }
    return "invalid utf-8";
}

// Frees the refresh-running flag on every way out of a refresh that claimed it.
struct RefreshClaim {
    // This only clears the flag; the exchange in the caller sets it, so build a claim only after
    // winning that exchange.
    ~RefreshClaim() { pricing_refresh_running().store(false); }
};

std::expected<uint64_t, std::string> refresh_claimed() {
    // Declared first and so destroyed last, once the result is built and the table installed.
    RefreshClaim claim;
    CatalogFetcher fetch;
    {
        std::lock_guard lock(g_fetcher_lock);
        fetch = g_fetcher;
    }
    std::vector<std::string> failures;
    std::optional<PriceTable> table;
    for (const CatalogSource& source : catalog_sources()) {
        std::expected<std::string, std::string> body =
            fetch ? fetch(source.base, source.path)
                  : std::unexpected(std::string("network: this program has no network client"));
        if (!body) {
            failures.push_back(std::string(source.label) + ": " + body.error());
            continue;
        }
        // An answer that arrives but holds no usable table counts as a failure too, and the next
        // source is asked.
        std::expected<PriceTable, std::string> parsed = extract_price_table(*body);
        if (!parsed) {
            failures.push_back(std::string(source.label) + ": " + parsed.error());
            continue;
        }
        table = std::move(*parsed);
        break;
    }
    // The installed table is left alone here, so earlier prices stay in use.
    if (!table) {
        std::string message = "all pricing sources failed (";
        for (size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
        message += ")";
        set_pricing_error(message);
        return std::unexpected(std::move(message));
    }
    // Size and cache come before the install, which takes the table's contents away.
    const uint64_t count = table->size();
    write_pricing_cache(*table);
    set_pricing_error(std::nullopt);
    install_pricing_table(std::move(*table));
    return count;
}

}  // namespace

std::vector<CatalogSource> catalog_sources() {
    return {
        {"main catalog", env_value("TALLOWMERE_PRICING_PRIMARY_BASE").value_or(kDefaultPrimaryBase), "/api/models"},
        {"backup catalog", env_value("TALLOWMERE_PRICING_SECONDARY_BASE").value_or(kDefaultSecondaryBase),
         "/api.json"},
    };
}

void set_catalog_fetcher(CatalogFetcher fetcher) {
    std::lock_guard lock(g_fetcher_lock);
    g_fetcher = std::move(fetcher);
}

std::optional<ModelCosts> parse_model_costs(simdjson::dom::element model) {
    simdjson::dom::object cost;
    if (model["cost"].get_object().get(cost) != simdjson::SUCCESS) return std::nullopt;
    auto input = price(cost, "input");
    auto output = price(cost, "output");
    if (!input || !output) return std::nullopt;
    ModelCosts c;
    // Per million tokens in the catalogue; multiplied, not divided, so that 15
    // becomes 1.4999999999999999e-05 as it always has.
    c.input = *input * 1e-6;
    c.output = *output * 1e-6;
    c.cache_write = price(cost, "cache_write").value_or(0.0) * 1e-6;
    c.cache_read = price(cost, "cache_read").value_or(0.0) * 1e-6;
    simdjson::dom::element context;
    int64_t n = 0;
    // Anything but a whole number from 0 to 4294967295 leaves the context at its default; 128000.0
    // is refused as well.
    if (model["limit"]["context"].get(context) == simdjson::SUCCESS && context.is_int64() &&
        context.get_int64().get(n) == simdjson::SUCCESS && n >= 0 && n <= int64_t(UINT32_MAX))
        c.context = uint32_t(n);
    return c;
}

std::expected<PriceTable, std::string> extract_price_table(std::string_view body) {
    if (!is_valid_utf8(body)) return std::unexpected("price catalog is not UTF-8: " + utf8_error_text(body));
    const std::string malformed = "parse: empty or malformed";
    // Everything read from root points into the parser, which must outlive it; the padded copy of
    // the body is needed only during the parse.
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    if (parser.parse(simdjson::padded_string(body)).get_object().get(root) != simdjson::SUCCESS)
        return std::unexpected(malformed);
    PriceTable table;
    enum class Group { Primary, Auxiliary, Secondary };
    auto read_group = [&](std::span<const std::string_view> providers, Group group) {
        for (std::string_view provider : providers) {
            simdjson::dom::object models;
            if (root[provider]["models"].get_object().get(models) != simdjson::SUCCESS) continue;
            for (auto [id, model] : models) {
                if (group == Group::Secondary) {
                    simdjson::dom::object obj;
                    if (model.get_object().get(obj) == simdjson::SUCCESS && !outputs_text(obj)) continue;
                }
                auto costs = parse_model_costs(model);
                if (!costs) continue;
                if (group == Group::Secondary)
                    table.insert_or_assign(std::string(provider) + "/" + std::string(id), *costs);
                else if (group == Group::Primary)
                    table.insert_or_assign(std::string(id), *costs);
                else
                    table.try_emplace(std::string(id), *costs);
            }
        }
    };
    // The order matters: try_emplace yields only to ids already in the table, so the primary group
    // has to be read before the auxiliary one.
    read_group(kPrimaryProviders, Group::Primary);
    read_group(kAuxiliaryProviders, Group::Auxiliary);
    read_group(kSecondaryProviders, Group::Secondary);
    // Well-formed JSON without one priced model is a failure as well, so a refresh does not swap a
    // filled table for an empty one.
    if (table.empty()) return std::unexpected(malformed);
    return table;
}

std::expected<uint64_t, std::string> refresh_pricing_catalog() {
    create_pricing_table();
    // exchange gives the old value: true means another refresh holds the flag, and it must not be
    // cleared here.
    if (pricing_refresh_running().exchange(true)) return std::unexpected("Pricing refresh is already running");
    return refresh_claimed();
}

bool load_cached_pricing() {
    create_pricing_table();
    const auto path = pricing_cache_path();
    if (!path) return false;
    if (auto cached = load_pricing_cache(*path)) {
        // A stale table is installed too, so that there are prices until a refresh ends; this only
        // tells the caller whether one is needed.
        const bool fresh = cached->fresh;
        install_pricing_table(std::move(cached->table));
        return fresh;
    }
    // The first older file that loads wins, and the answer stays false so that a refresh follows.
    for (const char* name : kOlderCacheNames) {
        if (auto older = load_pricing_cache(path->parent_path() / name)) {
            install_pricing_table(std::move(older->table));
            break;
        }
    }
    return false;
}

void init_pricing() {
    if (load_cached_pricing()) return;
    // The flag is claimed here, before the thread runs, so that the status
    // says "fetching" from the moment start-up returns.
    if (pricing_refresh_running().exchange(true)) return;
    // If the thread cannot start, refresh_claimed has not run and no RefreshClaim frees the flag,
    // so it is done by hand.
    try {
        std::thread([] { (void)refresh_claimed(); }).detach();
    } catch (...) {
        // No thread: no refresh now; the interface can still ask for one.
        pricing_refresh_running().store(false);
    }
}

}  // namespace tallow
