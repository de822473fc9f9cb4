/*
 * Turns the traces of a session's files into background items, each tied to the trace line that
 * recorded it or to the model call that had it. history_context_from_trace goes over a trace
 * twice, first for background changes and then for the sections of its calls; both passes store
 * through insert_item, so changes and call links refer to items by index. The category functions
 * decide what gets in, as a kind without a category is left out. load_history_contexts does this
 * for each file of the session and leaves out those that fail to load.
 */
#include "review/history_context.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "llm_trace/load_trace.hpp"
#include "util/dirs.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

ContextCategory instruction_category(std::string_view label) {
    if (label == "developer" || label == "developerInstructions") return ContextCategory::developerInstructions;
    if (label == "projectInstructions") return ContextCategory::projectInstructions;
    // Labels not named above, "system" among them, count as base instructions.
    return ContextCategory::baseInstructions;
}

// The category of a background change, none for a kind the review skips.
std::optional<ContextCategory> change_category(std::string_view kind, std::string_view label) {
    if (kind == "tools") return ContextCategory::tools;
    if (kind == "skill" || kind == "skillCatalog") return ContextCategory::skillCatalog;
    if (kind == "instruction") return instruction_category(label);
    if (kind == "environment") return ContextCategory::environment;
    return std::nullopt;
}

// The category of a request section, none when the review skips it: requests
// give every background kind, turns only their Skills.
std::optional<ContextCategory> evidence_category(const TraceEvidence& e) {
    if (e.scope == TraceScope::Turn) {
        if (e.kind == TraceKind::Skill || e.kind == TraceKind::SkillCatalog) return ContextCategory::skillCatalog;
        return std::nullopt;
    }
    if (e.scope != TraceScope::Request) return std::nullopt;
    switch (e.kind) {
        case TraceKind::Tools: return ContextCategory::tools;
        case TraceKind::Skill:
        case TraceKind::SkillCatalog: return ContextCategory::skillCatalog;
        case TraceKind::Instruction: return instruction_category(e.label);
        case TraceKind::Environment: return ContextCategory::environment;
        default: return std::nullopt;
    }
}

size_t insert_item(HistoryContext& ctx, ContextItem&& item) {
    // The size before the push is the index the new item will get. For a known key nothing is
    // stored or moved, and the index of the first item comes back.
    auto [it, fresh] = ctx.keyIndex.try_emplace(item.key, ctx.items.size());
    if (fresh) ctx.items.push_back(std::move(item));
    return it->second;
}

}  // namespace

std::optional<std::string> display_trace_path(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    return utf8_lossy(strip_verbatim_prefix(path).native());
}

