/*
 * Rebuilds the calls of a Codex session from its rollout, one record at a time. A record is first
 * placed by session and turn; it may then feed the background tracker, the turn table or a call.
 * Calls are found by session and response id and created by the first record joined to them.
 * Output items that name no response id wait until a usage record names one. Records must come in
 * file order, because the current session, the waiting items and the turn state carry over from
 * earlier lines. finish() completes the trace and moves it out, so it comes last.
 */
#include "llm_trace/codex_rebuild.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/codex_background.hpp"
#include "llm_trace/codex_turns.hpp"
#include "llm_trace/json_paths.hpp"
#include "llm_trace/previews.hpp"
#include "llm_trace/request_sections.hpp"
#include "util/json_member.hpp"
#include "util/json_tokens.hpp"
#include "util/json_value.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// Notes on what a call lacks. finish() puts the first on all calls and the second on those without
// an output line; join() puts the third on a call whose records disagree about its turn.
constexpr std::string_view kGapUnknownInput = "本次请求的完整输入、候选工具定义和实际入模的工具反馈未知。";
constexpr std::string_view kGapNoOutput = "缺少能通过响应 ID 关联到本次调用的输出。";
constexpr std::string_view kGapTurnConflict = "同一响应的轮次标识有冲突，无法确认输出或适用背景。";

// The ids a record names for one identity, in the order they are looked up;
// a record has at most N places for them, so they stay on the stack.
template <std::size_t N>
struct NamedIds {
    std::array<std::string_view, N> at;
    std::size_t count = 0;
    // There is no bounds check, so N must be at least the number of add() calls made on one
    // object: 3 for the session ids and 6 for the turn ids in record().
    void add(std::optional<std::string_view> id) {
        if (id) at[count++] = *id;
    }
    bool empty() const { return count == 0; }
    std::string_view front() const { return at[0]; }
    // Also true for no id at all, so callers test empty() before they take front() as an identity.
    bool agree() const { return std::all_of(at.begin(), at.begin() + count, [&](std::string_view id) { return id == at[0]; }); }
};

// A call's key is a TurnKey with the response id in the turn's place, so the turn hash serves for
// it too.
struct CallKeyHash {
    std::size_t operator()(const TurnKey& k) const { return TurnKeyHash()(k); }
};

class CodexRebuild final : public TraceFold {
public:
    explicit CodexRebuild(bool full) {
        trace_.full = full;
        tracker_.full = full;
    }

    std::unique_ptr<TraceFold> clone() const override { return std::make_unique<CodexRebuild>(*this); }
    // Counts the trace alone, not the turn table or the waiting output items.
    uint64_t kept_bytes() const override { return trace_kept_bytes(trace_); }

    // A record changes the fold only when it names a session, turn or
    // response id, or is of one of the record types read below; the rest
    // (most event_msg records, token counts without a response id above all)
    // leave it as it is.
    bool may_matter(std::string_view line) const override {
        // This list must cover whatever record() reacts to, so a new record type or id read there
        // needs its word here. Turn endings need none of their own, since they act only with a
        // turn id.
        static constexpr std::string_view kWords[] = {
            "\"session_id\"",   "\"turn_id\"",      "\"response_id\"",        "\"session_meta\"",  "\"compacted\"",
            "\"token_usage_record\"", "\"turn_context\"", "\"world_state\"", "\"response_item\"",
        };
        return may_hold_json_token(line, kWords);
    }

