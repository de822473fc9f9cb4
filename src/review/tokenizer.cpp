#include "review/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "review/o200k_pattern.hpp"
#include "util/huge_pages.hpp"
#include "util/text.hpp"

extern "C" {
extern const unsigned char tm_o200k_table[];
extern const unsigned char tm_o200k_table_end[];
}

namespace tallow {
namespace {

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();

// Unicode White_Space, as the encoding's own regex engine reads `\s`. PCRE2's
// `\s` in UCP mode would also take U+180E, which is not White_Space.
constexpr std::string_view kWhiteSpace =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string spell_out_white_space(std::string_view published) {
    std::string out;
    for (size_t i = 0; i < published.size(); ++i) {
        if (published[i] == '\\' && i + 1 < published.size()) {
            char c = published[i + 1];
            bool in_negated_class = out.size() >= 2 && out.ends_with("[^");
            if (c == 's' && in_negated_class) {
                out += kWhiteSpace;  // [^\s...] keeps its other members
            } else if (c == 's') {
                out += '[';
                out += kWhiteSpace;
                out += ']';
            } else if (c == 'S') {
                out += "[^";
                out += kWhiteSpace;
                out += ']';
            } else {
                out += published[i];
                out += c;
            }
            ++i;
            continue;
        }
        out += published[i];
    }
    return out;
}

uint64_t hash_bytes(const unsigned char* p, size_t n) {
    // FNV-1a over 8-byte words, then a final mix: tokens are short.
    uint64_t h = 0xcbf29ce484222325ull ^ n;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

class RankTable {
public:
    RankTable() {
        const unsigned char* p = tm_o200k_table;
        const unsigned char* end = tm_o200k_table_end;
        if (end - p < 8 || std::memcmp(p, "O2KT", 4) != 0) throw std::runtime_error("o200k_base table damaged");
        uint32_t count;
        std::memcpy(&count, p + 4, 4);
        p += 8;
        size_t cap = 1;
        while (cap < size_t(count) * 2 + 2) cap <<= 1;
        mask_ = cap - 1;
        slots_.assign(cap, Slot{});
        for (uint32_t i = 0; i < count; ++i) {
            if (end - p < 6) throw std::runtime_error("o200k_base table damaged");
            uint32_t rank;
            std::memcpy(&rank, p, 4);
            uint16_t len = uint16_t(p[4] | (p[5] << 8));
            p += 6;
            if (end - p < len || len == 0) throw std::runtime_error("o200k_base table damaged");
            insert(p, len, rank);
            max_len_ = std::max<size_t>(max_len_, len);
            p += len;
        }
    }

    uint32_t rank(const unsigned char* b, size_t n) const {
        if (n > max_len_) return kNoRank;
        size_t i = hash_bytes(b, n) & mask_;
        for (;;) {
            const Slot& s = slots_[i];
            if (s.bytes == nullptr) return kNoRank;
            if (s.len == n && std::memcmp(s.bytes, b, n) == 0) return s.rank;
            i = (i + 1) & mask_;
        }
    }

private:
    struct Slot {
        const unsigned char* bytes = nullptr;
        uint32_t rank = 0;
        uint32_t len = 0;
    };
    void insert(const unsigned char* b, size_t n, uint32_t rank) {
        size_t i = hash_bytes(b, n) & mask_;
        while (slots_[i].bytes != nullptr) i = (i + 1) & mask_;
        slots_[i] = Slot{b, rank, uint32_t(n)};
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t max_len_ = 0;
};

class Tokenizer {
public:
    Tokenizer() : pattern_(spell_out_white_space(kO200kPublishedPattern)) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), PCRE2_UTF | PCRE2_UCP,
                              &err, &off, nullptr);
        if (code_ == nullptr) throw std::runtime_error("o200k_base pattern does not compile");
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    }
    ~Tokenizer() { pcre2_code_free(code_); }

    const RankTable& ranks() const { return ranks_; }
    std::string_view pattern() const { return pattern_; }

    // The state of one pre-split: match data, a context with its limits and,
    // under the JIT, the stack that backtracking keeps its state on.
    struct Match {
        pcre2_match_data* data;
        pcre2_match_context* context;
        pcre2_jit_stack* stack = nullptr;
        Match(const pcre2_code* code, bool jit)
            : data(pcre2_match_data_create_from_pattern(code, nullptr)), context(pcre2_match_context_create(nullptr)) {
            if (!data || !context) {
                release();
                throw std::bad_alloc();
            }
            if (jit) {
                // Backtracking over a long run of white space keeps its state on
                // this stack; it only grows as far as it is used.
                stack = pcre2_jit_stack_create(32 * 1024, 256 * 1024 * 1024, nullptr);
                if (!stack) {
                    release();
                    throw std::bad_alloc();
                }
                pcre2_jit_stack_assign(context, nullptr, stack);
            }
        }
        Match(const Match&) = delete;
        Match& operator=(const Match&) = delete;
        ~Match() { release(); }
        void release() {
            pcre2_match_data_free(data);
            pcre2_match_context_free(context);
            if (stack) pcre2_jit_stack_free(stack);
        }
    };
    // Texts up to this size share their thread's matcher.
    static constexpr size_t kReusedMatcherBytes = 4096;

