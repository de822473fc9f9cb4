#include "util/word.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <vector>

namespace tallow::word_detail {

// The words the readers write: the block kinds, the roles, the names of the
// tools most calls use, then "B1".."B64" (the blocks of nearly every message).
// Each fits in a std::string's own room, so the table takes no heap.
constexpr std::size_t kNamed = 35;
constexpr std::size_t kNumbered = 64;
constexpr std::size_t kCount = kNamed + kNumbered;
constexpr std::size_t kLongest = 15;

namespace {

// Made on first use, so that a word made while other globals are set up finds
// the table ready, whatever their order.
const Entry* table() noexcept {
    static const Entry known[kCount] = {
        {""}, {"text"}, {"thinking"}, {"tool_use"}, {"tool_result"}, {"image"}, {"file"}, {"agent_event"},
        {"question_reply"}, {"system_event"}, {"user"}, {"assistant"}, {"system"}, {"developer"}, {"tool"},
        {"exec_command"}, {"write_stdin"}, {"apply_patch"}, {"update_plan"}, {"shell"}, {"web_search"},
        {"view_image"}, {"fileChange"}, {"Bash"}, {"Read"}, {"Edit"}, {"Write"}, {"Grep"}, {"Glob"}, {"Task"},
        {"Agent"}, {"TodoWrite"}, {"WebFetch"}, {"WebSearch"}, {"MultiEdit"}, {"B1"}, {"B2"}, {"B3"}, {"B4"},
        {"B5"}, {"B6"}, {"B7"}, {"B8"}, {"B9"}, {"B10"}, {"B11"}, {"B12"}, {"B13"}, {"B14"}, {"B15"}, {"B16"},
        {"B17"}, {"B18"}, {"B19"}, {"B20"}, {"B21"}, {"B22"}, {"B23"}, {"B24"}, {"B25"}, {"B26"}, {"B27"}, {"B28"},
        {"B29"}, {"B30"}, {"B31"}, {"B32"}, {"B33"}, {"B34"}, {"B35"}, {"B36"}, {"B37"}, {"B38"}, {"B39"}, {"B40"},
        {"B41"}, {"B42"}, {"B43"}, {"B44"}, {"B45"}, {"B46"}, {"B47"}, {"B48"}, {"B49"}, {"B50"}, {"B51"}, {"B52"},
        {"B53"}, {"B54"}, {"B55"}, {"B56"}, {"B57"}, {"B58"}, {"B59"}, {"B60"}, {"B61"}, {"B62"}, {"B63"}, {"B64"},
    };
    return known;
}

}  // namespace

const std::string& empty_text() noexcept { return table()[0].text; }

namespace {

// The named words by length, so that a text is compared with few of them.
struct BySize {
    std::array<std::vector<const Entry*>, kLongest + 1> words;
    BySize() {
        for (std::size_t i = 0; i < kNamed; ++i) words[table()[i].text.size()].push_back(&table()[i]);
    }
};

}  // namespace

const Entry* known(std::string_view s) noexcept {
    if (s.size() >= 2 && s.size() <= 3 && s[0] == 'B' && s[1] >= '1' && s[1] <= '9') {
        std::size_t n = static_cast<std::size_t>(s[1] - '0');
        if (s.size() == 3) {
            if (s[2] < '0' || s[2] > '9') return nullptr;
            n = n * 10 + static_cast<std::size_t>(s[2] - '0');
        }
        return n <= kNumbered ? &table()[kNamed + n - 1] : nullptr;
    }
    if (s.size() > kLongest) return nullptr;
    static const BySize by_size;
    for (const Entry* e : by_size.words[s.size()])
        if (e->text == s) return e;
    return nullptr;
}

bool is_known(const Entry* p) noexcept {
    const std::less<const Entry*> before;
    const Entry* const t = table();
    return !before(p, t) && before(p, t + kCount);
}

// The last few other texts this thread made words of: one reader makes the
// same model's name for every message of a session, and the same few tool
// names. A copy of one of them is shared rather than made again. Per thread,
// so no lock; a few words each, so nothing grows with what is read.
template <typename Text>
Ref Ref::made(Text&& s) {
    if (const Entry* k = known(s)) return Ref(k);
    thread_local std::array<Ref, 4> recent;
    thread_local std::size_t next = 0;
    for (const Ref& r : recent)
        if (r.p_ && r.p_->text == s) return r;
    Ref out(new Entry{std::string(std::forward<Text>(s))});
    recent[next++ % recent.size()] = out;
    return out;
}

Ref Ref::of(std::string_view s) { return made(s); }
Ref Ref::of(std::string&& s) { return made(std::move(s)); }

void Ref::release() noexcept {
    if (p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
}

}  // namespace tallow::word_detail

namespace tallow {

Word Word::block_id(std::size_t n) {
    using namespace word_detail;
    if (n >= 1 && n <= kNumbered) return Word(Ref(&table()[kNamed + n - 1]));
    char id[24] = {'B'};
    return Word(std::string_view(id, std::to_chars(id + 1, id + sizeof id, n).ptr));
}

}  // namespace tallow
