/*
 * Converts references to and from JSON, and picks the extra material that goes with a review
 * segment. Text or parsed JSON is reduced to fourteen value pointers per reference, so object and
 * array input share one set of checks. Extra material has two sources: earlier references tied to
 * the segment's tools or the latest prompt, and context items cut to a token cap per category.
 * Merging neighbouring segments runs the context selection on each trial union, so a merge is
 * judged by the context it would bring. Messages and blocks are reached by unchecked index, so
 * every index must belong to the message list passed along.
 */
#include "review/review_references.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "review/tokenizer.hpp"
#include "util/sha256.hpp"

namespace tallow {

// Keys go out in the order of kFields. An absent optional is left out instead of written as null;
// from_values treats both the same, so the result reads back unchanged.
void write_json(JsonWriter& w, const Reference& r) {
    w.begin_object();
    w.key("id").string(r.id);
    w.key("msgId").string(r.msgId);
    if (r.blockId) w.key("blockId").string(*r.blockId);
    w.key("messageIndex").uint(r.messageIndex);
    w.key("blockIndex").uint(r.blockIndex);
    w.key("label").string(r.label);
    w.key("start").uint(r.start);
    w.key("end").uint(r.end);
    w.key("tokens").uint(r.tokens);
    w.key("sha256").string(r.sha256);
    if (r.traceLine) w.key("traceLine").uint(*r.traceLine);
    if (r.traceKey) w.key("traceKey").string(*r.traceKey);
    if (r.callId) w.key("callId").string(*r.callId);
    if (r.tracePath) w.key("tracePath").string(*r.tracePath);
    w.end_object();
}

namespace {

// A field's position here is its case number in from_values and its place in the array form.
// Moving or inserting a name means changing kOptional and that switch as well, and it changes
// which array input is accepted.
constexpr std::array<const char*, 14> kFields = {"id",    "msgId", "blockId", "messageIndex", "blockIndex",
                                                 "label", "start", "end",     "tokens",       "sha256",
                                                 "traceLine", "traceKey", "callId", "tracePath"};
constexpr std::array<bool, 14> kOptional = {false, false, true,  false, false, false, false,
                                            false, false, false, true,  true,  true,  true};

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> text(const nlohmann::json& v, const char* field) {
    if (!v.is_string()) return Fail(std::string("invalid type for `") + field + "`, expected a string");
    return v.get<std::string>();
}

// Parsed non-negative integers are stored as unsigned, but a value built in code from a signed int
// is not, so a signed 5 is accepted by the second test. Floats such as 5.0 fail both tests, as do
// negatives.
std::expected<uint64_t, std::string> number(const nlohmann::json& v, const char* field) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    return Fail(std::string("invalid value for `") + field + "`, expected u64");
}

// The fourteen values in field order, a null or missing optional one as null.
std::expected<Reference, std::string> from_values(const std::array<const nlohmann::json*, 14>& v) {
    static const nlohmann::json null_value;
    Reference r;
    // Fields are checked in order and the first failure is reported. The pointers are borrowed:
    // nullptr means the key was missing, while a JSON null is a value that was given, and a
    // required field has a different error for each.
    for (size_t i = 0; i < 14; ++i) {
        const nlohmann::json* x = v[i];
        bool absent = x == nullptr || x->is_null();
        if (absent && !kOptional[i]) {
            if (x == nullptr) return Fail(std::string("missing field `") + kFields[i] + "`");
            x = &null_value;  // a null where a value is required fails its type check
        }
        if (absent && kOptional[i]) continue;
        const char* f = kFields[i];
        auto set_text = [&](std::string& dst) -> std::expected<void, std::string> {
            auto t = text(*x, f);
            if (!t) return Fail(t.error());
            dst = std::move(*t);
            return {};
        };
        auto set_num = [&](uint64_t& dst) -> std::expected<void, std::string> {
            auto n = number(*x, f);
            if (!n) return Fail(n.error());
            dst = *n;
            return {};
        };
        std::expected<void, std::string> ok;
        switch (i) {
            case 0: ok = set_text(r.id); break;
            case 1: ok = set_text(r.msgId); break;
            case 2: ok = set_text(r.blockId.emplace()); break;
            case 3: ok = set_num(r.messageIndex); break;
            case 4: ok = set_num(r.blockIndex); break;
            case 5: ok = set_text(r.label); break;
            case 6: ok = set_num(r.start); break;
            case 7: ok = set_num(r.end); break;
            case 8: ok = set_num(r.tokens); break;
            case 9: ok = set_text(r.sha256); break;
            case 10: ok = set_num(r.traceLine.emplace()); break;
            case 11: ok = set_text(r.traceKey.emplace()); break;
            case 12: ok = set_text(r.callId.emplace()); break;
            case 13: ok = set_text(r.tracePath.emplace()); break;
        }
        if (!ok) return Fail(ok.error());
    }
    return r;
}

// Object input is looked up by name, so unknown keys are ignored. Array input goes by position and
// needs exactly 14 elements, with null standing in for an optional value that is not there.
std::expected<Reference, std::string> read_one(const nlohmann::json& v) {
    std::array<const nlohmann::json*, 14> values{};
    if (v.is_object()) {
        for (size_t i = 0; i < 14; ++i) {
            auto it = v.find(kFields[i]);
            if (it != v.end()) values[i] = &*it;
        }
        return from_values(values);
    }
    if (v.is_array()) {
        if (v.size() != 14) return Fail("invalid length " + std::to_string(v.size()) +
                                        ", expected struct Reference with 14 elements");
        for (size_t i = 0; i < 14; ++i) values[i] = &v[i];
        return from_values(values);
    }
    return Fail("invalid type, expected struct Reference");
}

}  // namespace

