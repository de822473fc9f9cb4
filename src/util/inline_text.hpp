// An optional text that keeps short texts in itself. A long transcript holds a
// timestamp for every message and an id for most tool blocks, hundreds of
// thousands of them, each 24 to 38 characters: as std::optional<std::string>
// each is past the string's 15 inline characters and costs a heap block of its
// own (each fresh page of a long read costs more to fault in than to fill).
// This type is no wider than std::optional<std::string> (40 bytes) and holds up
// to 39 bytes inline; a longer text is copied to the heap, so any text still
// round-trips exactly. It reads like std::optional<std::string>, but its value
// is a std::string_view: `*x` and value() give a view of the text it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

class InlineText {
public:
    using value_type = std::string;
    // The longest text kept without a heap block.
    static constexpr std::size_t kInline = 39;

    InlineText() noexcept { b_[kTag] = kAbsent; }
    InlineText(std::nullopt_t) noexcept : InlineText() {}
    InlineText(std::string_view s) : InlineText() { assign(s); }
    InlineText(const std::string& s) : InlineText(std::string_view(s)) {}
    InlineText(const char* s) : InlineText(std::string_view(s)) {}
    InlineText(const std::optional<std::string>& o) : InlineText() {
        if (o) assign(*o);
    }
    InlineText(const std::optional<std::string_view>& o) : InlineText() {
        if (o) assign(*o);
    }
    InlineText(const InlineText& o) {
        std::memcpy(b_, o.b_, sizeof b_);
        if (o.on_heap()) set_heap(copy_of(o.heap_ptr(), o.heap_size()), o.heap_size());
    }
    InlineText(InlineText&& o) noexcept {
        std::memcpy(b_, o.b_, sizeof b_);
        o.b_[kTag] = kAbsent;
    }
    ~InlineText() { free_heap(); }

    InlineText& operator=(const InlineText& o) {
        if (this == &o) return *this;
        if (o.has_value()) assign(*o); else reset();
        return *this;
    }
    InlineText& operator=(InlineText&& o) noexcept {
        if (this == &o) return *this;
        free_heap();
        std::memcpy(b_, o.b_, sizeof b_);
        o.b_[kTag] = kAbsent;
        return *this;
    }
    InlineText& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }
    InlineText& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    InlineText& operator=(const std::string& s) { return *this = std::string_view(s); }
    InlineText& operator=(const char* s) { return *this = std::string_view(s); }
    InlineText& operator=(const std::optional<std::string>& o) {
        if (o) assign(*o); else reset();
        return *this;
    }
    InlineText& operator=(const std::optional<std::string_view>& o) {
        if (o) assign(*o); else reset();
        return *this;
    }

    // Sets the text (also when it is a view into this one's own text).
    void assign(std::string_view s) {
        if (s.size() <= kInline) {
            char* old = on_heap() ? heap_ptr() : nullptr;
            std::memmove(b_, s.data(), s.size());  // before freeing: `s` may point into the heap copy
            delete[] old;
            b_[kTag] = static_cast<uint8_t>(s.size());
            return;
        }
        char* p = copy_of(s.data(), s.size());
        free_heap();
        set_heap(p, s.size());
    }
    void reset() noexcept {
        free_heap();
        b_[kTag] = kAbsent;
    }

    bool has_value() const noexcept { return b_[kTag] != kAbsent; }
    explicit operator bool() const noexcept { return has_value(); }
    // The text; empty when absent.
    std::string_view operator*() const noexcept {
        const uint8_t tag = b_[kTag];
        if (tag <= kInline) return {reinterpret_cast<const char*>(b_), tag};
        if (tag == kHeap) return {heap_ptr(), heap_size()};
        return {};
    }
    // `x->size()` and the like, on the text's view.
    struct Arrow {
        std::string_view v;
        const std::string_view* operator->() const noexcept { return &v; }
    };
    Arrow operator->() const noexcept { return {**this}; }
    std::string_view value() const {
        if (!has_value()) throw std::bad_optional_access();
        return **this;
    }
    std::string value_or(std::string_view fallback) const { return std::string(has_value() ? **this : fallback); }
    // The value as a std::optional (a copy).
    std::optional<std::string> optional() const {
        return has_value() ? std::optional<std::string>(std::string(**this)) : std::nullopt;
    }

    friend bool operator==(const InlineText& a, const InlineText& b) noexcept {
        if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
        return *a == *b;
    }
    friend bool operator==(const InlineText& a, std::nullopt_t) noexcept { return !a.has_value(); }
    // Against an optional text, absent equals only absent (without these,
    // std::optional's own == would take this whole object for a value).
    friend bool operator==(const InlineText& a, const std::optional<std::string>& b) noexcept {
        if (!a.has_value() || !b) return a.has_value() == b.has_value();
        return *a == *b;
    }
    friend bool operator==(const InlineText& a, const std::optional<std::string_view>& b) noexcept {
        if (!a.has_value() || !b) return a.has_value() == b.has_value();
        return *a == *b;
    }
    friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const InlineText& a, const std::string& b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const InlineText& a, const char* b) noexcept { return a == std::string_view(b); }

private:
    static constexpr std::size_t kTag = 39;  // the last byte: the inline length, or one of the two below
    static constexpr uint8_t kHeap = 0xfe;
    static constexpr uint8_t kAbsent = 0xff;

    bool on_heap() const noexcept { return b_[kTag] == kHeap; }
    char* heap_ptr() const noexcept {
        char* p;
        std::memcpy(&p, b_, sizeof p);
        return p;
    }
    std::size_t heap_size() const noexcept {
        std::size_t n;
        std::memcpy(&n, b_ + sizeof(char*), sizeof n);
        return n;
    }
    void set_heap(char* p, std::size_t n) noexcept {
        std::memcpy(b_, &p, sizeof p);
        std::memcpy(b_ + sizeof(char*), &n, sizeof n);
        b_[kTag] = kHeap;
    }
    void free_heap() noexcept {
        if (on_heap()) delete[] heap_ptr();
    }
    static char* copy_of(const char* s, std::size_t n) {
        char* p = new char[n];
        std::memcpy(p, s, n);
        return p;
    }

    alignas(8) uint8_t b_[40];
};

static_assert(sizeof(InlineText) <= sizeof(std::optional<std::string>));

}  // namespace tallow
