/*
 * Turns a selection of one session into references and writes the result as JSON.
 * build_review_material reads the session, compares its digest, plans the segments and joins them
 * with the history contexts; add_material_references then walks the planned pieces and fills in
 * the references of each segment. A running byte total is shared by all segments, while the token
 * budget is worked out for each segment anew. The preview runs the same build and takes its
 * numbers from it.
 */
#include "review/review_material.hpp"

#include <algorithm>

#include "agents/adapter.hpp"
#include "agents/model/digest.hpp"
#include "review/history_context.hpp"
#include "util/history_path.hpp"
#include "util/sha256.hpp"

namespace tallow {

namespace {

constexpr std::string_view kInvalidPlan = "REVIEW_INVALID_PLAN";
constexpr std::string_view kTooLarge = "REVIEW_TOO_LARGE";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Stays at UINT64_MAX instead of wrapping, so an enormous total cannot pass for a small one in the
// size checks.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t span_of(const Reference& r) { return r.end - r.start; }

// An offset that splits no character: not on a continuation byte, unless it
// is the text's end.
bool on_boundary(std::string_view text, uint64_t k) {
    return k >= text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
}

}  // namespace

// ---- The document ----

void write_json(JsonWriter& w, const HistoryScope& scope) {
    w.begin_object();
    w.key("title").string(scope.title);
    w.key("firstRound").uint(scope.firstRound);
    w.key("lastRound").uint(scope.lastRound);
    w.end_object();
}

void write_json(JsonWriter& w, const ExecutionLocation& location) {
    w.begin_object();
    w.key("messageIndex").uint(location.messageIndex);
    w.key("blockIndex").uint(location.blockIndex);
    w.key("msgId").string(location.msgId);
    w.key("blockId").string(location.blockId);
    w.end_object();
}

void write_json(JsonWriter& w, const ExecutionSnapshot& s) {
    auto locations = [&w](const std::vector<ExecutionLocation>& list) {
        w.begin_array();
        for (const auto& l : list) write_json(w, l);
        w.end_array();
    };
    w.begin_object();
    w.key("version").uint(s.version);
    w.key("calls").uint(s.calls);
    w.key("knownResults").uint(s.knownResults);
    w.key("failureCount").uint(s.failureCount);
    w.key("comparableRetries").uint(s.comparableRetries);
    w.key("knownRetries").uint(s.knownRetries);
    w.key("retryCount").uint(s.retryCount);
    w.key("duration");
    write_opt(w, s.duration);
    w.key("requirementsDigest");
    // The key is already written, so an unset digest needs an explicit null here.
    if (s.requirementsDigest) w.string(*s.requirementsDigest);
    else w.null();
    w.key("failures");
    locations(s.failures);
    w.key("retries").begin_array();
    for (const auto& r : s.retries) {
        w.begin_object();
        w.key("feedback");
        write_json(w, r.feedback);
        w.key("action");
        write_json(w, r.action);
        w.end_object();
    }
    w.end_array();
    w.key("toolEvidence");
    locations(s.toolEvidence);
    w.end_object();
}

std::expected<std::string, std::string> write_review_material(const ReviewMaterial& m) {
    JsonWriter w;
    w.begin_object();
    w.key("schemaVersion").uint(m.schemaVersion);
    w.key("agent").string(m.agent);
    w.key("sessionPath").string(m.sessionPath);
    if (m.historyScope) {
        w.key("historyScope");
        write_json(w, *m.historyScope);
    }
    w.key("materialLimit").uint(m.materialLimit);
    w.key("inputTokens").uint(m.inputTokens);
    w.key("omittedBlocks").uint(m.omittedBlocks);
    w.key("segments").begin_array();
    for (const auto& segment : m.segments) {
        w.begin_array();
        for (const Reference& r : segment) write_json(w, r);
        w.end_array();
    }
    w.end_array();
    if (!m.segmentDetails.empty()) write_segment_details(w, "segmentDetails", m.segmentDetails);
    if (m.executionSnapshot) {
        w.key("executionSnapshot");
        write_json(w, *m.executionSnapshot);
    }
    w.end_object();
    return w.take();
}

// ---- The builder ----

bool check_execution_locations(const std::vector<Msg>& messages, const std::set<uint64_t>& selected,
                               const ExecutionSnapshot& snapshot) {
    // Both range checks come before the indexing they protect. The ids are compared as well as the
    // indices, so a location whose indices are in range but which names another message or block
    // is refused.
    auto refused = [&](const ExecutionLocation& l, std::string_view kind) {
        if (!selected.contains(l.messageIndex) || l.messageIndex >= messages.size()) return true;
        const Msg& m = messages[l.messageIndex];
        if (m.msgId != l.msgId || l.blockIndex >= m.blocks.size()) return true;
        const Block& b = m.blocks[l.blockIndex];
        return b.blockId != l.blockId || b.kind != kind;
    };
    for (const auto& l : snapshot.failures)
        if (refused(l, "tool_result")) return true;
    for (const auto& r : snapshot.retries)
        if (refused(r.feedback, "tool_result") || refused(r.action, "tool_use")) return true;
    for (const auto& l : snapshot.toolEvidence)
        if (refused(l, "tool_use")) return true;
    return false;
}

Reference block_reference(const SegmentPiece& piece, const Msg& message, std::string_view text, bool selected) {
    const Block& block = message.blocks[piece.blockIndex];
    Reference r;
    // Numbers in ids start at 1: messageIndex 5 and blockIndex 0 give "M6.B1". A piece that is not
    // the whole block text adds its byte range, so bytes 0 to 100 of a 250-byte text give
    // "M6.B1@0-100" and the pieces of one block keep distinct ids.
    r.id = "M" + std::to_string(piece.messageIndex + 1) + ".B" + std::to_string(piece.blockIndex + 1);
    if (piece.start != 0 || piece.end != text.size())
        r.id += "@" + std::to_string(piece.start) + "-" + std::to_string(piece.end);
    r.msgId = message.msgId;
    // With a single block in the message the field keeps its default.
    if (message.blocks.size() >= 2) r.blockId = block.blockId;
    r.messageIndex = piece.messageIndex;
    r.blockIndex = piece.blockIndex;
    r.label = selected ? "selected" : "context";
    r.label += " · ";
    r.label += message.metaKind ? std::string_view("system") : std::string_view(message.role);
    r.label += " · ";
    r.label += block.kind;
    if (block.isError) r.label += " · error";
    // A call and its result with the same toolId get the same 16 hex digits, which lets them be
    // paired without the id itself.
    if (block.toolId) r.label += " · 配对 T" + sha256_hex(*block.toolId).substr(0, 16);
    r.start = piece.start;
    r.end = piece.end;
    r.tokens = piece.tokens;
    // The hash covers just the bytes of this span. substr throws when start is past the text, so
    // the piece's range has to be checked before this function is called.
    r.sha256 = sha256_hex(text.substr(piece.start, piece.end - piece.start));
    return r;
}

// Bytes are charged in a fixed order: the pieces of all segments first, then each segment's
// background, then its collected references. Pieces or background over the limit fail the whole
// call, while a collected reference over it is dropped and counted. After a failure `material` may
// be partly filled.
std::expected<void, std::string> add_material_references(ReviewMaterial& material,
                                                         const std::vector<std::vector<SegmentPiece>>& segments,
                                                         const std::vector<HistoryContext>& contexts,
                                                         const std::vector<Msg>& messages,
                                                         const std::set<uint64_t>& selected, uint64_t sizeLimit,
                                                         ContextTokenMemo* memo) {
    // A reversed piece counts nothing here: it is refused as an invalid plan
    // below, not as a size that wrapped around.
    uint64_t size = 0;
    for (const auto& pieces : segments)
        for (const SegmentPiece& p : pieces) size = saturating_add(size, p.end > p.start ? p.end - p.start : 0);
    if (size > sizeLimit) return fail(kTooLarge);
    std::vector<Reference> earlier;
    material.segments.clear();
    material.segments.reserve(segments.size());
    for (size_t s = 0; s < segments.size(); ++s) {
        const auto& pieces = segments[s];
        const uint64_t number = s + 1;

        // Pieces of one block follow each other: its text is made once.
        std::vector<Reference> blocks;
        blocks.reserve(pieces.size());
        const Block* cut = nullptr;
        std::string text;
        for (const SegmentPiece& p : pieces) {
            if (p.messageIndex >= messages.size()) return fail(kInvalidPlan);
            const Msg& m = messages[p.messageIndex];
            if (p.blockIndex >= m.blocks.size()) return fail(kInvalidPlan);
            const Block& b = m.blocks[p.blockIndex];
            if (&b != cut) {
                text = block_text(b);
                cut = &b;
            }
            // The range is checked before the characters at its ends; block_reference relies on it
            // when it cuts and hashes the text.
            if (p.end < p.start || p.end > text.size() || !on_boundary(text, p.start) || !on_boundary(text, p.end))
                return fail(kInvalidPlan);
            blocks.push_back(block_reference(p, m, text, selected.contains(p.messageIndex)));
        }

        ContextReferences context = segment_context_references(contexts, messages, pieces, number, memo);
        uint64_t used = 0, contextTokens = 0;
        for (const Reference& r : context.references) {
            size = saturating_add(size, span_of(r));
            if (size > sizeLimit) return fail(kTooLarge);
            contextTokens += r.tokens;
        }
        for (const Reference& r : blocks) used += r.tokens;
        used += contextTokens;
        // Collected references may use what the segment has left, at most 2048 tokens. With a
        // limit of 200000, 199000 used leaves 1000 and 150000 used leaves 2048. At or over the
        // limit the budget is 0, since the subtraction would wrap.
        const uint64_t budget = used >= material.materialLimit ? 0 : std::min<uint64_t>(2048, material.materialLimit - used);

        std::vector<Reference> list;
        uint64_t dropped = 0, collectedTokens = 0;
        for (Reference& r : collect_references(earlier, blocks, messages, number, budget)) {
            const uint64_t grown = saturating_add(size, span_of(r));
            // The loop goes on after a drop, because a later, shorter reference may still fit.
            if (grown > sizeLimit) {
                ++dropped;
                continue;
            }
            size = grown;
            collectedTokens += r.tokens;
            list.push_back(std::move(r));
        }

        // Each block reference comes after the background of the messages up
        // to its own; background past the segment's last block is not placed.
        std::vector<bool> placed(context.references.size(), false);
        // Everything before firstOpen is placed, so the scan for a block need not start over from
        // the first background reference.
        size_t firstOpen = 0;
        for (const Reference& b : blocks) {
            for (size_t i = firstOpen; i < context.references.size(); ++i) {
                // Skips instead of stopping, so the background need not be sorted by message. With
                // background of messages 7 and 2 and a block of message 3, the 7 waits while the 2
                // is placed.
                if (placed[i] || context.references[i].messageIndex > b.messageIndex) continue;
                list.push_back(context.references[i]);
                placed[i] = true;
            }
            while (firstOpen < placed.size() && placed[firstOpen]) ++firstOpen;
            list.push_back(b);
        }
        // Done after the block references were copied into the list, as this moves them away. Done
        // before collect_references, it would also offer the segment its own blocks as earlier
        // ones.
        earlier.insert(earlier.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
        material.segments.push_back(std::move(list));
        // The block tokens are not added, since the caller's inputTokens already holds them from
        // the plan.
        material.inputTokens += contextTokens + collectedTokens;
        material.omittedBlocks += context.leftOut + dropped;
    }
    return {};
}

std::expected<ReviewMaterial, std::string> build_review_material(MaterialRequest request) {
    SelectionRequest& selection = request.selection;
    if (auto checked = validate_history_path(selection.agent, selection.path); !checked)
        return std::unexpected(std::move(checked.error()));
    auto adapter = agent_for(selection.agent);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    auto messages = (*adapter)->read_session_at(selection.path, std::nullopt);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // The selection names messages by index, and an index may point at another message once the
    // session has changed, so this comes before planning.
    if (watch_digest(*messages) != selection.digest) return fail("REVIEW_STALE");

    auto plan = plan_review_selection(selection, *messages);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::vector<HistoryContext> contexts = load_history_contexts(selection.agent, selection.path, *messages);
    ContextTokenMemo memo;
    // Works on the plan's segments, so it has to run before the statistics and the references are
    // taken from them.
    merge_plan_segments(*plan, contexts, *messages, &memo);

    const std::set<uint64_t> selected(selection.selected.begin(), selection.selected.end());
    if (request.executionSnapshot && check_execution_locations(*messages, selected, *request.executionSnapshot))
        return fail(kInvalidPlan);

    ReviewMaterial material;
    if (request.withStatistics)
        material.segmentDetails = segment_statistics(selection.agent, selection.path, *messages, plan->segments, selected);
    // Set before the call below, which reads the limit and adds to the two counts.
    material.materialLimit = plan->materialLimit;
    material.inputTokens = plan->inputTokens;
    material.omittedBlocks = plan->omittedBlocks;
    auto added = add_material_references(material, plan->segments, contexts, *messages, selected, kMaxMaterialBytes,
                                         &memo);
    if (!added) return std::unexpected(std::move(added.error()));
    // The version tells the two document shapes apart: 3 with an execution snapshot, 2 without.
    material.schemaVersion = request.executionSnapshot ? 3 : 2;
    // Moved only now, because loading the contexts and the statistics above still read the agent
    // and the path.
    material.agent = std::move(selection.agent);
    material.sessionPath = std::move(selection.path);
    material.historyScope = std::move(request.historyScope);
    material.executionSnapshot = std::move(request.executionSnapshot);
    return material;
}

// ---- Selection preview ----

void write_json(JsonWriter& w, const SelectionPreview& p) {
    w.begin_object();
    w.key("inputTokens").uint(p.inputTokens);
    w.key("materialLimit").uint(p.materialLimit);
    w.key("segmentCount").uint(p.segmentCount);
    w.key("omittedBlocks").uint(p.omittedBlocks);
    if (!p.segmentDetails.empty()) write_segment_details(w, "segmentDetails", p.segmentDetails);
    if (p.background) {
        w.key("background");
        write_json(w, *p.background);
    }
    w.end_object();
}

std::expected<SelectionPreview, std::string> preview_review_selection(SelectionRequest selection,
                                                                      bool includeStatistics,
                                                                      bool includeBackground) {
    // Copies the agent and the path before the selection is moved into the build.
    PendingMaterial pending{selection.agent, selection.path, {}};
    auto material = build_review_material({std::move(selection), std::nullopt, includeStatistics, std::nullopt});
    if (!material) return std::unexpected(std::move(material.error()));
    // The segment count is taken here, before the segments are moved out for the background plan.
    SelectionPreview preview{material->inputTokens, material->materialLimit, material->segments.size(),
                             material->omittedBlocks, std::move(material->segmentDetails), std::nullopt};
    if (includeBackground) {
        pending.segments = std::move(material->segments);
        auto background = build_background_plan(pending);
        // A background that cannot be built fails the whole preview, even though its numbers are
        // ready.
        if (!background) return std::unexpected(std::move(background.error()));
        preview.background = std::move(*background);
    }
    return preview;
}

}  // namespace tallow
