/*
 * Rebuilds the model calls of one Codex thread from trace bundles, each a folder holding a
 * manifest and an event log. A chosen bundle's log is read once, in order, through a BundleReader
 * that fills a trace of its own; bundles that gave calls are merged, and tool lists are then
 * linked across the merged result. Events lean on earlier ones: the end of a call finds its start,
 * and the end of a tool its alias, only if those were read before. A bundle that cannot be opened
 * is skipped, while an unreadable root gives no trace.
 */
#include "llm_trace/codex_bundles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/discovered_tools.hpp"
#include "llm_trace/request_sections.hpp"
#include "llm_trace/trace_payloads.hpp"
#include "util/json_member.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

using simdjson::dom::element;

constexpr std::string_view kBundlePrefix = "trace-";

bool name_ends_with_thread(std::string_view name, std::string_view thread) {
    // The dash keeps a longer id with the same ending from matching: for thread ab, trace-5-ab
    // matches and trace-5-xab does not. The size test keeps the index in range.
    return name.size() >= thread.size() + 1 && name.ends_with(thread) &&
           name[name.size() - thread.size() - 1] == '-';
}

// The bundles of the root in reading order: the thread's (and its parent's)
// first, then, with a parent, every other one.
std::optional<std::vector<std::string>> choose_bundles(const fs::path& root, std::string_view thread,
                                                       const std::optional<std::string>& parent) {
    auto names = list_codex_trace_bundles(root);
    if (!names) return std::nullopt;
    std::vector<std::string> first, second;
    for (std::string& name : *names) {
        if (name_ends_with_thread(name, thread) || (parent && name_ends_with_thread(name, *parent)))
            first.push_back(std::move(name));
        else if (parent)
            second.push_back(std::move(name));
    }
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    return first;
}

struct BundleState {
    fs::path folder;
    uint64_t schemaVersion = 0;
    std::string rolloutId;
    LlmTrace trace;
    // Inference call id to position in trace.calls; a position stays valid while that vector
    // grows, which a pointer would not.
    std::unordered_map<std::string, std::size_t> callIndex;
    std::unordered_map<std::string, std::string> aliases;   // (turn, tool call) -> visible id
    std::unordered_map<std::string, std::string> statuses;  // (turn, call id) -> status
    std::unordered_map<std::string, std::unordered_set<std::string>> codeCells;  // turn -> code cells
    ShardCache cache;
};

class BundleReader {
public:
    // Holds references and a view, so the state, the thread id and the provenance map must outlive
    // the reader.
    BundleReader(BundleState& state, std::string_view thread, const ProvenanceMap& provenance)
        : s_(state), thread_(thread), provenance_(provenance) {}

    void handle(uint64_t line, element event) {
        // A missing id compares unequal as well, so events without a thread or rollout id are
        // ignored.
        if (json_str_at(event, "thread_id") != std::optional<std::string_view>(thread_)) return;
        if (json_str_at(event, "rollout_id") != std::optional<std::string_view>(s_.rolloutId)) return;
        auto payloadMember = json_member(event, "payload");
        const element payload = payloadMember ? *payloadMember : json_null();
        auto type = json_str_at(payload, "type");
        if (!type) return;
        auto turn = json_str_at(event, "codex_turn_id");
        if (*type == "tool_call_started") {
            auto tool = json_str_at(payload, "tool_call_id");
            auto visible = json_str_at(payload, "model_visible_call_id");
            if (turn && tool && visible) s_.aliases[joined_key(*turn, *tool)] = std::string(*visible);
        } else if (*type == "tool_call_ended") {
            auto tool = json_str_at(payload, "tool_call_id");
            auto status = json_str_at(payload, "status");
            if (!turn || !tool || !status) return;
            auto alias = s_.aliases.find(joined_key(*turn, *tool));
            // With x known as call_7 in turn t1, the end of x is stored under (t1, call_7);
            // without an alias it is stored under x itself. read_bundle looks statuses up by the
            // id in the response.
            std::string_view callId = alias != s_.aliases.end() ? std::string_view(alias->second) : *tool;
            s_.statuses[joined_key(*turn, callId)] = std::string(*status);
        } else if (*type == "code_cell_started") {
            // Code cells serve only add_discovered_tools, which a full trace does not run.
            if (s_.trace.full) return;
            auto visible = json_str_at(payload, "model_visible_call_id");
            auto source = json_str_at(payload, "source_js");
            if (turn && visible && source && lists_all_tools(*source))
                s_.codeCells[std::string(*turn)].insert(std::string(*visible));
        } else if (*type == "inference_started") {
            start_call(line, event, payload, turn);
        } else if (*type == "inference_completed" || *type == "inference_failed" || *type == "inference_cancelled") {
            end_call(payload, turn);
        }
    }

private:
    element member_or_null(element value, std::string_view key) {
        auto m = json_member(value, key);
        return m ? *m : json_null();
    }

