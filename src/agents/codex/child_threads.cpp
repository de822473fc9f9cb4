/*
 * Links a parent thread to its child threads and reads one child's transcript. Candidates come
 * from the rollout files and the state database's parent-child edges, with the paginated history
 * as the fallback for children that have no rollout. Reading a child first establishes the
 * parent's id from its locator or session meta, then resolves the child through that same lookup,
 * so an unlinked thread is refused. Spawn calls copied from the parent are found by comparing call
 * ids in both histories, and their messages are removed before the transcript is enriched.
 */
#include "agents/codex/child_threads.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/session_meta.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/model/image_placeholders.hpp"
#include "util/text.hpp"

namespace tallow {

std::optional<std::string> spawn_agent_call_id(cj::Json record) {
    auto payload = cj::member(record, "payload");
    if (!payload) return std::nullopt;
    if (cj::str(record, "type") != std::optional<std::string_view>("response_item")) return std::nullopt;
    auto ptype = cj::str(*payload, "type");
    if (!ptype || (*ptype != "function_call" && *ptype != "custom_tool_call")) return std::nullopt;
    if (cj::str(*payload, "name") != std::optional<std::string_view>("spawn_agent")) return std::nullopt;
    auto call_id = cj::str(*payload, "call_id");
    if (!call_id || call_id->empty()) return std::nullopt;
    return std::string(*call_id);
}

std::map<std::string, std::string> resolve_thread_locator(const std::filesystem::path& codex_home,
                                                          const std::string& parent_thread_id,
                                                          const std::set<std::string>& wanted) {
    // Checked here as well as in the overload below, so that a request that can only give an empty
    // map does not build a snapshot of the home.
    if (!is_valid_thread_id(parent_thread_id) || wanted.empty()) return {};
    return resolve_thread_locator(CodexHomeSnapshot(codex_home), parent_thread_id, wanted);
}

std::map<std::string, std::string> resolve_thread_locator(const CodexHomeSnapshot& snapshot,
                                                          const std::string& parent_thread_id,
                                                          const std::set<std::string>& wanted) {
    const std::filesystem::path& codex_home = snapshot.home();
    std::map<std::string, std::string> result;
    if (!is_valid_thread_id(parent_thread_id) || wanted.empty()) return result;
    std::set<std::string> edges;
    // If the edges cannot be read the set stays empty, and only children whose own rollout names
    // the parent can still be found.
    if (auto e = child_thread_ids(codex_home, parent_thread_id)) edges = std::move(*e);
    // A thread can have several rollout files, so they are judged together by id.
    std::map<std::string, std::vector<RolloutEntry>> groups;
    for (const auto& entry : snapshot.rollouts()) {
        if (entry.meta.id != parent_thread_id && wanted.count(entry.meta.id)) groups[entry.meta.id].push_back(entry);
    }
    for (auto& [id, entries] : groups) {
        bool other_parent = false, names_parent = false;
        for (const auto& e : entries) {
            // One file naming a different parent rules out the whole thread, even when another
            // file or a database edge points to this parent.
            if (e.meta.parent_thread_id && *e.meta.parent_thread_id != parent_thread_id) other_parent = true;
            if (e.meta.parent_thread_id == parent_thread_id) names_parent = true;
        }
        if (other_parent) continue;
        // A link needs one witness: an edge in the database or a rollout that names the parent.
        if (!edges.count(id) && !names_parent) continue;
        // The order set by this sort decides which file stands for a thread that has several.
        sort_rollout_entries(entries);
        result[id] = entries.front().path;
    }
    std::vector<std::string> remaining;
    for (const auto& id : wanted) {
        // Only ids without any rollout go on to the paginated history. A thread refused above is
        // in groups, so it cannot come back this way. Since no rollout can name the parent here,
        // the database edge is required.
        if (is_valid_thread_id(id) && id != parent_thread_id && edges.count(id) && !groups.count(id))
            remaining.push_back(id);
    }
    if (remaining.empty()) return result;
    auto db = open_thread_history_db(codex_home);
    // A history database that is missing or fails to open costs only the remaining ids; the
    // children found in rollouts are still returned.
    if (!db || !*db) return result;
    auto ids = paginated_thread_ids(db->value().get());
    if (!ids) return result;
    for (const auto& id : remaining)
        if (ids->count(id)) result[id] = std::string(kCodexLocatorPrefix) + id;
    return result;
}

namespace {

// Line numbers of the child's rollout that repeat spawn calls (and their
// outputs) that the parent made itself before the child's own first turn.
std::unordered_set<uint64_t> inherited_spawn_lines(const std::filesystem::path& codex_home, const std::string& parent_path,
                                                   const std::string& child_locator) {
    std::unordered_set<uint64_t> hidden;
    auto reader = open_codex_rollout(std::filesystem::path(child_locator));
    if (!reader) return hidden;
    // Spawn ids seen before the first aborted turn: the candidates to look for in the parent.
    std::unordered_set<std::string> pending;
    // Line number and call id of the spawn calls and of tool outputs in general; the ids found in
    // the parent later pick out the lines to hide.
    std::vector<std::pair<uint64_t, std::string>> entries;
    bool aborted = false, boundary = false;
    auto& parser = scratch_parser(ParserSlot::Scan);
    std::string line;
    uint64_t counter = 0;
    while (true) {
        auto got = (*reader)->read_line(line);
        if (!got || !*got) break;
        // Counts from 1 and includes lines that do not parse, since the numbers are later compared
        // with the line numbers in message locators.
        ++counter;
        auto record = parse_json_line(parser, strip_line_ending(line));
        if (!record) continue;
        if (cj::str(*record, "type") == std::optional<std::string_view>("event_msg")) {
            auto ptype = cj::str_at(*record, "/payload/type");
            if (ptype == std::optional<std::string_view>("turn_aborted")) {
                // The copied part is taken to end at the first turn that starts after an aborted
                // one. Starts seen before any abort do not end it.
                aborted = true;
            } else if (aborted && (ptype == std::optional<std::string_view>("task_started") ||
                                   ptype == std::optional<std::string_view>("turn_started"))) {
                boundary = true;
                break;
            }
        }
        if (auto call_id = spawn_agent_call_id(*record)) {
            // Calls after the abort are listed but not looked up in the parent, so they stay
            // visible unless their id was already pending.
            if (!aborted) pending.insert(*call_id);
            entries.emplace_back(counter, std::move(*call_id));
            continue;
        }
        if (cj::str(*record, "type") == std::optional<std::string_view>("response_item")) {
            auto ptype = cj::str_at(*record, "/payload/type");
            if (ptype == std::optional<std::string_view>("function_call_output") ||
                ptype == std::optional<std::string_view>("custom_tool_call_output")) {
                if (auto call_id = cj::str_at(*record, "/payload/call_id")) entries.emplace_back(counter, std::string(*call_id));
            }
        }
    }
    // Without an abort followed by a new turn there is no sign of a copied part, so nothing is
    // hidden.
    if (!boundary || pending.empty()) return hidden;
    auto files = thread_rollout_files(codex_home, parent_path);
    if (!files) return hidden;
    std::unordered_set<std::string> found;
    for (const auto& file : *files) {
        if (pending.empty()) break;
        auto parent_reader = open_codex_rollout(file);
        if (!parent_reader) continue;
        while (!pending.empty()) {
            auto got = (*parent_reader)->read_line(line);
            if (!got || !*got) break;
            auto record = parse_json_line(parser, strip_line_ending(line));
            if (!record) continue;
            if (auto call_id = spawn_agent_call_id(*record); call_id && pending.erase(*call_id)) found.insert(*call_id);
        }
    }
    for (const auto& [line_no, call_id] : entries)
        if (found.count(call_id)) hidden.insert(line_no);
    return hidden;
}

}  // namespace

Result<SessionTranscript> read_child_thread(const std::filesystem::path& codex_home, const std::string& parent_path,
                                            const std::string& child_thread_id) {
    if (!is_valid_thread_id(child_thread_id)) return std::unexpected<std::string>("Invalid Codex child thread identity");
    std::string parent_id;
    if (has_codex_locator_prefix(parent_path)) {
        auto id = parse_codex_locator(parent_path);
        if (!id) return std::unexpected(id.error());
        auto db = open_thread_history_db(codex_home);
        if (!db) return std::unexpected(db.error());
        if (!*db) return std::unexpected<std::string>("Codex parent history is unavailable");
        auto ids = paginated_thread_ids(db->value().get());
        if (!ids) return std::unexpected(ids.error());
        // A well-formed locator is not enough: the parent must be present in the paginated
        // history.
        if (!ids->count(*id)) return std::unexpected<std::string>("Codex parent history is unavailable");
        parent_id = *id;
    } else {
        std::error_code ec;
        // The home is resolved first so that the test of whether the parent file lies within it
        // compares real locations. A home that cannot be resolved ends the read with the system's
        // error text.
        auto home = std::filesystem::canonical(codex_home, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        auto file = canonical_path_within(home, std::filesystem::path(parent_path));
        if (!file) return std::unexpected<std::string>("Codex parent history is outside its root or unavailable");
        auto meta = read_session_meta(*file);
        if (!meta || !is_valid_thread_id(meta->id))
            return std::unexpected<std::string>("Codex parent thread identity is unavailable");
        // The identity comes from the file's own session meta, not from its name.
        parent_id = meta->id;
    }
    // The child has to pass the same link rules as any listed one; a valid id alone does not make
    // its history readable through this parent.
    auto located = resolve_thread_locator(codex_home, parent_id, {child_thread_id});
    auto it = located.find(child_thread_id);
    if (it == located.end()) return std::unexpected<std::string>("No readable history for a directly linked Codex child");
    std::string locator = it->second;
    auto hidden = inherited_spawn_lines(codex_home, parent_path, locator);
    auto messages = read_codex_session(codex_home, locator);
    if (!messages) return std::unexpected(messages.error());
    if (!hidden.empty()) {
        // Line numbers mean something only within the file they were counted in, so the path must
        // match too. Messages without a source locator are kept.
        std::erase_if(*messages, [&](const Msg& m) {
            if (!m.sourceLocator) return false;
            if (auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) return j->path == locator && hidden.count(j->line);
            if (auto* z = std::get_if<ZstdJsonlLocator>(&*m.sourceLocator)) return z->path == locator && hidden.count(z->line);
            return false;
        });
    }
    enrich_each_message(*messages);
    SessionTranscript t;
    t.schemaVersion = 1;
    t.agent = "codex";
    // This is the locator that was resolved, which for a child held only in the database is the
    // prefixed id and not a file path.
    t.path = locator;
    t.messages = std::move(*messages);
    return t;
}

}  // namespace tallow
