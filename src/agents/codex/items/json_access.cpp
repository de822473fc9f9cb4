/*
 * Wraps simdjson's DOM so that lookups answer with an optional instead of an error. Each typed
 * read checks the element's type before it takes the value unchecked, which is what makes the
 * value_unsafe calls valid. Strings come back as views into the parsed document, so they must be
 * copied before its parser is used again.
 */
#include "agents/codex/items/json_access.hpp"

#include "util/json_member.hpp"

namespace tallow::cj {

std::optional<Json> member(Json v, std::string_view key) { return json_member(v, key); }

// Walks one token per turn, from the root down. Since "/" starts a token, "/a/" looks up "a" and
// then the member with the empty key. A scalar reached with tokens left gives none.
std::optional<Json> pointer(Json v, std::string_view ptr) {
    if (ptr.empty()) return v;
    if (ptr.front() != '/') return std::nullopt;
    Json cur = v;
    std::size_t pos = 1;
    while (true) {
        std::size_t next = ptr.find('/', pos);
        std::string_view raw = ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        // Most paths hold no "~": their tokens are looked up as written.
        std::string unescaped;
        std::string_view token = raw;
        if (raw.find('~') != std::string_view::npos) {
            unescaped.reserve(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // One pass decodes each escape once: "~01" becomes "~1" and is not decoded again
                // to "/". A "~" before anything else stays as it is.
                if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                    unescaped.push_back(raw[i + 1] == '0' ? '~' : '/');
                    ++i;
                } else {
                    unescaped.push_back(raw[i]);
                }
            }
            token = unescaped;
        }
        if (cur.type() == simdjson::dom::element_type::OBJECT) {
            auto m = member(cur, token);
            if (!m) return std::nullopt;
            cur = *m;
        } else if (cur.type() == simdjson::dom::element_type::ARRAY) {
            // An array index is "0" or digits without a leading zero, so "01" gives none.
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
            uint64_t idx = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return std::nullopt;
                // Checked before multiplying, so that a long run of digits cannot wrap around to a
                // small, valid index.
                if (idx > (UINT64_MAX - 9) / 10) return std::nullopt;
                idx = idx * 10 + uint64_t(c - '0');
            }
            auto el = cur.get_array().value_unsafe().at(idx);
            if (el.error()) return std::nullopt;
            cur = el.value_unsafe();
        } else {
            return std::nullopt;
        }
        if (next == std::string_view::npos) return cur;
        pos = next + 1;
    }
}

std::optional<std::string_view> as_str(Json v) {
    if (v.type() != simdjson::dom::element_type::STRING) return std::nullopt;
    return std::string_view(v.get_string().value_unsafe());
}
std::optional<std::string_view> as_str(std::optional<Json> v) {
    if (!v) return std::nullopt;
    return as_str(*v);
}
std::optional<std::string_view> str(Json v, std::string_view key) { return json_string_member(v, key); }
std::optional<std::string_view> str_at(Json v, std::string_view ptr) { return as_str(pointer(v, ptr)); }

bool is_object(Json v) { return v.type() == simdjson::dom::element_type::OBJECT; }
bool is_array(Json v) { return v.type() == simdjson::dom::element_type::ARRAY; }
bool is_null(Json v) { return v.type() == simdjson::dom::element_type::NULL_VALUE; }

std::optional<int64_t> as_i64(Json v) {
    if (v.type() == simdjson::dom::element_type::INT64) return v.get_int64().value_unsafe();
    return std::nullopt;  // UINT64 values are above the signed range; doubles never count
}
std::optional<bool> as_bool(Json v) {
    if (v.type() == simdjson::dom::element_type::BOOL) return v.get_bool().value_unsafe();
    return std::nullopt;
}

// Compares each key with those after it, which is quadratic but needs no allocation.
// {"a":1,"b":2,"a":3} counts 2: the first "a" is passed over for the later one.
std::size_t object_size(Json v) {
    if (!is_object(v)) return 0;
    std::size_t n = 0;
    simdjson::dom::object o = v.get_object().value_unsafe();
    std::size_t i = 0;
    for (auto field : o) {
        // count a key only at its last occurrence
        bool later = false;
        std::size_t j = 0;
        for (auto other : o) {
            if (j > i && other.key == field.key) { later = true; break; }
            ++j;
        }
        if (!later) ++n;
        ++i;
    }
    return n;
}

}  // namespace tallow::cj
