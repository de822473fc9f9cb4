// The texts `review_start` sends: every reference of a captured material cut
// again from the session or its history files and proved by its digest.
#include <tbb/parallel_for.h>

#include <unordered_map>

#include "review/background_plan.hpp"
#include "review/history_context.hpp"
#include "review/review_plan.hpp"
#include "util/dirs.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// The note that stands for background the runtime left out of a segment.
constexpr std::string_view kGapNote =
    "部分历史背景超过本段送评预算。缺失的工具可用性、规则状态或 Skill 状态按未知处理。";

}  // namespace

// Ids cannot repeat as keys, because build_review_texts refuses a second text under the same id.
void write_json(JsonWriter& w, const ReviewTexts& texts) {
    w.begin_object();
    for (const auto& [id, text] : texts) w.key(id).string(text);
    w.end_object();
}

// All or nothing: the first reference that cannot be resolved or checked ends the build with an
// error, and no partial set of texts is returned.
std::expected<ReviewTexts, std::string> build_review_texts(const PendingMaterial& material) {
    if (material.segments.empty()) return ReviewTexts{};
    if (!material.agent || !material.sessionPath) return std::unexpected("REVIEW_INVALID_PLAN");
    const std::string& agent = *material.agent;
    const std::string& session = *material.sessionPath;
    auto messages = read_review_session(agent, session);
    if (!messages) return std::unexpected(messages.error());

    // Only the session's own history files may be traced: a path from the
    // runtime names nothing else.
    std::vector<fs::path> allowed;
    // A file that cannot be made canonical is left out, so a reference naming it is later refused
    // as stale. Both the canonical path and its form without the verbatim prefix are kept, as a
    // reference may carry either.
    for (const std::string& file : session_history_files(session, *messages)) {
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(file), ec);
        if (ec) continue;
        allowed.push_back(strip_verbatim_prefix(canonical));
        allowed.push_back(std::move(canonical));
    }
    auto is_allowed = [&](const std::string& p) {
        fs::path path(p);
        for (const fs::path& a : allowed)
            if (same_path(path, a)) return true;
        return false;
    };

    // Every history file named, each traced once, before any text is cut.
    std::vector<std::string> keys;
    // Maps a trace path to its index in `keys` and `contexts`. The empty path stands for the
    // session itself and needs no check against the allowed files.
    std::unordered_map<std::string, size_t> slot;
    for (const auto& segment : material.segments) {
        for (const Reference& r : segment) {
            if (!r.traceKey) continue;
            const std::string key = r.tracePath.value_or("");
            if (slot.contains(key)) continue;
            if (!key.empty() && !is_allowed(key)) return std::unexpected("REVIEW_STALE");
            slot.emplace(key, keys.size());
            keys.push_back(key);
        }
    }
    std::vector<std::optional<HistoryContext>> contexts(keys.size());
    // Each iteration writes only its own element, so no lock is needed. A failure leaves that
    // element empty and is reported after the loop.
    tbb::parallel_for(size_t{0}, keys.size(), [&](size_t i) {
        if (auto ctx = assemble_history_context(agent, keys[i].empty() ? session : keys[i]))
            contexts[i] = std::move(*ctx);
    });
    for (const auto& ctx : contexts)
        if (!ctx) return std::unexpected("REVIEW_STALE");

    // If two messages share an id, the later one wins.
    std::unordered_map<std::string, uint64_t> by_id;
    for (uint64_t i = 0; i < messages->size(); ++i) by_id.insert_or_assign((*messages)[i].msgId.str(), i);

    ReviewTexts texts;
    uint64_t total = 0;
    const Block* last_block = nullptr;
    std::string block;
    for (const auto& segment : material.segments) {
        for (const Reference& r : segment) {
            std::string_view source;
            if (r.traceKey) {
                std::string_view key = *r.traceKey;
                std::string_view fixed;
                // "truncated:abc" looks up "abc" but takes the fixed notice as its source;
                // "gap:abc" does the same with the gap note. The entry must still exist, or the
                // reference is stale.
                if (key.size() >= 10 && key.starts_with("truncated:")) {
                    key.remove_prefix(10);
                    fixed = kTruncatedNotice;
                } else if (key.size() >= 4 && key.starts_with("gap:")) {
                    key.remove_prefix(4);
                    fixed = kGapNote;
                }
                // The lookup cannot miss: the pass above gave a slot to the path of every
                // reference with a trace key.
                const HistoryContext& ctx = *contexts[slot.at(r.tracePath.value_or(""))];
                const ContextItem* item = find_trace_entry(ctx, key);
                if (!item) return std::unexpected("REVIEW_STALE");
                // A default view has a null data pointer, which tells "no fixed note" apart.
                source = fixed.data() ? fixed : std::string_view(item->text);
            } else {
                auto it = by_id.find(r.msgId);
                if (it == by_id.end()) return std::unexpected("REVIEW_STALE");
                const Block* b = referenced_block((*messages)[it->second], r);
                if (!b) return std::unexpected("REVIEW_STALE");
                // Pieces of one block follow one another: its text is made once.
                if (b != last_block) {
                    // Replacing `block` ends earlier views of it, which is fine because each span
                    // has been copied into `texts` by then.
                    block = block_text(*b);
                    last_block = b;
                }
                source = block;
            }
            auto span = check_reference_span(r, source);
            if (!span) return std::unexpected(span.error());
            // Bytes are summed over all segments and tested before the copy; a total of exactly
            // the limit still passes.
            total += span->size();
            if (total > kMaxMaterialBytes) return std::unexpected("REVIEW_TOO_LARGE");
            if (!texts.emplace(r.id, std::string(*span)).second) return std::unexpected("REVIEW_INVALID_PLAN");
        }
    }
    return texts;
}

}  // namespace tallow
