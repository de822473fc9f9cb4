// An optional value kept out of line: one pointer wide when absent, the value
// on the heap when present. For the rarely set fields of records that are held
// by the hundred thousand (a transcript's blocks), where an inline
// std::optional of a string or a struct would make every record pay for the
// few that use it. Reads and writes like std::optional; copies are deep.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tallow {

namespace boxed_detail {
template <typename U>
struct optional_or_variant : std::false_type {};
template <typename V>
struct optional_or_variant<std::optional<V>> : std::true_type {};
template <typename... V>
struct optional_or_variant<std::variant<V...>> : std::true_type {};
template <typename U>
constexpr bool is_optional_or_variant = optional_or_variant<std::remove_cvref_t<U>>::value;
}  // namespace boxed_detail

template <typename T>
class Boxed {
public:
    using value_type = T;

    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed(const std::optional<T>& o) : p_(o ? std::make_unique<T>(*o) : nullptr) {}
    Boxed(std::optional<T>&& o) : p_(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed(U&& v) : p_(std::make_unique<T>(std::forward<U>(v))) {}

    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) {
        p_.reset();
        return *this;
    }
    Boxed& operator=(const std::optional<T>& o) {
        if (o) emplace(*o); else p_.reset();
        return *this;
    }
    Boxed& operator=(std::optional<T>&& o) {
        if (o) emplace(std::move(*o)); else p_.reset();
        return *this;
    }
    template <typename U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    Boxed& operator=(U&& v) {
        if (p_) *p_ = T(std::forward<U>(v)); else p_ = std::make_unique<T>(std::forward<U>(v));
        return *this;
    }

    template <typename... A>
    T& emplace(A&&... a) {
        p_ = std::make_unique<T>(std::forward<A>(a)...);
        return *p_;
    }
    void reset() { p_.reset(); }

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T& value() {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    const T& value() const {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <typename U>
    T value_or(U&& fallback) const {
        return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
    }
    // The value as a std::optional (a copy).
    std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        if (!a.p_ || !b) return !a.p_ && !b;
        return *a.p_ == *b;
    }
    // Never against an optional or a variant: a variant may hold a Boxed, whose
    // value would then be compared with the variant holding it, without end.
    template <typename U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && !boxed_detail::is_optional_or_variant<U> &&
                 requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const Boxed& a, const U& b) {
        return a.p_ && *a.p_ == b;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace tallow