HistoryContext history_context_from_trace(const LlmTrace& trace, const fs::path& canonical) {
    HistoryContext ctx;
    ctx.path = canonical;
    const std::optional<std::string> shown = display_trace_path(canonical);

    for (const TraceEvent& event : trace.events) {
        if (event.kind != TraceEvent::Kind::Background) continue;
        for (const TraceChange& change : event.changes) {
            auto category = change_category(change.kind, change.label);
            if (!category) continue;
            // A full value is preferred to a delta; a change with neither is a removal and gets a
            // fixed text, so that it still makes an item.
            std::string text = change.value   ? *change.value
                               : change.delta ? *change.delta
                                              : std::string(kRemovedFieldText);
            ContextItem item;
            item.traceLine = change.line;
            // The key must be built before the text is moved into the item. Two equal changes on
            // one line share one item, yet each adds its own entry to ctx.changes.
            item.key = "history:" + std::to_string(change.line) + ":" + change.kind + ":" + change.label + ":" +
                       sha256_hex(text);
            // background_items takes this label apart again and knows a delta by its last part.
            item.label = "context · " + change.kind + " · " + change.label + " · " +
                         (change.delta ? "背景增量原文" : "背景记录");
            item.text = std::move(text);
            item.path = shown;
            item.category = *category;
            size_t at = insert_item(ctx, std::move(item));
            ctx.changes.push_back(ContextChange{change.kind, change.label, change.line, at, change.delta.has_value(),
                                                !change.value && !change.delta});
        }
    }

    // Requests share their sections by position: each is hashed once.
    std::vector<std::string> section_sha(trace.evidence.size());
    for (const LlmCall& call : trace.calls) {
        // A call without anchors could not be linked to a message, so its sections are not stored
        // either.
        if (call.anchorIds.empty()) continue;
        std::vector<size_t> items;
        for (uint64_t position : call.evidence) {
            // The positions are used unchecked and must lie inside trace.evidence.
            const TraceEvidence& e = trace.evidence[position];
            auto category = evidence_category(e);
            if (!category) continue;
            const std::string scope(trace_scope_name(e.scope));
            const std::string kind(trace_kind_name(e.kind));
            ContextItem item;
            std::string& sha = section_sha[position];
            // Empty means not hashed yet, since a SHA-256 in hex always has 64 digits. A section
            // shared by 50 calls is hashed once but makes 50 items, because the call id is part of
            // the key.
            if (sha.empty()) sha = sha256_hex(e.text);
            item.key = "call:" + call.id + ":" + std::to_string(e.line) + ":" + scope + ":" + kind + ":" + sha;
            item.label = std::string("context · ") + (e.scope == TraceScope::Request ? "已关联请求" : "轮次记录") +
                         " · " + kind + " · " + e.label + " · " + call.id;
            item.callId = call.id;
            item.path = shown;
            item.category = *category;
            const size_t before = ctx.items.size();
            size_t at = insert_item(ctx, std::move(item));
            // The text is copied only after the key proved new, so a repeated section costs no
            // copy.
            if (ctx.items.size() > before) ctx.items.back().text = e.text;
            // Sections of a call with the same line, scope, kind and text share a key and so an
            // index, which the call link should list once.
            if (std::find(items.begin(), items.end(), at) == items.end()) items.push_back(at);
        }
        if (!items.empty()) ctx.calls.push_back(CallLink{call.anchorIds, std::move(items)});
    }

    // Stable, so changes of one line keep the order of their events. Only ctx.changes is sorted:
    // moving the items would break the indices held here, in ctx.calls and in keyIndex.
    std::stable_sort(ctx.changes.begin(), ctx.changes.end(),
                     [](const ContextChange& a, const ContextChange& b) { return a.line < b.line; });
    return ctx;
}

std::expected<HistoryContext, std::string> assemble_history_context(std::string_view agent, std::string_view path) {
    auto trace = load_llm_trace(agent, path, true);
    if (!trace) return std::unexpected(trace.error());
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(path), ec);
    // A path that cannot be resolved is used as given; if it is relative, display_trace_path finds
    // nothing to show and the items carry no path.
    if (ec) canonical = fs::path(path);
    return history_context_from_trace(*trace, canonical);
}

std::vector<std::string> session_history_files(std::string_view sessionPath, const std::vector<Msg>& messages) {
    std::vector<std::string> files;
    // The views point into the path texts of the messages, which must stay unchanged during the
    // loop.
    std::unordered_set<std::string_view> seen;
    const std::string* last = nullptr;  // messages of one file share its text
    for (const Msg& m : messages) {
        if (!m.sourceLocator) continue;
        const std::string* p = nullptr;
        if (const auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) p = &j->path.str();
        else if (const auto* z = std::get_if<ZstdJsonlLocator>(&*m.sourceLocator)) p = &z->path.str();
        // Comparing addresses skips the lookup for a run of messages from one file; equal paths
        // stored apart are still caught by the set.
        if (!p || p == last) continue;
        last = p;
        if (seen.insert(*p).second) files.push_back(*p);
    }
    // Without any file locator the session path itself is the one file to trace.
    if (files.empty()) files.emplace_back(sessionPath);
    return files;
}

std::vector<HistoryContext> load_history_contexts(std::string_view agent, std::string_view sessionPath,
                                                  const std::vector<Msg>& messages) {
    const std::vector<std::string> files = session_history_files(sessionPath, messages);
    // Sized before the loads start, so that each one writes only its own slot and needs no lock; a
    // slot left empty marks a file that failed.
    std::vector<std::optional<HistoryContext>> loaded(files.size());
    auto load = [&](size_t i) {
        if (auto ctx = assemble_history_context(agent, files[i])) loaded[i] = std::move(*ctx);
    };
    // Files are traced side by side and kept in file order; one file (most
    // sessions) stays on the caller's thread.
    if (files.size() == 1) load(0);
    else tbb::parallel_for(size_t{0}, files.size(), load);
    std::vector<HistoryContext> out;
    out.reserve(files.size());
    for (auto& ctx : loaded)
        if (ctx) out.push_back(std::move(*ctx));
    return out;
}

}  // namespace tallow
