/*
 * Walks a parsed value recursively and emits it through a JsonWriter, with one walk for simdjson
 * values and one for nlohmann values. The simdjson walk collects and sorts an object's members
 * before writing them. It can also stop early: it measures the writer's buffer against a limit
 * before values and keys, and the shared `stopped` flag ends every enclosing level of the
 * recursion. The text functions run the same walks on a writer of their own and take its buffer.
 */
#include "util/json_value.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallow {

namespace {

// With this value the buffer's size is never read, so an unlimited write does not depend on it.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// `limit`: once the buffer holds that many bytes nothing more is written and
// `stopped` is set; a string or key that would cross it is written only as far
// as needed to cross it, so that the first `limit` bytes are those of the
// whole text.
void write_dom(JsonWriter& w, simdjson::dom::element v, int depth, std::size_t limit, bool& stopped) {
    using simdjson::dom::element_type;
    // The min keeps the subtraction from wrapping once the buffer is past the limit: limit 10 with
    // 12 bytes held gives 0.
    const std::size_t room = limit == kNoLimit ? kNoLimit : limit - std::min(limit, w.buffer().size());
    if (room == 0) {
        stopped = true;
        return;
    }
    // The root is at depth 0, so values at depth 1024 are still written and those at 1025 become
    // null.
    if (depth > kMaxJsonDepth) {
        w.null();
        return;
    }
    switch (v.type()) {
        case element_type::OBJECT: {
            // Keys and elements refer into the simdjson document, so sorting moves only small
            // handles, and the document must outlive the walk.
            std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
            simdjson::dom::object obj = v.get_object().value_unsafe();
            for (auto field : obj) members.emplace_back(field.key, field.value);
            sort_json_members(members);
            w.begin_object();
            for (const auto& [k, val] : members) {
                // With limit 10, 6 bytes held and a 9-byte key, 6 + 9 reaches the limit, so the
                // key's first 10 - 6 + 1 = 5 bytes are written, enough to cross it.
                if (limit != kNoLimit && w.buffer().size() + k.size() >= limit) {
                    w.key(k.substr(0, limit - std::min(limit, w.buffer().size()) + 1));
                    stopped = true;
                    return;
                }
                w.key(k);
                write_dom(w, val, depth + 1, limit, stopped);
                // After a cut no level writes its closing bracket, so the buffer ends as an
                // unfinished text.
                if (stopped) return;
            }
            w.end_object();
            break;
        }
        case element_type::ARRAY:
        {
            simdjson::dom::array arr = v.get_array().value_unsafe();
            w.begin_array();
            for (auto item : arr) {
                write_dom(w, item, depth + 1, limit, stopped);
                if (stopped) return;
            }
            w.end_array();
            break;
        }
        case element_type::STRING: {
            std::string_view s = v.get_string().value_unsafe();
            // With room 4, "abcd" counts as cut although all its bytes go out, since its quotes
            // take the text past the limit; "abc" is written whole.
            if (s.size() >= room) {
                w.string(s.substr(0, room));
                stopped = true;
                return;
            }
            w.string(s);
            break;
        }
        case element_type::INT64:
            w.int64(v.get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            w.uint(v.get_uint64().value_unsafe());
            break;
        case element_type::DOUBLE:
            w.dbl(v.get_double().value_unsafe());
            break;
        case element_type::BOOL:
            w.boolean(v.get_bool().value_unsafe());
            break;
        case element_type::NULL_VALUE:
            w.null();
            break;
    }
}

void write_nl(JsonWriter& w, const nlohmann::json& v, int depth) {
    using nlohmann::json;
    if (depth > kMaxJsonDepth) {
        w.null();
        return;
    }
    switch (v.type()) {
        case json::value_t::object:
            // nlohmann's default object is a std::map: already in key byte order.
            w.begin_object();
            for (const auto& [k, val] : v.items()) {
                w.key(k);
                write_nl(w, val, depth + 1);
            }
            w.end_object();
            break;
        case json::value_t::array:
            w.begin_array();
            for (const auto& item : v) write_nl(w, item, depth + 1);
            w.end_array();
            break;
        case json::value_t::string:
            w.string(v.get_ref<const std::string&>());
            break;
        case json::value_t::number_integer:
            w.int64(v.get<int64_t>());
            break;
        case json::value_t::number_unsigned:
            w.uint(v.get<uint64_t>());
            break;
        case json::value_t::number_float:
            w.dbl(v.get<double>());
            break;
        case json::value_t::boolean:
            w.boolean(v.get<bool>());
            break;
        // Binary and discarded values have no JSON form, so they share null's.
        case json::value_t::binary:
        case json::value_t::discarded:
        case json::value_t::null:
            w.null();
            break;
    }
}

template <typename V>
std::string to_text(const V& v, int indent) {
    JsonWriter w(indent);
    write_json_value(w, v);
    return w.take();
}

}  // namespace

void write_json_value(JsonWriter& w, simdjson::dom::element v) {
    bool stopped = false;
    write_dom(w, v, 0, kNoLimit, stopped);
}

// The limit counts bytes `w` held before the call as well.
bool write_json_value_prefix(JsonWriter& w, simdjson::dom::element v, std::size_t limit) {
    bool stopped = false;
    write_dom(w, v, 0, limit, stopped);
    return !stopped;
}
void write_json_value(JsonWriter& w, const nlohmann::json& v) { write_nl(w, v, 0); }

std::string json_compact_sorted(simdjson::dom::element v) { return to_text(v, 0); }
std::string json_compact_sorted(const nlohmann::json& v) { return to_text(v, 0); }
std::string json_pretty_sorted(simdjson::dom::element v) { return to_text(v, 2); }
std::string json_pretty_sorted(const nlohmann::json& v) { return to_text(v, 2); }

}  // namespace tallow