    // Calls on_piece(offset, length) for every piece of the pre-split.
    template <class F>
    void split(std::string_view text, F&& on_piece) const {
        if (text.empty()) return;
        // The JIT matcher trusts its subject: text that is not UTF-8 is refused here.
        if (!is_valid_utf8(text)) throw std::runtime_error("o200k_base: text is not UTF-8");
        // Making a matcher costs more than counting a short text, so short
        // texts reuse one per thread; a long one gets its own, whose stack
        // may grow far and is given back at once.
        std::optional<Match> own;
        Match* mp = nullptr;
        if (text.size() <= kReusedMatcherBytes) {
            thread_local Match reused(code_, jit_);
            mp = &reused;
        } else {
            mp = &own.emplace(code_, jit_);
        }
        Match& m = *mp;
        // The default limits stop on a long run of spaces before a letter; the
        // work of one match is linear in the subject, so the limit grows with it.
        uint64_t limit = 10'000'000ull + 16ull * text.size();
        pcre2_set_match_limit(m.context, uint32_t(std::min<uint64_t>(limit, UINT32_MAX)));
        pcre2_set_heap_limit(m.context, UINT32_MAX);
        auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        PCRE2_SIZE pos = 0;
        while (pos < text.size()) {
            int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), pos, 0, m.data, m.context)
                          : pcre2_match(code_, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, m.data, m.context);
            if (rc == PCRE2_ERROR_NOMATCH) return;
            if (rc < 0) {
                PCRE2_UCHAR buf[160];
                pcre2_get_error_message(rc, buf, sizeof buf);
                throw std::runtime_error(std::string("o200k_base pre-split failed: ") +
                                         reinterpret_cast<const char*>(buf));
            }
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
            if (ov[1] <= ov[0]) throw std::runtime_error("o200k_base pre-split made an empty piece");
            on_piece(size_t(ov[0]), size_t(ov[1] - ov[0]));
            pos = ov[1];
        }
    }

    // Appends the byte lengths of the tokens of one piece.
    template <class Emit>
    void merge(const unsigned char* b, size_t n, std::vector<size_t>& starts, std::vector<uint32_t>& pair_ranks,
               Emit&& emit) const {
        if (ranks_.rank(b, n) != kNoRank) {
            emit(uint32_t(n));
            return;
        }
        if (n <= 64) {
            merge_small(b, n, starts, pair_ranks, emit);
        } else {
            merge_heap(b, n, emit);
        }
    }

