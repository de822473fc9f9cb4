// Session search: finds the sessions of one agent whose id, title or user
// prompts contain a query, each with a short snippet around the match.
//
// The walk goes through the agent interface only (projects, sessions, change
// stamps, the agent's quick byte test, full reads). Sessions are tested on a
// pool of four threads of its own ("search-0".."search-3"); the searchable text
// of every session read is kept in a process-wide cache while the session's
// change stamp stays the same. A search gives up, answering nothing, as soon
// as the search generation no longer holds its request id (a newer search
// started, or cancel_search moved it on).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/model/listing.hpp"
#include "agents/model/search_text.hpp"
#include "agents/model/transcript.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// At most this many hits are answered, the most recently modified sessions first.
inline constexpr size_t kMaxSearchHits = 200;

// What a search looks at: "id" only the session id, "keyword" the title and the
// prompts; any other scope (or none) all three.
enum class SearchScope { All, Id, Keyword };
SearchScope search_scope(const std::optional<std::string>& scope);

struct SearchHit {
    std::string projectKey;
    std::string projectDisplay;
    SessionSummary session;
    std::string matchedField;  // "id", "title" or "text"
    std::string snippet;
    std::optional<uint64_t> matchMsgIndex;    // null unless "text"
    std::optional<std::string> matchMsgUuid;  // null unless "text" with a uuid
};

// Keys in field order; absent index and uuid are written as null.
void write_json(JsonWriter& w, const SearchHit& v);
void write_json(JsonWriter& w, const std::vector<SearchHit>& v);

// The query as the tests compare it: trimmed of Unicode white space and fully
// lower-cased. Empty means nothing can match.
std::string prepare_search_query(std::string_view query);

// Full Unicode lower-casing (final sigma included), ASCII without a detour.
std::string search_lower(std::string_view text);

struct SearchSnippet {
    std::string snippet;
    std::optional<std::string> uuid;
    uint64_t index = 0;
};

// For the first entry whose lower-cased text holds `q` (prepared): up to 60
// characters either side of the match, "…" where text was cut off, white space
// collapsed to single spaces.
std::optional<SearchSnippet> make_snippet(const std::vector<SearchTextEntry>& entries, std::string_view q);

// The process-wide store of sessions' searchable texts, keyed by session path
// and valid while the session's change stamp is unchanged. Its size counts
// text + uuid + 56 bytes per entry; past the limit the oldest stores are
// dropped until at most `keep` bytes remain.
class SearchTextCache {
public:
    using Entries = std::shared_ptr<const std::vector<SearchTextEntry>>;
    static constexpr uint64_t kLimit = 64ull << 20;
    static constexpr uint64_t kKeep = 48ull << 20;

    explicit SearchTextCache(uint64_t limit = kLimit, uint64_t keep = kKeep) : limit_(limit), keep_(keep) {}

    // Whether anything is stored for the path, under whatever stamp.
    bool holds(const std::string& path) const;
    // The entries stored for the path under this stamp; none for another stamp.
    Entries find(const std::string& path, uint64_t stamp) const;
    // Replaces what the path held; an empty list is stored too.
    void store(const std::string& path, uint64_t stamp, Entries entries);
    uint64_t total() const;

    static uint64_t size_of(const std::vector<SearchTextEntry>& entries);

private:
    struct Slot {
        Entries entries;
        uint64_t stamp = 0;
        uint64_t seq = 0;
        uint64_t size = 0;
    };
    uint64_t limit_, keep_;
    mutable std::shared_mutex mu_;  // shared by lookups
    std::unordered_map<std::string, Slot> map_;
    uint64_t total_ = 0;
    uint64_t counter_ = 0;
};

SearchTextCache& search_text_cache();

// What one search asks.
struct SearchRequest {
    std::string query;
    std::optional<std::string> projectKey;  // none: every project
    SearchScope scope = SearchScope::All;
    uint64_t requestId = 0;
};

// The search body: stores requestId into search_generation, picks the agent
// ("Unknown agent: {}" for another name) and searches. A search that was
// overtaken or cancelled gives the empty list; a failing list_projects gives
// its error.
Result<std::vector<SearchHit>> search_agent_sessions(const std::string& agent, const SearchRequest& request);

// The same over a given adapter, generation and cache (the body above uses the
// process-wide ones); stores requestId into `generation` first.
Result<std::vector<SearchHit>> search_adapter_sessions(const AgentAdapter& agent, const SearchRequest& request,
                                                       std::atomic<uint64_t>& generation, SearchTextCache& cache);

}  // namespace tallow