    void start_call(uint64_t line, element event, element payload, std::optional<std::string_view> turn) {
        auto id = json_str_at(payload, "inference_call_id");
        if (!id || s_.callIndex.contains(std::string(*id))) return;
        LlmCall call;
        call.id = std::string(*id);
        call.line = line;
        call.startedAtMs = json_uint_at(event, "wall_time_unix_ms");
        call.sequence = json_uint_at(event, "seq");
        if (turn) call.turnId = std::string(*turn);
        if (auto model = json_str_at(payload, "model")) call.model = std::string(*model);
        if (auto body = load_trace_payload(s_.folder, s_.schemaVersion, member_or_null(payload, "request_payload"),
                                           s_.cache)) {
            add_captured_request_sections(s_.trace, call, body->root());
            add_provenance_evidence(s_.trace, call, body->root(), provenance_);
            if (!s_.trace.full) {
                if (auto previous = json_str_at(body->root(), "previous_response_id"))
                    call.previousResponseId = std::string(*previous);
                if (call.turnId)
                    if (auto cells = s_.codeCells.find(*call.turnId); cells != s_.codeCells.end())
                        add_discovered_tools(s_.trace, call, body->root(), cells->second);
            }
        }
        // Has to precede the push: the current size is the position the call will take, and its id
        // is still there to copy before the move.
        s_.callIndex.emplace(call.id, s_.trace.calls.size());
        s_.trace.calls.push_back(std::move(call));
    }

    void end_call(element payload, std::optional<std::string_view> turn) {
        auto id = json_str_at(payload, "inference_call_id");
        if (!id) return;
        auto at = s_.callIndex.find(std::string(*id));
        if (at == s_.callIndex.end()) return;
        LlmCall& call = s_.trace.calls[at->second];
        // A call that has its response is closed to later ends. One whose end brought no body
        // stays open, so a later end may still fill it.
        if (call.response) return;
        // The turn must be the same on both sides, or missing on both.
        if (call.turnId ? turn != std::optional<std::string_view>(*call.turnId) : turn.has_value()) return;
        auto responseId = json_str_at(payload, "response_id");
        // Set before the body is loaded, so the chain of responses can be followed through a call
        // whose body is unavailable.
        call.responseId = responseId ? std::optional<std::string>(*responseId) : std::nullopt;
        auto body = load_trace_payload(s_.folder, s_.schemaVersion, member_or_null(payload, "response_payload"),
                                       s_.cache);
        if (!body)
            body = load_trace_payload(s_.folder, s_.schemaVersion, member_or_null(payload, "partial_response_payload"),
                                      s_.cache);
        if (!body) return;
        auto items = json_member(body->root(), "output_items");
        if (items && items->is_array()) {
            for (element item : simdjson::dom::array(*items)) {
                if (json_string_member(item, "role") != std::optional<std::string_view>("assistant")) continue;
                if (auto itemId = json_str_at(item, "id")) call.anchorIds.emplace_back(*itemId);
            }
        }
        call.response = response_from_content(items ? *items : json_null());
    }

    BundleState& s_;
    std::string_view thread_;
    const ProvenanceMap& provenance_;
};