private:
    // Few parts: a linear scan per merge is cheaper than a heap.
    template <class Emit>
    void merge_small(const unsigned char* b, size_t n, std::vector<size_t>& starts, std::vector<uint32_t>& r,
                     Emit& emit) const {
        starts.resize(n + 1);
        for (size_t i = 0; i <= n; ++i) starts[i] = i;
        r.resize(n + 1);
        auto pair_rank = [&](size_t i) -> uint32_t {
            if (i + 2 >= starts.size()) return kNoRank;
            return ranks_.rank(b + starts[i], starts[i + 2] - starts[i]);
        };
        for (size_t i = 0; i + 1 < starts.size(); ++i) r[i] = pair_rank(i);
        r[n] = kNoRank;
        while (starts.size() > 2) {
            uint32_t best = kNoRank;
            size_t at = 0;
            for (size_t i = 0; i + 1 < starts.size(); ++i) {
                if (r[i] < best) {
                    best = r[i];
                    at = i;
                }
            }
            if (best == kNoRank) break;
            starts.erase(starts.begin() + long(at) + 1);
            r.erase(r.begin() + long(at) + 1);
            r[at] = pair_rank(at);
            if (at > 0) r[at - 1] = pair_rank(at - 1);
        }
        for (size_t i = 0; i + 1 < starts.size(); ++i) emit(uint32_t(starts[i + 1] - starts[i]));
    }

    // Long pieces (a run of millions of spaces): adjacent pairs filed by rank,
    // the lowest rank merged first and, within a rank, the leftmost first, as
    // the linear scan would. A merge never makes a pair of its own rank (the
    // new pairs hold its bytes and more), so one rank's list is worked through
    // left to right, sorted once, until a merge makes a pair of a lower rank.
    // A part is one 12-byte node (next, previous, its pair's rank) left
    // unfilled until the first pass writes it: filling fresh memory twice costs
    // as much as the merging. A rank's list is a chain of fixed blocks, so a
    // list as long as the piece never moves while it grows.
    template <class Emit>
    void merge_heap(const unsigned char* b, size_t n, Emit& emit) const {
        if (n >= kNoRank) throw std::runtime_error("o200k_base piece too long");
        const uint32_t len = uint32_t(n);
        // A part's index is its start offset: parts never move. A part merged
        // into the one before it has rank kNoRank and is never reached again.
        struct Node {
            uint32_t next, prev, rank;
        };
        std::unique_ptr<Node[]> nodes(new Node[len]);
        // Merging walks the nodes of a long piece with a growing stride: with
        // 4 KiB pages nearly every step past a few MiB misses the TLB.
        advise_huge_pages(nodes.get(), sizeof(Node) * len);
        auto pair_rank = [&](uint32_t i) -> uint32_t {
            const uint32_t nx = nodes[i].next;
            if (nx >= len) return kNoRank;
            return ranks_.rank(b + i, nodes[nx].next - i);
        };
        struct Waiting {
            std::deque<uint32_t> parts;  // offsets; those before `head` are done
            size_t head = 0;
            bool sorted = true;
            bool queued = false;
        };
        // Ranks' lists in the order the ranks were first met; filing looks a
        // rank up through a small direct cache first (a long piece keeps
        // filing the same few ranks).
        std::deque<Waiting> lists;
        std::unordered_map<uint32_t, uint32_t> list_of;
        struct Recent {
            uint32_t rank = kNoRank;
            uint32_t list = 0;
        };
        std::array<Recent, 64> recent{};
        auto waiting = [&](uint32_t r) -> Waiting& {
            Recent& c = recent[r & 63];
            if (c.rank != r) {
                auto [it, fresh] = list_of.try_emplace(r, uint32_t(lists.size()));
                if (fresh) lists.emplace_back();
                c = Recent{r, it->second};
            }
            return lists[c.list];
        };
        std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> ranks_waiting;
        auto file = [&](uint32_t i) {
            const uint32_t r = nodes[i].rank;
            if (r == kNoRank) return;
            Waiting& w = waiting(r);
            if (!w.parts.empty() && w.parts.back() > i) w.sorted = false;
            w.parts.push_back(i);
            if (!w.queued) {
                w.queued = true;
                ranks_waiting.push(r);
            }
        };
        for (uint32_t i = 0; i < len; ++i) {
            nodes[i].next = i + 1;
            nodes[i].prev = i - 1;  // wraps to kNoRank for the first
        }
        for (uint32_t i = 0; i < len; ++i) {
            nodes[i].rank = pair_rank(i);
            file(i);
        }
        while (!ranks_waiting.empty()) {
            const uint32_t r = ranks_waiting.top();
            ranks_waiting.pop();
            Waiting& w = waiting(r);  // a deque's element: filing other ranks leaves it in place
            w.queued = false;
            if (!w.sorted) {
                std::sort(w.parts.begin() + long(w.head), w.parts.end());
                w.sorted = true;
            }
            bool lower = false;
            while (w.head < w.parts.size() && !lower) {
                const uint32_t i = w.parts[w.head++];
                if (nodes[i].rank != r) continue;  // merged away, or its pair changed since
                const uint32_t gone = nodes[i].next;
                nodes[gone].rank = kNoRank;
                nodes[i].next = nodes[gone].next;
                if (nodes[i].next < len) nodes[nodes[i].next].prev = i;
                nodes[i].rank = pair_rank(i);
                file(i);
                lower = nodes[i].rank < r;
                if (const uint32_t p = nodes[i].prev; p != kNoRank) {
                    nodes[p].rank = pair_rank(p);
                    file(p);
                    lower = lower || nodes[p].rank < r;
                }
            }
            if (w.head < w.parts.size()) {
                if (!w.queued) {
                    w.queued = true;
                    ranks_waiting.push(r);
                }
            } else {
                std::deque<uint32_t>().swap(w.parts);  // done: its memory goes back now
                w.head = 0;
                w.sorted = true;
            }
        }
        for (uint32_t i = 0; i < len; i = nodes[i].next) emit(uint32_t(nodes[i].next - i));
    }

    RankTable ranks_;
    std::string pattern_;
    pcre2_code* code_ = nullptr;
    bool jit_ = false;
};

const Tokenizer& tokenizer() {
    static const Tokenizer t;
    return t;
}

template <class Emit>
void encode(std::string_view text, Emit&& emit) {
    const Tokenizer& t = tokenizer();
    std::vector<size_t> starts;
    std::vector<uint32_t> pair_ranks;
    auto base = reinterpret_cast<const unsigned char*>(text.data());
    t.split(text, [&](size_t off, size_t len) { t.merge(base + off, len, starts, pair_ranks, emit); });
}

}  // namespace

uint64_t o200k_count(std::string_view text) {
    uint64_t n = 0;
    encode(text, [&](uint32_t) { ++n; });
    return n;
}

void o200k_token_lengths(std::string_view text, std::vector<uint32_t>& out) {
    out.clear();
    encode(text, [&](uint32_t len) { out.push_back(len); });
}

std::string_view o200k_compiled_pattern() { return tokenizer().pattern(); }

void o200k_split(std::string_view text, std::vector<uint32_t>& out) {
    out.clear();
    tokenizer().split(text, [&](size_t, size_t len) { out.push_back(uint32_t(len)); });
}

}  // namespace tallow
