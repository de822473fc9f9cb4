#include "review/review_references.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace tallow {

void write_json(JsonWriter& w, const Reference& r) {
    w.begin_object();
    w.key("id").string(r.id);
    w.key("msgId").string(r.msgId);
    if (r.blockId) w.key("blockId").string(*r.blockId);
    w.key("messageIndex").uint(r.messageIndex);
    w.key("blockIndex").uint(r.blockIndex);
    w.key("label").string(r.label);
    w.key("start").uint(r.start);
    w.key("end").uint(r.end);
    w.key("tokens").uint(r.tokens);
    w.key("sha256").string(r.sha256);
    if (r.traceLine) w.key("traceLine").uint(*r.traceLine);
    if (r.traceKey) w.key("traceKey").string(*r.traceKey);
    if (r.callId) w.key("callId").string(*r.callId);
    if (r.tracePath) w.key("tracePath").string(*r.tracePath);
    w.end_object();
}

namespace {

constexpr std::array<const char*, 14> kFields = {"id",    "msgId", "blockId", "messageIndex", "blockIndex",
                                                 "label", "start", "end",     "tokens",       "sha256",
                                                 "traceLine", "traceKey", "callId", "tracePath"};
constexpr std::array<bool, 14> kOptional = {false, false, true,  false, false, false, false,
                                            false, false, false, true,  true,  true,  true};

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> text(const nlohmann::json& v, const char* field) {
    if (!v.is_string()) return Fail(std::string("invalid type for `") + field + "`, expected a string");
    return v.get<std::string>();
}

std::expected<uint64_t, std::string> number(const nlohmann::json& v, const char* field) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
    return Fail(std::string("invalid value for `") + field + "`, expected u64");
}

// The fourteen values in field order, a null or missing optional one as null.
std::expected<Reference, std::string> from_values(const std::array<const nlohmann::json*, 14>& v) {
    static const nlohmann::json null_value;
    Reference r;
    for (size_t i = 0; i < 14; ++i) {
        const nlohmann::json* x = v[i];
        bool absent = x == nullptr || x->is_null();
        if (absent && !kOptional[i]) {
            if (x == nullptr) return Fail(std::string("missing field `") + kFields[i] + "`");
            x = &null_value;  // a null where a value is required fails its type check
        }
        if (absent && kOptional[i]) continue;
        const char* f = kFields[i];
        auto set_text = [&](std::string& dst) -> std::expected<void, std::string> {
            auto t = text(*x, f);
            if (!t) return Fail(t.error());
            dst = std::move(*t);
            return {};
        };
        auto set_num = [&](uint64_t& dst) -> std::expected<void, std::string> {
            auto n = number(*x, f);
            if (!n) return Fail(n.error());
            dst = *n;
            return {};
        };
        std::expected<void, std::string> ok;
        switch (i) {
            case 0: ok = set_text(r.id); break;
            case 1: ok = set_text(r.msgId); break;
            case 2: ok = set_text(r.blockId.emplace()); break;
            case 3: ok = set_num(r.messageIndex); break;
            case 4: ok = set_num(r.blockIndex); break;
            case 5: ok = set_text(r.label); break;
            case 6: ok = set_num(r.start); break;
            case 7: ok = set_num(r.end); break;
            case 8: ok = set_num(r.tokens); break;
            case 9: ok = set_text(r.sha256); break;
            case 10: ok = set_num(r.traceLine.emplace()); break;
            case 11: ok = set_text(r.traceKey.emplace()); break;
            case 12: ok = set_text(r.callId.emplace()); break;
            case 13: ok = set_text(r.tracePath.emplace()); break;
        }
        if (!ok) return Fail(ok.error());
    }
    return r;
}

std::expected<Reference, std::string> read_one(const nlohmann::json& v) {
    std::array<const nlohmann::json*, 14> values{};
    if (v.is_object()) {
        for (size_t i = 0; i < 14; ++i) {
            auto it = v.find(kFields[i]);
            if (it != v.end()) values[i] = &*it;
        }
        return from_values(values);
    }
    if (v.is_array()) {
        if (v.size() != 14) return Fail("invalid length " + std::to_string(v.size()) +
                                        ", expected struct Reference with 14 elements");
        for (size_t i = 0; i < 14; ++i) values[i] = &v[i];
        return from_values(values);
    }
    return Fail("invalid type, expected struct Reference");
}

}  // namespace

std::expected<std::vector<Reference>, std::string> read_references(const nlohmann::json& value) {
    if (!value.is_array()) return Fail("invalid type, expected a sequence");
    std::vector<Reference> out;
    out.reserve(value.size());
    for (const auto& v : value) {
        auto r = read_one(v);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

std::expected<std::vector<Reference>, std::string> read_references_text(std::string_view json) {
    // A parsed value cannot hold a repeated key, so repeats are caught while
    // parsing: one set of keys per open object.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(
            json.begin(), json.end(),
            [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                using E = nlohmann::json::parse_event_t;
                if (event == E::object_start) open.emplace_back();
                else if (event == E::object_end && !open.empty()) open.pop_back();
                else if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                    repeated = true;
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        return Fail(e.what());
    }
    if (repeated) return Fail("duplicate field");
    return read_references(value);
}

}  // namespace tallow
