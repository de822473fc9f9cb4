// search_sessions: checks the agent, the project key and the query's length,
// then runs the session search on the blocking pool (the command is registered
// as blocking) and answers its hits. cancel_search lives with the synchronous
// commands; both meet in the search generation.
#include <exception>
#include <optional>
#include <string>

#include "agents/search.hpp"
#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// Counted in characters as sent, before any trimming.
constexpr size_t kMaxQueryChars = 4000;

Reply search_sessions(CommandCall& call) {
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(query, call.arg<std::string>("query"));
    TM_TRY_ARG(requestId, call.arg<uint64_t>("requestId"));
    TM_TRY_ARG(projectKey, call.optional_arg<std::string>("projectKey"));
    TM_TRY_ARG(scope, call.optional_arg<std::string>("scope"));
    if (auto root = agent_history_root(agent); !root) return Reply::error(root.error());
    if (projectKey)
        if (auto ok = validate_project_key(agent, *projectKey); !ok) return Reply::error(ok.error());
    if (scalar_count(query) > kMaxQueryChars) return Reply::error("Search query is too long");

    Result<std::vector<SearchHit>> hits;
    try {
        hits = search_agent_sessions(agent, SearchRequest{query, projectKey, search_scope(scope), requestId});
    } catch (const std::exception& e) {
        return Reply::error(std::string("Search failed: ") + e.what());
    }
    if (!hits) return Reply::error(hits.error());
    JsonWriter w;
    write_json(w, *hits);
    return Reply::value(w.take());
}

}  // namespace

void register_search_commands(CommandTable& table) {
    table.add("search_sessions", CommandKind::Blocking, search_sessions);
}

}  // namespace tallow
