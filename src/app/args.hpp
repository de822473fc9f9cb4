// Typed decoding of command arguments from the parsed JSON payload. Each type the
// command table uses has an ArgDecode specialisation; a value of the wrong type
// or out of range gives the reader's description of the mismatch, which the
// frame wraps as "invalid args `{key}` for command `{command}`: {reason}".
//
// A record type R taken as an argument gets its own ArgDecode<R> next to its
// command group, built with RecordFields (an object by key, or an array of the
// fields in declared order).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallow {

using Json = nlohmann::json;

// An unsigned integer below 2^32.
struct Count32 {
    uint32_t value = 0;
    bool operator==(const Count32&) const = default;
};

// A channel the page opened for a call's messages: "__CHANNEL__:" and its id.
struct ChannelRef {
    uint64_t id = 0;
    bool operator==(const ChannelRef&) const = default;
};

// The watch digest: 32 integers 0 to 255.
using DigestArg = std::array<uint8_t, 32>;

// How a JSON value is named in a mismatch: "string \"x\"", "integer `-1`",
// "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json(const Json& v);

// "invalid type: {what the value is}, expected {expected}".
std::string invalid_type(const Json& v, std::string_view expected);

template <class T>
struct ArgDecode;

template <>
struct ArgDecode<std::string> {
    static std::expected<std::string, std::string> decode(const Json& v);
};
template <>
struct ArgDecode<bool> {
    static std::expected<bool, std::string> decode(const Json& v);
};
template <>
struct ArgDecode<uint64_t> {
    static std::expected<uint64_t, std::string> decode(const Json& v);
};
template <>
struct ArgDecode<Count32> {
    static std::expected<Count32, std::string> decode(const Json& v);
};
template <>
struct ArgDecode<DigestArg> {
    static std::expected<DigestArg, std::string> decode(const Json& v);
};
template <>
struct ArgDecode<ChannelRef> {
    static std::expected<ChannelRef, std::string> decode(const Json& v);
};
// Any JSON value, null included, passed on unchanged.
template <>
struct ArgDecode<Json> {
    static std::expected<Json, std::string> decode(const Json& v) { return v; }
};

template <class T>
struct ArgDecode<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> decode(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const Json& e : v) {
            auto d = ArgDecode<T>::decode(e);
            if (!d) return std::unexpected(d.error());
            out.push_back(std::move(*d));
        }
        return out;
    }
};

// Optional T: null means not given.
template <class T>
struct ArgDecode<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>();
        auto d = ArgDecode<T>::decode(v);
        if (!d) return std::unexpected(d.error());
        return std::optional<T>(std::move(*d));
    }
};

// The fields of a record given as an object (by key) or as an array of its
// fields in declared order. A missing field fails with "missing field `{key}`"
// unless it is taken as optional.
class RecordFields {
public:
    // Fails unless `v` is an object or an array; `type_name` names the record in
    // the message ("struct FileRev"). `v` must outlive the fields.
    static std::expected<RecordFields, std::string> of(const Json& v, std::string_view type_name);

    template <class T>
    std::expected<T, std::string> required(size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (v == nullptr) return std::unexpected(missing(index, key));
        return ArgDecode<T>::decode(*v);
    }
    template <class T>
    std::expected<std::optional<T>, std::string> optional(size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (v == nullptr) return std::optional<T>();
        return ArgDecode<std::optional<T>>::decode(*v);
    }
    // An array longer than the record's field count is refused.
    std::expected<void, std::string> check_no_extra(size_t field_count) const;

private:
    RecordFields(const Json& v, std::string type_name) : v_(&v), type_name_(std::move(type_name)) {}
    const Json* find(size_t index, std::string_view key) const;
    std::string missing(size_t index, std::string_view key) const;
    const Json* v_;
    std::string type_name_;
};

}  // namespace tallow
