#include "util/word.hpp"

#include <charconv>
#include <cstddef>
#include <functional>

namespace tallow::word_detail {

// The words the readers write: the block kinds and roles, then "B1".."B64"
// (the blocks of nearly every message).
constexpr std::size_t kNamed = 14;
constexpr std::size_t kNumbered = 64;
constexpr std::size_t kCount = kNamed + kNumbered;

// Constant-initialised, so that a word made while other globals are set up
// finds the table ready.
constinit const Entry kKnown[kCount] = {
    {""}, {"text"}, {"thinking"}, {"tool_use"}, {"tool_result"}, {"image"}, {"file"}, {"agent_event"},
    {"question_reply"}, {"system_event"}, {"user"}, {"assistant"}, {"system"}, {"developer"}, {"B1"}, {"B2"},
    {"B3"}, {"B4"}, {"B5"}, {"B6"}, {"B7"}, {"B8"}, {"B9"}, {"B10"}, {"B11"}, {"B12"}, {"B13"}, {"B14"},
    {"B15"}, {"B16"}, {"B17"}, {"B18"}, {"B19"}, {"B20"}, {"B21"}, {"B22"}, {"B23"}, {"B24"}, {"B25"}, {"B26"},
    {"B27"}, {"B28"}, {"B29"}, {"B30"}, {"B31"}, {"B32"}, {"B33"}, {"B34"}, {"B35"}, {"B36"}, {"B37"}, {"B38"},
    {"B39"}, {"B40"}, {"B41"}, {"B42"}, {"B43"}, {"B44"}, {"B45"}, {"B46"}, {"B47"}, {"B48"}, {"B49"}, {"B50"},
    {"B51"}, {"B52"}, {"B53"}, {"B54"}, {"B55"}, {"B56"}, {"B57"}, {"B58"}, {"B59"}, {"B60"}, {"B61"}, {"B62"},
    {"B63"}, {"B64"},
};

const Entry* known(std::string_view s) noexcept {
    if (s.size() >= 2 && s.size() <= 3 && s[0] == 'B' && s[1] >= '1' && s[1] <= '9') {
        std::size_t n = static_cast<std::size_t>(s[1] - '0');
        if (s.size() == 3) {
            if (s[2] < '0' || s[2] > '9') return nullptr;
            n = n * 10 + static_cast<std::size_t>(s[2] - '0');
        }
        return n <= kNumbered ? &kKnown[kNamed + n - 1] : nullptr;
    }
    for (std::size_t i = 0; i < kNamed; ++i)
        if (kKnown[i].text == s) return &kKnown[i];
    return nullptr;
}

bool is_known(const Entry* p) noexcept {
    const std::less<const Entry*> before;
    return !before(p, kKnown) && before(p, kKnown + kCount);
}

Ref Ref::of(std::string_view s) {
    if (const Entry* k = known(s)) return Ref(k);
    return Ref(new Entry{std::string(s)});
}

Ref Ref::of(std::string&& s) {
    if (const Entry* k = known(s)) return Ref(k);
    return Ref(new Entry{std::move(s)});
}

void Ref::release() noexcept {
    if (p_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    p_ = nullptr;
}

}  // namespace tallow::word_detail

namespace tallow {

Word Word::block_id(std::size_t n) {
    if (n >= 1 && n <= word_detail::kNumbered) return Word(word_detail::Ref(&word_detail::kKnown[word_detail::kNamed + n - 1]));
    char id[24] = {'B'};
    return Word(std::string_view(id, std::to_chars(id + 1, id + sizeof id, n).ptr));
}

}  // namespace tallow
