/*
 * Collects the MCP tool calls that code cells made, one trace bundle after another, and files them
 * by thread id. The events of a bundle are first gathered in two maps, cells and pending calls,
 * because what is known of one call is spread over several log lines. When the log ends or the
 * reading is stopped, the maps are joined, and a call becomes an ExecutedToolCall if its cell,
 * server and tool are known and it has a runtime start or an MCP call id. Bundles share nothing
 * but the output map.
 */
#include "llm_trace/codex_mcp_calls.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/codex_bundles.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

using ThreadKey = std::pair<std::string, std::string>;  // (thread id, cell or tool call id)

struct PendingCall {
    std::string cell;
    std::optional<std::pair<std::string, std::string>> serverTool;
    std::optional<std::string> name;
    std::optional<std::string> mcpCallId;
    int64_t wallMs = 0;
    bool runtimeStarted = false;
};

// The maps are ordered, so a bundle's calls come out by thread id and tool call id, not in log
// order.
struct Bundle {
    std::string rolloutId;
    std::map<ThreadKey, std::string> cells;  // -> the cell's model-visible call id
    std::map<ThreadKey, PendingCall> pending;
};

// A member that may be missing; every reader below treats none as null.
using Member = std::optional<simdjson::dom::element>;

Member member_of(Member v, std::string_view key) {
    simdjson::dom::element m;
    if (v && v->is_object() && (*v)[key].get(m) == simdjson::SUCCESS) return m;
    return std::nullopt;
}

// The view points into the parsed line, so whatever must outlive the line goes through text_at,
// which copies.
std::optional<std::string_view> view_at(Member v, std::string_view key) {
    if (!v) return std::nullopt;
    return json_str_at(*v, key);
}

std::optional<std::string> text_at(Member v, std::string_view key) {
    auto s = view_at(v, key);
    if (!s) return std::nullopt;
    return std::string(*s);
}

// A tool name as the call's own: "mcp__…" of at least five characters.
std::optional<std::string> mcp_name_at(Member v, std::string_view key) {
    auto s = view_at(v, key);
    if (s && s->size() >= 5 && s->starts_with("mcp__")) return std::string(*s);
    return std::nullopt;
}

void apply_event(Bundle& b, Member line) {
    auto thread = text_at(line, "thread_id");
    auto rollout = view_at(line, "rollout_id");
    // The maps are keyed by thread within one rollout, so an event of another rollout or without a
    // thread is dropped.
    if (!thread || !rollout || *rollout != b.rolloutId) return;
    const Member payload = member_of(line, "payload");
    auto type = view_at(payload, "type");
    if (type && *type == "code_cell_started") {
        auto cell = text_at(payload, "runtime_cell_id");
        auto visible = text_at(payload, "model_visible_call_id");
        // The first start of a cell stands; a repeat leaves its call id alone.
        if (cell && visible) b.cells.try_emplace({*thread, *cell}, *visible);
        return;
    }
    auto tool_call = text_at(payload, "tool_call_id");
    if (!tool_call || !type) return;
    ThreadKey key{*thread, *tool_call};
    if (*type == "tool_call_started") {
        const Member requester = member_of(payload, "requester");
        auto requester_type = view_at(requester, "type");
        auto cell = text_at(requester, "runtime_cell_id");
        if (!requester_type || *requester_type != "code_cell" || !cell) return;
        // The first start of a tool call stands, together with what later events have added to it.
        if (b.pending.contains(key)) return;
        const Member kind = member_of(payload, "kind");
        PendingCall call;
        call.cell = *cell;
        call.serverTool = parse_mcp_kind(kind);
        call.name = mcp_name_at(kind, "name");
        // The kind's name goes before the summary's label. With neither, convert_bundle builds a
        // name from server and tool.
        if (!call.name) call.name = mcp_name_at(member_of(payload, "summary"), "label");
        const Member wall = member_of(line, "wall_time_unix_ms");
        if (wall && wall->is_int64()) call.wallMs = wall->get_int64().value_unsafe();
        b.pending.emplace(std::move(key), std::move(call));
    } else if (*type == "tool_call_runtime_started") {
        auto it = b.pending.find(key);
        if (it == b.pending.end()) return;
        it->second.runtimeStarted = true;
        // The kind given at runtime start replaces the one from the request, but one that does not
        // parse leaves the earlier pair in place.
        if (auto st = parse_mcp_kind(member_of(payload, "kind"))) it->second.serverTool = std::move(st);
    } else if (*type == "mcp_tool_call_correlation_assigned") {
        auto it = b.pending.find(key);
        if (it == b.pending.end()) return;
        it->second.mcpCallId = text_at(payload, "mcp_call_id");
    }
}

void convert_bundle(const Bundle& b, TraceMcpCalls& out) {
    for (const auto& [key, call] : b.pending) {
        // A request alone is not enough: the runtime must have started the call, or an MCP call id
        // must have been assigned to it.
        if (!call.serverTool || !(call.runtimeStarted || call.mcpCallId)) continue;
        // Cells are looked up after the log has been read, so a cell's start may be logged later
        // than the tool call that names it.
        auto cell = b.cells.find({key.first, call.cell});
        if (cell == b.cells.end()) continue;
        const auto& [server, tool] = *call.serverTool;
        ExecutedToolCall r;
        r.key = cell->second;
        // Without an MCP call id, the rollout id and tool call id form the id: rollout r1 and tool
        // call t2 give codex:mcp-runtime:r1:t2.
        r.id = call.mcpCallId ? "codex:mcp-runtime:" + *call.mcpCallId
                              : "codex:mcp-runtime:" + b.rolloutId + ":" + key.second;
        // For example, server docs and tool search give mcp__docs__search when the events named no
        // tool of that form.
        r.name = call.name ? *call.name : "mcp__" + server + "__" + tool;
        r.server = server;
        r.time_ms = call.wallMs;
        r.from_item = false;
        out[key.first].push_back(std::move(r));
    }
}

// Reads one bundle into `out`; false when the run was cancelled meanwhile.
bool read_bundle(const fs::path& folder, TraceMcpCalls& out, const std::function<bool()>& keep_going) {
    auto bundle = open_codex_trace_bundle(folder);
    if (!bundle) return true;
    Bundle b;
    b.rolloutId = bundle->rolloutId;
    const bool going = read_codex_trace_log(*bundle, {}, [&](const TraceLine& line) {
        if (!keep_going()) return false;
        apply_event(b, line.value);
        return true;
    });
    // This also runs after a stop, so the calls read up to then are kept.
    convert_bundle(b, out);
    return going;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_mcp_kind(std::optional<simdjson::dom::element> kind) {
    auto type = view_at(kind, "type");
    if (!type || *type != "mcp") return std::nullopt;
    auto server = text_at(kind, "server");
    auto tool = text_at(kind, "tool");
    if (!server || !tool) return std::nullopt;
    return std::pair{std::move(*server), std::move(*tool)};
}

TraceMcpCalls read_trace_mcp_calls(const std::function<bool()>& keep_going) {
    TraceMcpCalls out;
    auto root = request_capture_root("codex");
    if (!root) return out;
    std::error_code ec;
    // list_codex_trace_bundles expects a canonical root, and the same path is the base of the
    // bundle folders below. A root that cannot be resolved gives no calls.
    const fs::path canon = fs::canonical(*root, ec);
    if (ec) return out;
    auto names = list_codex_trace_bundles(canon);
    if (!names) return out;
    for (const std::string& name : *names) {
        if (!keep_going()) return out;
        if (!read_bundle(canon / name, out, keep_going)) return out;
    }
    return out;
}

}  // namespace tallow
