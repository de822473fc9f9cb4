/*
 * Selects the context items that bear on the messages under review and anchors them to message
 * indexes. Messages are first matched to lines of the context's file; background changes are then
 * replayed up to a cutoff line to find what was in force, and later changes are emitted one by
 * one. Items of model requests follow, matched by message id instead of line, so they can be found
 * even when no message has a line in this file. The anchors point into the contexts passed in.
 */
#include "llm_trace/review_context.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <variant>

#include "util/dirs.hpp"

namespace tallow {

namespace {

// The storage file a message was read from and its line there, when it was
// read from a JSON-lines file (plain or compressed).
struct FileLine {
    std::string_view path;
    uint64_t line = 0;
};

std::optional<FileLine> file_line(const Msg& m) {
    // Messages without a JSON-lines locator take no part in the matching by line, but can still be
    // matched by id.
    if (!m.sourceLocator) return std::nullopt;
    if (const auto* j = std::get_if<JsonlLocator>(&*m.sourceLocator)) return FileLine{j->path.str(), j->line};
    if (const auto* z = std::get_if<ZstdJsonlLocator>(&*m.sourceLocator)) return FileLine{z->path.str(), z->line};
    return std::nullopt;
}

bool opens_with_user_text(const Msg& m) {
    // When this is false for the first message, the cutoff stays at that message's own line.
    if (m.role != "user" || m.metaKind) return false;
    return std::any_of(m.blocks.begin(), m.blocks.end(), [](const Block& b) { return b.kind == "text"; });
}

// A value in force: the line that set it, the number of its context (earlier.size() for the
// current one) and its position in that context's items.
struct Held {
    uint64_t line;
    size_t context;
    size_t item;
};

}  // namespace

std::vector<ContextAnchor> review_trace_context(const HistoryContext& context, std::span<const ReviewMessage> messages,
                                                std::span<const HistoryContext> earlier) {
    const size_t number = earlier.size();
    // A message may name the file with or without the verbatim prefix, so both forms are compared.
    const std::filesystem::path display = strip_verbatim_prefix(context.path);
    // Messages of one file share their path text, so the last answer is kept.
    std::string_view last_path;
    bool last_answer = false;
    auto names_this_file = [&](std::string_view p) {
        // Null data marks the cache as unused; comparing the texts alone would take an empty path
        // for one already answered.
        if (!last_path.data() || p != last_path) {
            std::filesystem::path path(p);
            last_answer = same_path(path, context.path) || same_path(path, display);
            last_path = p;
        }
        return last_answer;
    };

    // Messages read from this context's file, by line then index.
    struct Linked {
        uint64_t line;
        uint64_t index;
        const Msg* msg;
    };
    std::vector<Linked> linked;
    for (const auto& [index, msg] : messages) {
        auto fl = file_line(*msg);
        if (fl && names_this_file(fl->path)) linked.push_back(Linked{fl->line, index, msg});
    }
    // The index breaks ties between messages on the same line, so the lowest one comes first and
    // serves as the anchor.
    std::sort(linked.begin(), linked.end(),
              [](const Linked& a, const Linked& b) { return std::tie(a.line, a.index) < std::tie(b.line, b.index); });

    std::vector<ContextAnchor> out;
    if (!linked.empty()) {
        uint64_t cutoff = linked.front().line;
        if (opens_with_user_text(*linked.front().msg)) {
            // The background a user's prompt is answered under is what the
            // model saw when it replied.
            auto reply = std::find_if(linked.begin(), linked.end(),
                                      [](const Linked& l) { return l.msg->role == "assistant"; });
            if (reply != linked.end()) cutoff = reply->line;
        }
        const uint64_t last_line = linked.back().line;
        const uint64_t anchor = linked.front().index;

        std::map<std::pair<std::string_view, std::string_view>, std::vector<Held>> state;
        // A delta adds to the values of its key, a plain change replaces them and a removal drops
        // them: A, then delta B, leaves A and B; a plain C after that leaves C alone.
        auto replay = [&](const ContextChange& c, size_t ctx) {
            auto key = std::make_pair(std::string_view(c.kind), std::string_view(c.label));
            if (c.removed) {
                state.erase(key);
            } else if (c.hasDelta) {
                state[key].push_back(Held{c.line, ctx, c.item});
            } else {
                state[key] = {Held{c.line, ctx, c.item}};
            }
        };
        for (size_t e = 0; e < earlier.size(); ++e)
            for (const ContextChange& c : earlier[e].changes) replay(c, e);
        size_t first_step = 0;
        // Relies on the changes being in line order. A change on the cutoff line itself is not
        // replayed but emitted as a step below.
        while (first_step < context.changes.size() && context.changes[first_step].line < cutoff) {
            replay(context.changes[first_step], number);
            ++first_step;
        }
        std::vector<Held> held;
        for (auto& [key, list] : state) held.insert(held.end(), list.begin(), list.end());
        // The map yields values by key; this restores the order of contexts and lines, with the
        // stable sort keeping key order on equal lines.
        std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
            return std::tie(a.context, a.line) < std::tie(b.context, b.line);
        });
        for (const Held& h : held) {
            const HistoryContext& owner = h.context == number ? context : earlier[h.context];
            out.push_back(ContextAnchor{&owner.items[h.item], h.context, anchor, true});
        }

        for (size_t s = first_step; s < context.changes.size(); ++s) {
            const ContextChange& c = context.changes[s];
            if (c.line > last_line) break;
            auto at = std::lower_bound(linked.begin(), linked.end(), c.line,
                                       [](const Linked& l, uint64_t line) { return l.line < line; });
            out.push_back(ContextAnchor{&context.items[c.item], number, at->index, false});
        }
    }

    // Model requests tied to the messages by id. An id that two messages
    // carry names neither.
    constexpr uint64_t kAmbiguous = UINT64_MAX;
    std::unordered_map<std::string_view, uint64_t> ids;
    // A deque keeps references to its elements valid as it grows; in a vector, growth would leave
    // the map's keys dangling.
    std::deque<std::string> id_texts;  // the ids kept as digests, as texts the keys can point into
    for (const auto& [index, msg] : messages) {
        auto fl = file_line(*msg);
        if (fl && !names_this_file(fl->path)) continue;
        auto note = [&](std::string_view id) {
            auto [it, fresh] = ids.try_emplace(id, index);
            // A message whose two ids are equal does not clash with itself, and an id once marked
            // ambiguous stays so.
            if (!fresh && it->second != index) it->second = kAmbiguous;
        };
        note(id_texts.emplace_back(msg->msgId.str()));
        if (msg->uuid) note(*msg->uuid);
    }
    if (ids.empty()) return out;
    for (const CallLink& call : context.calls) {
        std::optional<uint64_t> m;
        for (const std::string& id : call.anchorIds) {
            auto it = ids.find(id);
            if (it == ids.end() || it->second == kAmbiguous) continue;
            // When a request's ids lead to several messages, the lowest index wins.
            m = m ? std::min(*m, it->second) : it->second;
        }
        if (!m) continue;
        for (size_t item : call.items) out.push_back(ContextAnchor{&context.items[item], number, *m, false});
    }
    return out;
}

const ContextItem* find_trace_entry(const HistoryContext& context, std::string_view key) {
    if (context.keyIndex.empty()) return nullptr;
    auto it = context.keyIndex.find(std::string(key));
    if (it == context.keyIndex.end()) return nullptr;
    // The pointer holds as long as the context's items are neither moved nor resized.
    return &context.items[it->second];
}

}  // namespace tallow