    void record(uint64_t line, element rec) override {
        const std::optional<element> payload = json_member(rec, "payload");
        const std::string_view type = present_text_at(rec, {"type"}).value_or("");

        // Session identity: every id the record names must agree.
        NamedIds<3> ids;
        if (payload) ids.add(present_text_at(*payload, {"session_id"}));
        ids.add(present_text_at(rec, {"session_id"}));
        if (type == "session_meta" && payload) ids.add(present_text_at(*payload, {"id"}));
        const bool agree = ids.agree();

        if (type == "session_meta") {
            // When the ids conflict or are absent the current session becomes blank, so later
            // records that name no session are not filed under the previous one.
            current_session_ = agree && !ids.empty() ? std::string(ids.front()) : std::string();
            if (!agree) return;
            track_background_record(tracker_, trace_, line, std::nullopt, "session_meta", rec);
            std::optional<std::string_view> base;
            if (payload) {
                // The base instructions may be an object with a text or a plain string; both forms
                // are tried.
                base = present_text_at(*payload, {"base_instructions", "text"});
                if (!base) base = present_text_at(*payload, {"base_instructions"});
            }
            if (base)
                session_instructions_[current_session_] = add_evidence(
                    trace_, line, TraceScope::Session, TraceKind::Instruction, "会话基础指令", cap_text(*base));
            return;
        }
        // A record that names two different sessions is dropped whole, before it can touch a turn
        // or a call.
        if (!agree) return;
        const std::string session = ids.empty() ? current_session_ : std::string(ids.front());

        // Turn identity: consistent when every id it names is the same.
        NamedIds<6> turns;
        auto add_turn = [&](std::optional<std::string_view> id) { turns.add(id); };
        if (payload) {
            add_turn(present_text_at(*payload, {"turn_id"}));
            add_turn(present_text_at(*payload, {"turn_attribution", "turn_id"}));
        }
        add_turn(present_text_at(rec, {"turn_attribution", "turn_id"}));
        if (payload) {
            add_turn(present_text_at(*payload, {"internal_chat_message_metadata_passthrough", "turn_id"}));
            add_turn(present_text_at(*payload, {"item", "turn_id"}));
        }
        add_turn(present_text_at(rec, {"turn_id"}));
        const bool consistent = turns.agree();
        std::optional<std::string> turnId;
        if (!turns.empty()) turnId = std::string(turns.front());

        // The tracker is a single one, not kept per session, so records of another session or with
        // conflicting turn ids are kept out of it.
        if (session == current_session_ && consistent)
            track_background_record(tracker_, trace_, line, turnId, type, rec);

        std::optional<TurnKey> key;
        // With conflicting turn ids there is no key: the record reaches no turn, but it can still
        // reach a call, where join() notes the conflict.
        if (turnId && consistent) key = TurnKey{session, *turnId};
        const std::string_view payloadType =
            payload ? present_text_at(*payload, {"type"}).value_or("") : std::string_view();
        if (key) {
            if (type == "event_msg" &&
                (payloadType == "turn_aborted" || payloadType == "task_complete" || payloadType == "turn_complete")) {
                close_turn(turns_, *key);
                // Items still waiting when their turn ends are dropped, so the next turn's first
                // usage record cannot claim them.
                if (pending_.session == session) pending_ = {};
                return;
            }
            // A keyed record of another session or turn starts a new batch and drops the old one.
            // This comes before the item code below, which can then add to a batch that already
            // fits the key.
            if (pending_.session != session || pending_.turnId != key->turnId) pending_ = {session, key->turnId, {}};
            record_turn_sections(touch_turn(turns_, *key, line), type, payload, line);
        }

        if (!payload) return;
        std::optional<std::string_view> response = present_text_at(*payload, {"response_id"});
        if (!response) response = present_text_at(*payload, {"info", "response_id"});
        const bool usage = (type == "event_msg" && (payloadType == "token_usage_record" || payloadType == "token_count")) ||
                           type == "token_usage_record";
        if (usage) {
            // A usage record without a response id names no call; the waiting items stay for the
            // next one that does.
            if (!response) return;
            // Rollouts whose items name no response id (newer Codex writes it
            // only on the usage record) give a call the output items its turn
            // recorded since the previous call's usage record.
            if (!items_carry_ids_ && pending_.session == session && (!key || pending_.turnId == key->turnId))
                for (ItemOutput& item : pending_.items) join(session, *response, consistent, key, std::move(item));
            // The batch is cleared even when the condition above kept it from being joined, so
            // items before this record never pass to a later call.
            if (pending_.session == session) pending_.items.clear();
            ItemOutput own;
            own.line = line;
            if (auto model = present_text_at(*payload, {"model"})) own.model = std::string(*model);
            join(session, *response, consistent, key, std::move(own));
            return;
        }
        std::optional<std::string> output;
        if (type == "response_item" && (payloadType == "function_call" || payloadType == "custom_tool_call")) {
            auto name = present_text_at(*payload, {"name"});
            if (!name) return;
            std::optional<element> arguments = json_member(*payload, "arguments");
            if (!arguments) arguments = json_member(*payload, "input");
            if (arguments) {
                // Arguments that are already a string are used as they stand; other JSON is
                // written out as compact text first.
                const std::string text =
                    arguments->is_string() ? std::string(std::string_view(*arguments)) : json_compact_sorted(*arguments);
                const std::string_view parts[] = {*name, text};
                output = cap_joined_text(parts);
            } else {
                output = cap_text(*name);
            }
        } else if (type == "response_item" && payloadType == "message" &&
                   present_text_at(*payload, {"role"}) == "assistant") {
            auto content = json_member(*payload, "content");
            output = content ? content_text_preview(*content) : std::nullopt;
            if (!output) return;
        } else {
            // Other records give no output preview and so add nothing to a call, even if they name
            // a response id.
            return;
        }
        ItemOutput item;
        item.line = line;
        item.output = std::move(output);
        if (auto model = present_text_at(*payload, {"model"})) item.model = std::string(*model);
        add_response_item(item.part, *payload);
        if (auto id = present_text_at(*payload, {"id"})) item.id = std::string(*id);
        if (response) {
            // From the first item with a response id on, items are joined by id alone. The batch
            // is cleared and later items without an id are not kept, so nothing is also assigned
            // by its place before a usage record.
            items_carry_ids_ = true;
            pending_.items.clear();
            join(session, *response, consistent, key, std::move(item));
        } else if (!items_carry_ids_) {
            // An item with a key already fits the batch, so this matters for one without a key: it
            // stays with the current batch of its session, or opens one with a blank turn id if
            // the session differs.
            if (pending_.session != session || (key && pending_.turnId != key->turnId))
                pending_ = {session, key ? key->turnId : std::string(), {}};
            pending_.items.push_back(std::move(item));
        }
    }