// A line that holds neither the thread id's bytes nor an escape cannot name
// the thread, and is not worth parsing.
bool may_name_thread(std::string_view line, std::string_view thread) {
    // May let through lines of other threads; handle compares the parsed thread_id. The escape
    // test matters because JSON can spell the same id with escape sequences.
    return line.find(thread) != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

std::optional<LlmTrace> read_bundle(const fs::path& folder, std::string_view thread, const ProvenanceMap& provenance,
                                    bool full) {
    auto bundle = open_codex_trace_bundle(folder);
    if (!bundle) return std::nullopt;
    BundleState state;
    state.folder = folder;
    state.schemaVersion = bundle->schemaVersion;
    state.rolloutId = std::move(bundle->rolloutId);
    state.trace.full = full;
    BundleReader reader(state, thread, provenance);
    read_codex_trace_log(
        *bundle, [&](std::string_view line) { return may_name_thread(line, thread); },
        [&](const TraceLine& line) {
            reader.handle(line.number, line.value);
            return true;
        });
    // Done after the whole log, since a tool can end after the response that asked for it. A
    // status already on the tool is replaced, or cleared when the log has none; calls without a
    // turn are left as they are.
    for (LlmCall& call : state.trace.calls) {
        if (!call.response || !call.turnId) continue;
        for (LlmToolCall& tool : call.response->tools) {
            auto status = state.statuses.find(joined_key(*call.turnId, tool.id));
            if (status == state.statuses.end())
                tool.status.reset();
            else
                tool.status = status->second;
        }
    }
    // A member of a local object is not moved implicitly, so without std::move the whole trace
    // would be copied.
    return std::move(state.trace);
}

// Points each call that re-sends no tool list to the latest call on its chain
// of previous responses that carried one.
void link_tool_lists(LlmTrace& trace) {
    const std::size_t n = trace.calls.size();
    // Response id to call. An id claimed by two calls is ambiguous: its entry is emptied but kept,
    // so a third claim does not bring it back.
    std::unordered_map<std::string_view, std::optional<std::size_t>> responses;
    for (std::size_t i = 0; i < n; ++i) {
        if (!trace.calls[i].responseId) continue;
        auto [it, added] = responses.try_emplace(*trace.calls[i].responseId, i);
        if (!added) it->second.reset();
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // A call has to come after the one it continues, because it reads that call's finished
    // carrier. A missing start time or sequence sorts before any present one.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        const LlmCall& x = trace.calls[a];
        const LlmCall& y = trace.calls[b];
        if (x.startedAtMs != y.startedAtMs) return x.startedAtMs < y.startedAtMs;
        if (x.sequence != y.sequence) return x.sequence < y.sequence;
        return a < b;
    });
    // carrier is the call whose tools are in force after call j; inherited is the one taken over
    // from the call it continues.
    std::vector<std::optional<std::size_t>> carrier(n), inherited(n);
    for (std::size_t j : order) {
        const LlmCall& call = trace.calls[j];
        bool emptyList = false, carries = false;
        for (uint64_t e : call.evidence) {
            const TraceEvidence& item = trace.evidence[e];
            if (item.kind == TraceKind::Tools) {
                // The text [] is an explicit empty list: it cuts the chain rather than passing on
                // the earlier tools.
                if (item.text == "[]")
                    emptyList = true;
                else
                    carries = true;
            } else if (item.kind == TraceKind::DiscoveredTool) {
                carries = true;
            }
        }
        if (!emptyList && call.previousResponseId) {
            if (auto p = responses.find(*call.previousResponseId); p != responses.end() && p->second)
                inherited[j] = carrier[*p->second];
        }
        // If A carries tools, B continues A and C continues B, both B and C inherit A. If C sends
        // an empty list instead, its carrier is empty and a call continuing C inherits nothing.
        carrier[j] = carries ? std::optional<std::size_t>(j) : emptyList ? std::nullopt : inherited[j];
    }
    for (std::size_t j = 0; j < n; ++j)
        trace.calls[j].previousToolsCallId =
            inherited[j] ? std::optional<std::string>(trace.calls[*inherited[j]].id) : std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> list_codex_trace_bundles(const fs::path& canonicalRoot) {
    DIR* dir = ::opendir(canonicalRoot.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() < kBundlePrefix.size() || !name.starts_with(kBundlePrefix) || !is_valid_utf8(name)) continue;
        struct stat st {};
        // Without following links, a symbolic link to a folder is not a directory here and is left
        // out.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::ranges::sort(names);
    return names;
}

std::optional<CodexTraceBundle> open_codex_trace_bundle(const fs::path& folder) {
    auto manifest = read_json_within(folder, "manifest.json");
    if (!manifest) return std::nullopt;
    auto version = json_uint_at(manifest->root(), "schema_version");
    auto rollout = json_str_at(manifest->root(), "rollout_id");
    if (!version || (*version != 1 && *version != 3) || !rollout) return std::nullopt;
    // Copied because the view points into the manifest, which is released next.
    std::string rolloutId(*rollout);
    manifest.reset();
    auto log = open_bounded_reader(folder, "trace.jsonl");
    if (!log) return std::nullopt;
    return CodexTraceBundle{*version, std::move(rolloutId), std::move(*log)};
}

bool read_codex_trace_log(CodexTraceBundle& bundle, const std::function<bool(std::string_view line)>& wanted,
                          const std::function<bool(const TraceLine& line)>& visit) {
    // One parser serves all the lines, so visit must not keep the value it is given after it
    // returns.
    simdjson::dom::parser parser;
    // Counts skipped lines too, so the numbers stay those of the file.
    for (uint64_t at = 0;; ++at) {
        auto line = bundle.log.next_line();
        // A failed read ends the loop just as the end of the log does; false is returned only when
        // visit asked to stop.
        if (!line || !*line) return true;
        if (wanted && !wanted(**line)) continue;
        if (auto rec = parse_trace_line(parser, at, **line); rec && !visit(*rec)) return false;
    }
}

std::optional<LlmTrace> read_codex_native_trace(const fs::path& root, std::string_view threadId,
                                                const std::optional<std::string>& parentThreadId,
                                                const ProvenanceMap& provenance, bool full) {
    std::error_code ec;
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    auto bundles = choose_bundles(canonicalRoot, threadId, parentThreadId);
    if (!bundles) return std::nullopt;
    LlmTrace result;
    for (const std::string& name : *bundles) {
        auto bundle = read_bundle(canonicalRoot / name, threadId, provenance, full);
        if (bundle && !bundle->calls.empty()) merge_trace_calls(result, std::move(*bundle));
    }
    // Comes after the merge so a chain can run across bundles. A full trace has no previous
    // response ids to follow, as start_call leaves them out.
    if (!full) link_tool_lists(result);
    if (result.calls.empty()) return std::nullopt;
    return result;
}

}  // namespace tallow