// All or nothing: the first bad element ends the read with its error, and no partial list is
// returned.
std::expected<std::vector<Reference>, std::string> read_references(const nlohmann::json& value) {
    if (!value.is_array()) return Fail("invalid type, expected a sequence");
    std::vector<Reference> out;
    out.reserve(value.size());
    for (const auto& v : value) {
        auto r = read_one(v);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

std::expected<std::vector<Reference>, std::string> read_references_text(std::string_view json) {
    // A parsed value cannot hold a repeated key, so repeats are caught while
    // parsing: one set of keys per open object.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(
            json.begin(), json.end(),
            [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                using E = nlohmann::json::parse_event_t;
                // A key is checked against the innermost open object only, so two sibling
                // references may both have "id", while {"id":"a","id":"b"} fails the second insert
                // and sets the flag. Objects at every depth are tracked, including those under
                // keys that read_one ignores.
                if (event == E::object_start) open.emplace_back();
                else if (event == E::object_end && !open.empty()) open.pop_back();
                else if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                    repeated = true;
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        return Fail(e.what());
    }
    // Checked after the parse has finished, so a syntax error is reported ahead of a repeated key.
    if (repeated) return Fail("duplicate field");
    return read_references(value);
}

// ---- Collected references ----

namespace {

const Block& block_of(const std::vector<Msg>& messages, const Reference& r) {
    return messages[r.messageIndex].blocks[r.blockIndex];
}

}  // namespace

// `earlier` is expected oldest first: each scan walks it backwards to prefer recent material. The
// budget is shared, with the prompt served first and the tool calls getting what is left. The
// result holds renamed copies, so `earlier` itself is untouched.
std::vector<Reference> collect_references(const std::vector<Reference>& earlier,
                                          const std::vector<Reference>& segment, const std::vector<Msg>& messages,
                                          uint64_t segmentNumber, uint64_t budget) {
    constexpr int kSameToolCalls = 8;
    constexpr int kToolTurns = 12;
    // Both sets hold views into the blocks of `messages`, so no strings are copied and the
    // messages must stay unchanged during the call.
    std::unordered_set<std::string_view> tool_names;
    std::unordered_set<std::string_view> tool_ids;
    for (const Reference& r : segment) {
        const Block& b = block_of(messages, r);
        if (b.toolName) tool_names.insert(*b.toolName);
        if (b.toolId) tool_ids.insert(*b.toolId);
    }

    // Widens the id set with the latest calls to tools the segment also uses, so their results are
    // found by id below even though a result block need not carry the tool's name. The limit
    // counts references, so a call split into two pieces uses two of the eight.
    int counted = 0;
    for (auto it = earlier.rbegin(); it != earlier.rend() && counted < kSameToolCalls; ++it) {
        const Block& b = block_of(messages, *it);
        if (b.kind == "tool_use" && b.toolName && tool_names.contains(*b.toolName) && b.toolId) {
            tool_ids.insert(*b.toolId);
            ++counted;
        }
    }

    std::vector<const Reference*> taken;
    // The loop stops at the first user text it meets, whether or not it fits. A prompt over the
    // budget is therefore dropped, and no older one takes its place.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        const Msg& m = messages[it->messageIndex];
        if (m.role != "user" || m.metaKind || block_of(messages, *it).kind != "text") continue;
        // Only the latest prompt: an older one would tell a different story.
        if (it->tokens <= budget) {
            taken.push_back(&*it);
            budget -= it->tokens;
        }
        break;
    }

    if (!tool_ids.empty()) {
        int turns = 0;
        for (auto it = earlier.rbegin(); it != earlier.rend() && turns < kToolTurns; ++it) {
            const Block& b = block_of(messages, *it);
            if (!b.toolId || !tool_ids.contains(*b.toolId) || (b.kind != "tool_use" && b.kind != "tool_result"))
                continue;
            // A match uses up a turn even when it is too large to take, which bounds how far back
            // the scan reaches. With 700 tokens left, an 800-token result is passed over, and an
            // older 500-token one is still taken, leaving 200.
            ++turns;
            if (it->tokens <= budget) {
                taken.push_back(&*it);
                budget -= it->tokens;
            }
        }
    }

    // References were gathered newest first and prompt before tools; sorting restores conversation
    // order, with `start` ordering the pieces of one block. Prompts are "text" blocks and the rest
    // are tool blocks, so nothing was taken twice.
    std::sort(taken.begin(), taken.end(), [](const Reference* a, const Reference* b) {
        return std::tie(a->messageIndex, a->blockIndex, a->start) < std::tie(b->messageIndex, b->blockIndex, b->start);
    });
    std::vector<Reference> out;
    out.reserve(taken.size());
    for (const Reference* r : taken) {
        Reference c = *r;
        // The segment number keeps ids apart when several segments take the same earlier
        // reference: "x" becomes "P2.x" in segment 2 and "P3.x" in segment 3.
        c.id = "P" + std::to_string(segmentNumber) + "." + r->id;
        c.label = "context · 前段 · " + r->label;
        out.push_back(std::move(c));
    }
    return out;
}

// Sums span lengths, not tokens. The arithmetic is unsigned, so each piece needs `end` at or above
// `start`.
uint64_t plan_span_total(const std::vector<std::vector<SegmentPiece>>& segments) {
    uint64_t total = 0;
    for (const auto& seg : segments)
        for (const SegmentPiece& p : seg) total += p.end - p.start;
    return total;
}

// ---- Context references ----

uint64_t context_category_cap(ContextCategory category) {
    switch (category) {
        case ContextCategory::tools:
        case ContextCategory::skillCatalog: return 8000;
        case ContextCategory::environment: return 2000;
        default: return 3000;
    }
}

std::string_view context_category_name(ContextCategory category) {
    switch (category) {
        case ContextCategory::baseInstructions: return "基础指令或请求系统提示";
        case ContextCategory::developerInstructions: return "开发者指令";
        case ContextCategory::projectInstructions: return "项目指令";
        case ContextCategory::tools: return "工具定义";
        case ContextCategory::skillCatalog: return "Skill 清单";
        case ContextCategory::environment: return "运行环境";
    }
    return "基础指令或请求系统提示";
}

// Looks up by item address first, then by text, so equal texts in different items are tokenized
// once. The keys are addresses and views into the items, so the items must neither move, change
// nor be destroyed while the memo is in use.
uint64_t ContextTokenMemo::count(const ContextItem& item) {
    auto [known, fresh_item] = byItem_.try_emplace(&item, 0);
    if (!fresh_item) return known->second;
    auto [it, fresh] = byText_.try_emplace(std::string_view(item.text), 0);
    if (fresh) it->second = o200k_count(item.text);
    known->second = it->second;
    return it->second;
}

// Only neighbouring pieces are compared, so pieces must be grouped by message: indices 4, 4, 5
// give pairs for 4 and 5, but 4, 5, 4 would give three. The pointers refer into `messages`.
std::vector<ReviewMessage> message_pairs(const std::vector<SegmentPiece>& pieces, const std::vector<Msg>& messages) {
    std::vector<ReviewMessage> pairs;
    for (const SegmentPiece& p : pieces)
        if (pairs.empty() || pairs.back().first != p.messageIndex)
            pairs.emplace_back(p.messageIndex, &messages[p.messageIndex]);
    return pairs;
}

std::vector<ContextAnchor> collect_context_anchors(const std::vector<HistoryContext>& contexts,
                                                   const std::vector<ReviewMessage>& pairs) {
    std::vector<ContextAnchor> out;
    std::span<const HistoryContext> all(contexts);
    for (size_t i = 0; i < contexts.size(); ++i) {
        // Each context is resolved together with the ones before it in the list, so the order of
        // `contexts` matters; the first gets an empty span.
        auto anchors = review_trace_context(contexts[i], pairs, all.first(i));
        out.insert(out.end(), anchors.begin(), anchors.end());
    }
    return out;
}

namespace {

bool is_utf8_boundary(std::string_view text, size_t k) {
    return k == 0 || k >= text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
}

// The longest prefix of `text` that holds at most `budget` tokens counted by
// itself: the bytes of the first `budget` tokens, lowered to a character
// boundary, then shortened a character at a time while a merge across the cut
// still makes it too long.
size_t prefix_within(std::string_view text, uint64_t budget) {
    std::vector<uint32_t> lengths;
    o200k_token_lengths(text, lengths);
    // When the text has no more than `budget` tokens, this sum covers all of it. A result of 0
    // means not even one character fits: if a 3-byte character is split into tokens of 2 and 1
    // bytes, a budget of 1 gives k = 2, which is lowered to 0.
    size_t k = 0;
    for (size_t i = 0; i < lengths.size() && i < budget; ++i) k += lengths[i];
    while (!is_utf8_boundary(text, k)) --k;
    while (k > 0 && o200k_count(text.substr(0, k)) > budget) {
        --k;
        while (!is_utf8_boundary(text, k)) --k;
    }
    return k;
}

}  // namespace

// Works in two passes: the first totals each category to learn whether it will overflow, the
// second spends the allowance in anchor order. The total must be known beforehand, because room
// for the notice has to be reserved before the first item is emitted. The memo makes the second
// pass's counts lookups.
ContextReferences make_context_references(const std::vector<ContextAnchor>& anchors, const std::vector<Msg>& messages,
                                          uint64_t segmentNumber, ContextTokenMemo* memo) {
    ContextTokenMemo local;
    ContextTokenMemo& counts = memo ? *memo : local;
    static const uint64_t notice_tokens = o200k_count(kTruncatedNotice);
    static const std::string notice_sha = sha256_hex(kTruncatedNotice);

    std::array<uint64_t, kContextCategoryCount> total{};
    for (const ContextAnchor& a : anchors) total[size_t(a.item->category)] += counts.count(*a.item);
    std::array<uint64_t, kContextCategoryCount> remaining{};
    std::array<bool, kContextCategoryCount> notice{};
    for (size_t c = 0; c < kContextCategoryCount; ++c) {
        uint64_t cap = context_category_cap(ContextCategory(c));
        notice[c] = total[c] > cap;
        // A category within its cap gets exactly its total, so all of its items fit and no notice
        // is needed. One over its cap gives up the notice's tokens first, so text and notice
        // together stay within the cap.
        remaining[c] = notice[c] ? cap - notice_tokens : total[c];
    }

    ContextReferences out;
    uint64_t ordinal = 0;
    auto emit = [&](const ContextAnchor& a, std::string_view text, uint64_t tokens, bool is_notice) {
        const ContextItem& item = *a.item;
        Reference r;
        // One ordinal runs through all categories and notices, so ids are unique within a segment.
        // `end` is the length of the emitted text, so for a shortened item it marks the cut, and
        // the hash covers just that part.
        r.id = "H" + std::to_string(segmentNumber) + "." + std::to_string(++ordinal);
        r.msgId = messages[a.messageIndex].msgId;
        r.messageIndex = a.messageIndex;
        r.label = is_notice ? "context · 背景缺口 · " + std::string(context_category_name(item.category)) : item.label;
        r.end = text.size();
        r.tokens = tokens;
        r.sha256 = is_notice ? notice_sha : sha256_hex(text);
        r.traceLine = item.traceLine;
        r.traceKey = is_notice ? "truncated:" + item.key : item.key;
        r.callId = item.callId;
        r.tracePath = item.path;
        out.references.push_back(std::move(r));
    };
    // Example: environment items of 1500, 800 and 100 tokens total 2400, over the cap of 2000.
    // With a notice of n tokens, n below 500, the first is taken whole, the second is cut to at
    // most 500 - n, and the notice follows it. The third is left out, so leftOut is 2.
    for (const ContextAnchor& a : anchors) {
        const size_t c = size_t(a.item->category);
        const uint64_t t = counts.count(*a.item);
        uint64_t& left = remaining[c];
        if (t <= left) {
            if (!a.item->text.empty()) emit(a, a.item->text, t, false);
            left -= t;
            continue;
        }
        if (left > 0) {
            std::string_view text = a.item->text;
            size_t k = prefix_within(text, left);
            if (k > 0) emit(a, text.substr(0, k), o200k_count(text.substr(0, k)), false);
        }
        ++out.leftOut;
        // Closes the category after its first cut, so a later small item cannot slip in behind the
        // gap. The shortened item counts in leftOut too.
        left = 0;
        if (notice[c]) {
            emit(a, kTruncatedNotice, notice_tokens, true);
            notice[c] = false;
        }
    }
    return out;
}

ContextReferences segment_context_references(const std::vector<HistoryContext>& contexts,
                                             const std::vector<Msg>& messages,
                                             const std::vector<SegmentPiece>& pieces, uint64_t segmentNumber,
                                             ContextTokenMemo* memo) {
    if (contexts.empty()) return {};
    auto anchors = collect_context_anchors(contexts, message_pairs(pieces, messages));
    // The caps are spent in this order, so it decides which items survive: context for earlier
    // messages wins. The sort is stable to keep the order of `contexts` among anchors on the same
    // message.
    std::stable_sort(anchors.begin(), anchors.end(),
                     [](const ContextAnchor& a, const ContextAnchor& b) { return a.messageIndex < b.messageIndex; });
    return make_context_references(anchors, messages, segmentNumber, memo);
}

// Greedy and in order: each segment joins the current one or starts a new one, and no segment is
// split or moved past another. With a limit of 100 and no contexts, segments of 40, 30 and 50
// become 70 and 50, since 70 + 50 exceeds the limit.
void merge_plan_segments(ReviewPlan& plan, const std::vector<HistoryContext>& contexts,
                         const std::vector<Msg>& messages, ContextTokenMemo* memo) {
    if (plan.segments.empty()) return;
    ContextTokenMemo local;
    // One memo serves all trials, so context items that come up again for each union are not
    // tokenized anew.
    ContextTokenMemo& counts = memo ? *memo : local;
    auto tokens_of = [](const std::vector<SegmentPiece>& pieces) {
        uint64_t n = 0;
        for (const SegmentPiece& p : pieces) n += p.tokens;
        return n;
    };
    std::vector<std::vector<SegmentPiece>> merged;
    std::vector<SegmentPiece> current = std::move(plan.segments.front());
    uint64_t sum = tokens_of(current);
    for (size_t i = 1; i < plan.segments.size(); ++i) {
        std::vector<SegmentPiece>& next = plan.segments[i];
        const uint64_t own = tokens_of(next);
        uint64_t joined = sum + own;
        bool fits = joined <= plan.materialLimit;
        // The pieces alone are checked first, as selecting context is the costly part. Context is
        // selected afresh for the union, because the category caps apply to the joined segment and
        // two separate sums would not give its size.
        if (fits && !contexts.empty()) {
            // The trial works on a copy, since `current` must stay as it was if the union turns
            // out too large.
            std::vector<SegmentPiece> both = current;
            both.insert(both.end(), next.begin(), next.end());
            uint64_t context_tokens = 0;
            for (const Reference& r :
                 segment_context_references(contexts, messages, both, merged.size() + 1, &counts).references)
                context_tokens += r.tokens;
            fits = joined + context_tokens <= plan.materialLimit;
        }
        if (fits) {
            current.insert(current.end(), next.begin(), next.end());
            sum = joined;
        } else {
            merged.push_back(std::move(current));
            current = std::move(next);
            sum = own;
        }
    }
    // The last open segment has not been stored by the loop. The plan's old segments have been
    // moved from by now, so they are replaced as a whole.
    merged.push_back(std::move(current));
    plan.segments = std::move(merged);
}

}  // namespace tallow
