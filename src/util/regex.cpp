#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace tallow {

namespace {
// Enough for every legitimate prompt-sized match; bounds the backtracking of one
// match attempt on hostile text.
constexpr uint32_t kMatchLimit = 5'000'000;
}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
};

Regex::Regex(std::string_view pattern) : impl_(new Impl) {
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        delete impl_;
        throw std::logic_error("bad fixed pattern at " + std::to_string(off) + ": " +
                               reinterpret_cast<const char*>(buf));
    }
    // Without JIT the interpreter still gives the same answers.
    (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    impl_->mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl_->mctx, kMatchLimit);
}

Regex::~Regex() {
    pcre2_match_context_free(impl_->mctx);
    pcre2_code_free(impl_->code);
    delete impl_;
}

namespace {
struct MatchDataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// One attempt from `from`; false when there is no match or the limit was hit.
bool match_at(pcre2_code* code, pcre2_match_context* mctx, pcre2_match_data* md,
              std::string_view subject, size_t from, RegexMatch& out) {
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code, text, subject.size(), from, 0, md, mctx);
    // The JIT's small machine stack runs out on long repetitions (a path of
    // thousands of components) where the heap-based interpreter, still bounded by
    // the match and heap limits, finds the match.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_match(code, text, subject.size(), from, PCRE2_NO_JIT, md, mctx);
    if (rc < 0) return false;
    uint32_t n = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.groups.assign(n, std::nullopt);
    for (uint32_t i = 0; i < n; ++i)
        if (ov[2 * i] != PCRE2_UNSET) out.groups[i] = RegexSpan{ov[2 * i], ov[2 * i + 1]};
    return true;
}
}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t from) const {
    MatchData md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
    RegexMatch m;
    if (from > subject.size() || !match_at(impl_->code, impl_->mctx, md.get(), subject, from, m))
        return std::nullopt;
    return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    MatchData md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
    std::vector<RegexMatch> all;
    size_t from = 0;
    while (from <= subject.size()) {
        RegexMatch m;
        if (!match_at(impl_->code, impl_->mctx, md.get(), subject, from, m)) break;
        const RegexSpan w = m.whole();
        all.push_back(std::move(m));
        // An empty match moves on by one byte so the walk always advances.
        from = w.end > w.start ? w.end : w.end + 1;
    }
    return all;
}

std::string Regex::delete_all(std::string_view subject) const {
    std::string out;
    size_t prev = 0;
    for (const RegexMatch& m : find_all(subject)) {
        out.append(subject.substr(prev, m.whole().start - prev));
        prev = m.whole().end;
    }
    out.append(subject.substr(prev));
    return out;
}

}  // namespace tallow