    LlmTrace finish() override {
        flush_background(tracker_, trace_);
        finish_turns(turns_, trace_);
        for (LlmCall& call : trace_.calls) {
            call.gaps.emplace_back(kGapUnknownInput);
            // A call in conflict gets this note too, because its anchor lines were cleared and are
            // never filled again.
            if (call.anchorLines.empty()) call.gaps.emplace_back(kGapNoOutput);
        }
        return std::move(trace_);
    }

private:
    // What one record gives its call: the model it names and, for an output
    // item, its preview, its part of the response and its item id.
    struct ItemOutput {
        uint64_t line = 0;
        std::optional<std::string> model;
        std::optional<std::string> output;
        LlmResponse part;
        std::optional<std::string> id;
    };

    void join(const std::string& session, std::string_view responseId, bool consistent,
              const std::optional<TurnKey>& key, ItemOutput&& item) {
        // The size is taken before the push below, so it is the new call's position. Positions are
        // stored rather than pointers because the vector may move its calls as it grows.
        auto [it, added] = call_index_.try_emplace(TurnKey{session, std::string(responseId)}, trace_.calls.size());
        if (added) {
            LlmCall call;
            call.id = std::string(responseId);
            call.line = item.line;
            // Calls of one session share a single evidence entry for the base instructions; what
            // is copied is its position in the trace.
            if (auto base = session_instructions_.find(session); base != session_instructions_.end())
                call.evidence.push_back(base->second);
            trace_.calls.push_back(std::move(call));
        }
        const std::size_t position = it->second;
        LlmCall& call = trace_.calls[position];
        // For example, a call held under turn t1 is contradicted by a record of the same response
        // that names t2. A record without any turn id contradicts nothing.
        const bool contradicts = !consistent || (call.turnId && key && *call.turnId != key->turnId);
        if (contradicts && conflicted_.insert(position).second) {
            call.anchorLines.clear();
            call.anchorIds.clear();
            call.response.reset();
            // The outputs stay in the trace, since erasing them would shift the positions other
            // calls hold. They belong to no call any more, so their scope becomes the session.
            for (uint64_t at : call.evidence)
                if (trace_.evidence[at].scope == TraceScope::Response) trace_.evidence[at].scope = TraceScope::Session;
            call.evidence.clear();
            call.turnId.reset();
            call.model.reset();
            call.gaps.emplace_back(kGapTurnConflict);
        }
        // A conflict is final: later records of this response change nothing, whichever turn they
        // name.
        if (conflicted_.contains(position)) return;
        // The last record that names a model decides it.
        if (item.model) call.model = std::move(item.model);
        // The turn's sections are attached by the first record that has a key, which may come
        // after the one that created the call.
        if (!call.turnId && key) attach_turn_sections(turns_, trace_, call, *key);
        if (!item.output) return;
        call.evidence.push_back(
            add_evidence(trace_, item.line, TraceScope::Response, TraceKind::Output, "响应输出", std::move(*item.output)));
        call.anchorLines.push_back(item.line);
        if (!call.response) call.response = LlmResponse{};
        merge_response_parts(*call.response, item.part);
        // Item ids are optional, so anchorIds can be shorter than anchorLines and the two must not
        // be paired by index.
        if (item.id) call.anchorIds.push_back(std::move(*item.id));
    }

    // Output items not yet given to a call, of the session's current turn.
    struct PendingItems {
        std::string session;
        std::string turnId;
        std::vector<ItemOutput> items;
    };

    LlmTrace trace_;
    BackgroundTracker tracker_;
    TurnTable turns_;
    std::string current_session_;
    // Session id to the position of its base instructions in the trace's evidence. A later
    // session_meta replaces the position for calls created after it.
    std::unordered_map<std::string, uint64_t> session_instructions_;
    std::unordered_map<TurnKey, std::size_t, CallKeyHash> call_index_;  // (session, response id) → call
    // Positions in trace_.calls; one that is added is never removed.
    std::unordered_set<std::size_t> conflicted_;
    PendingItems pending_;
    bool items_carry_ids_ = false;  // some output item names its response id
};

}  // namespace

std::unique_ptr<TraceFold> codex_trace_fold(bool full) { return std::make_unique<CodexRebuild>(full); }

// Runs the same fold as codex_trace_fold, but on a local object and over the whole reader.
std::expected<LlmTrace, std::string> rebuild_codex_requests(SessionReader& reader, bool full) {
    CodexRebuild rebuild(full);
    return rebuild_with_fold(rebuild, reader);
}

}  // namespace tallow
