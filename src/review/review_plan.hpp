// Review selections measured and packed: the material limit of the built-in
// review prompt configuration, the reviewable text of a block and its token
// pieces, and the planner that checks a selection and packs its pieces into
// segments that each fit the segment budget.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// ---- Material limit ----

// `material-limit` of a review prompt document: a plain non-negative integer
// above 3. Errors: "valid review-prompt.yml" when the text is no YAML,
// "positive material-limit" for anything else (missing, quoted, negative, a
// fraction, 3 or less).
std::expected<uint64_t, std::string> parse_material_limit(std::string_view document);

// The built-in document's value, parsed on the first call only. A built-in
// document that fails the checks stops the program with the error above.
uint64_t material_limit();

// How many times the built-in document has been parsed (tests).
uint64_t material_limit_parse_count();

// The built-in "review-prompt.yml".
std::string_view builtin_review_prompt();

// ---- Block text and token pieces ----

struct SegmentPiece {
    uint64_t messageIndex = 0;
    uint64_t blockIndex = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t tokens = 0;
    bool operator==(const SegmentPiece&) const = default;
};

struct BlockTokens {
    std::vector<SegmentPiece> pieces;
    std::optional<std::string> toolId;
};

struct MessageTokens {
    std::vector<BlockTokens> blocks;
    uint64_t omitted = 0;
};

// The most bytes one piece may hold.
inline constexpr uint64_t kMaxPieceBytes = 16'777'216;

// The text of a block that a review sees.
std::string block_text(const Block& block);

// Whether `c` is white space in the sense of reviewable text: no-break spaces
// and U+0085 are not.
bool is_review_white_space(char32_t c);

// Pieces of at most `budget` tokens and kMaxPieceBytes bytes covering the
// block's text; none when the text is empty or all white space. `budget` is at
// least 4. Throws std::runtime_error when the tokenizer faults.
std::optional<BlockTokens> count_block_tokens(uint64_t messageIndex, uint64_t budget, uint64_t blockIndex,
                                              const Block& block);
MessageTokens count_message_tokens(const Msg& message, uint64_t messageIndex, uint64_t budget);

// ---- Selection planning ----

struct ReviewPlan {
    std::vector<std::vector<SegmentPiece>> segments;
    uint64_t inputTokens = 0;
    uint64_t materialLimit = 0;
    uint64_t omittedBlocks = 0;
};

// The tokens one segment may hold: the material limit less what the context
// and collected references keep free, at least 4.
uint64_t segment_budget(uint64_t materialLimit);

// Measured messages of one session state (agent, path, watch digest), kept
// until a plan for another state comes. One mutex, held for a whole plan.
class TokenCountCache {
public:
    // Messages measured since the cache was made (tests).
    uint64_t measured() const { return measured_; }

private:
    friend struct PlanAccess;
    struct Key {
        std::string agent;
        std::string path;
        WatchDigest digest{};
        bool operator==(const Key&) const = default;
    };
    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<Key> key_;
    std::map<uint64_t, MessageTokens> entries_;
    uint64_t measured_ = 0;
};

// The process-wide cache.
TokenCountCache& token_count_cache();

struct SelectionRequest {
    std::string agent;
    std::string path;
    WatchDigest digest{};
    std::vector<uint64_t> selected;
    std::vector<uint64_t> context;
    std::vector<uint64_t> turnStarts;
};

std::expected<void, std::string> validate_selection(const std::vector<uint64_t>& selected,
                                                    const std::vector<uint64_t>& context);

// Plans with the process-wide cache and the built-in material limit.
std::expected<ReviewPlan, std::string> plan_review_selection(const SelectionRequest& request,
                                                             const std::vector<Msg>& messages);
// The same with a given cache and limit.
std::expected<ReviewPlan, std::string> plan_review_selection(TokenCountCache& cache, uint64_t materialLimit,
                                                             const SelectionRequest& request,
                                                             const std::vector<Msg>& messages);

// The session read again for a review; every failure is "REVIEW_STALE".
std::expected<std::vector<Msg>, std::string> read_review_session(const std::string& agent, const std::string& path);

}  // namespace tallow
