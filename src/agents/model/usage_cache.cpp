#include "agents/model/usage_cache.hpp"

#include "util/bounded_cache.hpp"

namespace tallow {

namespace {

BoundedCache<uint64_t, TokenUsage>& usage_cache() {
    static BoundedCache<uint64_t, TokenUsage> cache;
    return cache;
}

}  // namespace

Result<TokenUsage> cached_session_usage(const AgentAdapter& agent, const std::string& path) {
    // The stamp is read first: a session that changes while it is summed is
    // stored under the older stamp and summed again next time.
    const uint64_t stamp = agent.change_stamp(path);
    if (auto hit = usage_cache().get(path, stamp)) return *hit;
    auto usage = agent.session_usage(path);
    if (!usage) return usage;
    usage_cache().put(path, stamp, *usage);
    return usage;
}

size_t session_usage_cache_size() { return usage_cache().size(); }

}  // namespace tallow
