// The token totals of sessions, kept process-wide while each session's change
// stamp is unchanged, so that the session_usage command reads a session only
// after it changed. Keyed by the path text exactly as the caller passes it.
#pragma once

#include <cstddef>
#include <string>

#include "agents/adapter.hpp"

namespace tallow {

// The agent's session_usage of the path, from the cache when the stamp taken
// before computing matches; errors pass through and are not stored.
Result<TokenUsage> cached_session_usage(const AgentAdapter& agent, const std::string& path);

// Entries in the cache (for tests of its bounds).
size_t session_usage_cache_size();

}  // namespace tallow
