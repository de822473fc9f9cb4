/*
 * Turns JSON values into typed command arguments and returns a mismatch as text instead of
 * throwing. Each decoder checks the kind of value before reading it, and the integer ones share a
 * single range check. Records go through RecordFields, which finds a field by key or position and
 * leaves its value to the matching decoder.
 */
#include "app/args.hpp"

namespace tallow {

// Scalars are shown with their value, arrays and objects only by kind, which keeps messages short
// however large the argument is.
std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // The default error handler throws on invalid UTF-8; this one puts a replacement character
        // in its place, so the message can still be built.
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

namespace {

// For a value of the right kind but out of range; invalid_type is for the wrong kind.
std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

// An integer no larger than `max`, told apart from a float with an integral value.
std::expected<uint64_t, std::string> decode_unsigned(const Json& v, uint64_t max, std::string_view expected) {
    // Must come before the next test, which is also true for unsigned numbers: a value above
    // INT64_MAX would be read there as negative.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > max) return std::unexpected(invalid_value(v, expected));
        return u;
    }
    if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) return std::unexpected(invalid_value(v, expected));
        uint64_t u = static_cast<uint64_t>(v.get<int64_t>());
        if (u > max) return std::unexpected(invalid_value(v, expected));
        return u;
    }
    // Floats end here, so 2.0 is refused even where 2 is accepted.
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::expected<std::string, std::string> ArgDecode<std::string>::decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> ArgDecode<bool>::decode(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<uint64_t, std::string> ArgDecode<uint64_t>::decode(const Json& v) {
    return decode_unsigned(v, UINT64_MAX, "u64");
}

std::expected<Count32, std::string> ArgDecode<Count32>::decode(const Json& v) {
    auto u = decode_unsigned(v, UINT32_MAX, "u32");
    if (!u) return std::unexpected(u.error());
    // The cast loses nothing, as 4294967296 and above were refused.
    return Count32{static_cast<uint32_t>(*u)};
}

std::expected<DigestArg, std::string> ArgDecode<DigestArg>::decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length 32"));
    if (v.size() != 32)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of length 32");
    DigestArg out{};
    for (size_t i = 0; i < 32; ++i) {
        // The first bad element ends the decoding; the message gives its value, not its position.
        auto b = decode_unsigned(v[i], 255, "u8");
        if (!b) return std::unexpected(b.error());
        out[i] = static_cast<uint8_t>(*b);
    }
    return out;
}

std::expected<ChannelRef, std::string> ArgDecode<ChannelRef>::decode(const Json& v) {
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    const auto refused = [&v] { return std::unexpected(invalid_type(v, "a channel reference __CHANNEL__:<id>")); };
    if (!v.is_string()) return refused();
    std::string_view s = v.get_ref<const std::string&>();
    if (!s.starts_with(kPrefix)) return refused();
    s.remove_prefix(kPrefix.size());
    // The largest 19-digit number is below 2^64, so the loop cannot overflow. Leading zeros count
    // towards the 19.
    if (s.empty() || s.size() > 19) return refused();
    ChannelRef out;
    for (char c : s) {
        if (c < '0' || c > '9') return refused();
        out.id = out.id * 10 + static_cast<uint64_t>(c - '0');
    }
    return out;
}

std::expected<RecordFields, std::string> RecordFields::of(const Json& v, std::string_view type_name) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, type_name));
    return RecordFields(v, std::string(type_name));
}

// Null means the field is absent. A field holding JSON null is found, and its decoder decides
// whether to accept it.
const Json* RecordFields::find(size_t index, std::string_view key) const {
    if (v_->is_array()) return index < v_->size() ? &(*v_)[index] : nullptr;
    auto it = v_->find(key);
    return it == v_->end() ? nullptr : &*it;
}

// An array has no keys to name, so the message gives lengths: index 2 in a two-element array reads
// "invalid length 2, expected … with more than 2 elements".
std::string RecordFields::missing(size_t index, std::string_view key) const {
    if (v_->is_array())
        return "invalid length " + std::to_string(v_->size()) + ", expected " + type_name_ + " with more than " +
               std::to_string(index) + " elements";
    return "missing field `" + std::string(key) + "`";
}

// Unknown keys of an object pass. A short array passes too and fails only when a required field is
// read.
std::expected<void, std::string> RecordFields::check_no_extra(size_t field_count) const {
    if (v_->is_array() && v_->size() > field_count)
        return std::unexpected("invalid length " + std::to_string(v_->size()) + ", expected " + type_name_ + " with " +
                               std::to_string(field_count) + " elements");
    return {};
}

}  // namespace tallow
