// Fixed regular expressions on PCRE2: compiled once (JIT when available), matched
// on bytes with ASCII-only \d, \s, \w and ASCII-only case folding, and always under
// a match limit so that no outside text can make a match run away. A match that
// hits the limit counts as no match (and ends a walk over all matches).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

// A byte range [start, end) of the subject.
struct RegexSpan {
    size_t start = 0;
    size_t end = 0;
    std::string_view of(std::string_view subject) const { return subject.substr(start, end - start); }
};

struct RegexMatch {
    // Index 0 is the whole match; a group that took no part is absent.
    std::vector<std::optional<RegexSpan>> groups;
    const RegexSpan& whole() const { return *groups[0]; }
    const std::optional<RegexSpan>& group(size_t i) const { return groups[i]; }
};

class Regex {
public:
    // Compiles a fixed pattern. Inline flags ((?i), (?x)) select the mode. "$"
    // matches only at the very end of the subject. A pattern that does not compile
    // is a programming error and throws std::logic_error.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The leftmost match starting at or after `from`, or none.
    std::optional<RegexMatch> find(std::string_view subject, size_t from = 0) const;
    bool is_match(std::string_view subject) const { return find(subject).has_value(); }
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // The text with every match deleted.
    std::string delete_all(std::string_view subject) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace tallow
