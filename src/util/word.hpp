// A text that is nearly always one of a few known words: a block's kind, its
// number ("B1", "B2", ...), a message's role, a tool's or a model's name. A
// long transcript holds hundreds of thousands of them, and a std::string each
// (32 bytes inline, a heap block past 15 characters) is much of the fresh
// memory a read touches. A Word is one pointer: to the one shared copy of a
// known word in a fixed table, or to a heap copy of any other text, which
// copies of the Word share (the model of every message of a session is one
// text). The table never grows, and the heap copies are counted without a
// lock, so many readers use words at once. Compares and converts like the
// std::string it stands for.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallow {

namespace word_detail {

// A text with its count of holders: the entries of the fixed table (never
// counted), or a heap copy of any other text.
struct Entry {
    std::string text;
    mutable std::atomic<std::size_t> holders{1};
};

// The empty text, the first word of the table.
const std::string& empty_text() noexcept;

// The table's entry for `s`, or null when `s` is not a known word.
const Entry* known(std::string_view s) noexcept;
bool is_known(const Entry* p) noexcept;

// What both kinds of word hold: null, a table entry, or a heap copy that the
// copies of a word share; the last holder frees it.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(const Entry* p) noexcept : p_(p) {}
    static Ref of(std::string_view s);
    static Ref of(std::string&& s);
    Ref(const Ref& o) noexcept : p_(o.p_) {
        if (p_ && !is_known(p_)) p_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(const Ref& o) noexcept {
        Ref(o).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    ~Ref() {
        if (p_ && !is_known(p_)) release();
    }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

    // The text; null when there is none.
    const std::string* get() const noexcept { return p_ ? &p_->text : nullptr; }

private:
    template <typename Text>
    static Ref made(Text&& s);
    void release() noexcept;
    const Entry* p_ = nullptr;
};

}  // namespace word_detail

class Word {
public:
    Word() noexcept = default;
    Word(std::string_view s) : r_(word_detail::Ref::of(s)) {}
    Word(const std::string& s) : Word(std::string_view(s)) {}
    Word(std::string&& s) : r_(word_detail::Ref::of(std::move(s))) {}
    Word(const char* s) : Word(std::string_view(s)) {}
    // "B" followed by n in decimal: the id of a message's n-th block.
    static Word block_id(std::size_t n);

    const std::string& str() const noexcept { return r_.get() ? *r_.get() : word_detail::empty_text(); }
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }
    std::size_t size() const noexcept { return str().size(); }
    bool empty() const noexcept { return str().empty(); }
    const char* data() const noexcept { return str().data(); }
    const char* c_str() const noexcept { return str().c_str(); }
    bool starts_with(std::string_view p) const noexcept { return str().starts_with(p); }
    void clear() noexcept { r_ = word_detail::Ref(); }

    friend bool operator==(const Word& a, const Word& b) noexcept {
        return a.r_.get() == b.r_.get() || a.str() == b.str();
    }
    friend bool operator==(const Word& a, std::string_view b) noexcept { return a.str() == b; }
    friend bool operator==(const Word& a, const std::string& b) noexcept { return a.str() == b; }
    friend bool operator==(const Word& a, const char* b) noexcept { return a.str() == b; }
    friend auto operator<=>(const Word& a, const Word& b) noexcept { return a.str() <=> b.str(); }
    // Joined like the texts, with each kind of text on either side exactly,
    // since a Word is made from each of them too.
    friend std::string operator+(const Word& a, std::string_view b) { return std::string(a.str()).append(b); }
    friend std::string operator+(std::string_view a, const Word& b) { return std::string(a).append(b.str()); }
    friend std::string operator+(const Word& a, const std::string& b) { return a + std::string_view(b); }
    friend std::string operator+(const std::string& a, const Word& b) { return std::string_view(a) + b; }
    friend std::string operator+(const Word& a, const char* b) { return a + std::string_view(b); }
    friend std::string operator+(const char* a, const Word& b) { return std::string_view(a) + b; }
    friend std::string operator+(const Word& a, const Word& b) { return a + b.str(); }

private:
    explicit Word(word_detail::Ref r) noexcept : r_(std::move(r)) {}
    word_detail::Ref r_;  // null: the empty word
};

// A Word that may be absent, one pointer wide too. Reads like the
// std::optional<std::string> it stands for.
class OptionalWord {
public:
    using value_type = std::string;

    OptionalWord() noexcept = default;
    OptionalWord(std::nullopt_t) noexcept {}
    OptionalWord(std::string_view s) : r_(word_detail::Ref::of(s)) {}
    OptionalWord(const std::string& s) : OptionalWord(std::string_view(s)) {}
    OptionalWord(std::string&& s) : r_(word_detail::Ref::of(std::move(s))) {}
    OptionalWord(const char* s) : OptionalWord(std::string_view(s)) {}
    OptionalWord(const std::optional<std::string>& o) {
        if (o) r_ = word_detail::Ref::of(std::string_view(*o));
    }
    OptionalWord(std::optional<std::string>&& o) {
        if (o) r_ = word_detail::Ref::of(std::move(*o));
    }

    bool has_value() const noexcept { return r_.get() != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& operator*() const noexcept { return *r_.get(); }
    const std::string* operator->() const noexcept { return r_.get(); }
    const std::string& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return *r_.get();
    }
    std::string value_or(std::string_view fallback) const {
        return has_value() ? *r_.get() : std::string(fallback);
    }
    void reset() noexcept { r_ = word_detail::Ref(); }
    // The value as a std::optional (a copy).
    std::optional<std::string> optional() const {
        return has_value() ? std::optional<std::string>(*r_.get()) : std::nullopt;
    }
    operator std::optional<std::string>() const { return optional(); }

    friend bool operator==(const OptionalWord& a, const OptionalWord& b) noexcept {
        if (a.r_.get() == b.r_.get()) return true;
        return a.has_value() && b.has_value() && *a == *b;
    }
    friend bool operator==(const OptionalWord& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalWord& a, std::string_view b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalWord& a, const std::string& b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalWord& a, const char* b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalWord& a, const std::optional<std::string>& b) noexcept {
        if (!a.has_value() || !b) return !a.has_value() && !b;
        return *a == *b;
    }

private:
    word_detail::Ref r_;  // null: absent
};

}  // namespace tallow
