/*
 * Turns JSON bodies from the runtime into typed records, and typed records into compact JSON. A
 * reader parses the whole body, wraps the record in Fields and takes its fields one after another;
 * the first failure ends the read and its message is returned. Nested records are read by the same
 * steps through list, so one bad value deep inside an extraction fails the whole stream line. The
 * writers append to one string in a fixed member order and do no checking of their own. Nothing is
 * kept between calls.
 */
#include "review_runtime/messages.hpp"

#include <nlohmann/json.hpp>

#include "review_runtime/codes.hpp"
#include "util/json_strict.hpp"
#include "util/json_writer.hpp"

namespace tallow {
namespace {

using Json = nlohmann::json;

// Returns the error half alone, so the same call fits every std::expected return type here
// whatever its value type.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A record's values by key (object) or by position (array). An array holds
// every field, except that trailing fields read as "empty when missing" may
// be left off (down to `min_array`).
class Fields {
public:
    // `count` is the full number of fields and `min_array` the shortest array taken. With 4 and 2,
    // arrays of two to four values pass and one of five is refused. An object's size is not looked
    // at, so unknown keys go unnoticed and a missing one shows up only when its field is taken.
    static std::expected<Fields, std::string> of(const Json& v, std::string_view name, size_t count,
                                                 size_t min_array) {
        if (v.is_object()) return Fields(v);
        if (v.is_array()) {
            if (v.size() < min_array || v.size() > count)
                return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                            " with " + std::to_string(count) + " elements");
            return Fields(v);
        }
        return fail("invalid type, expected struct " + std::string(name));
    }
    // The index must be the field's place in the runtime's order and the key its name; a wrong
    // index would go unnoticed with objects and misread arrays. A null pointer means the field is
    // absent, while a JSON null comes back as a pointer to a null value.
    const Json* at(size_t i, std::string_view key) const {
        if (v_->is_array()) return i < v_->size() ? &(*v_)[i] : nullptr;
        auto it = v_->find(key);
        return it == v_->end() ? nullptr : &*it;
    }

private:
    explicit Fields(const Json& v) : v_(&v) {}
    // Borrowed, not copied: the parsed value must outlive this object and the pointers that at()
    // returns.
    const Json* v_;
};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong(std::string_view key, std::string_view expected) {
    return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

// A JSON null counts as present here, so it fails as a wrong type and not as a missing field.
std::expected<std::string, std::string> text(const Fields& f, size_t i, std::string_view key) {
    const Json* v = f.at(i, key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_string()) return fail(wrong(key, "a string"));
    return v->get<std::string>();
}
// Missing and null both give an empty optional, but an empty string stays a present value.
std::expected<std::optional<std::string>, std::string> opt_text(const Fields& f, size_t i, std::string_view key) {
    const Json* v = f.at(i, key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(wrong(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}
// The stored number type decides, not the value: a number held as floating point, such as 3.0, is
// refused although it is whole, and so is a negative one. The get below therefore never has to
// convert or wrap.
std::expected<uint64_t, std::string> count_of(const Json& v, std::string_view key) {
    if (!v.is_number_unsigned()) return fail(wrong(key, "a non-negative integer"));
    return v.get<uint64_t>();
}
std::expected<uint64_t, std::string> count(const Fields& f, size_t i, std::string_view key) {
    const Json* v = f.at(i, key);
    if (v == nullptr) return fail(missing(key));
    return count_of(*v, key);
}
// A count of 0 is a present value; only a missing field or null gives the empty optional.
std::expected<std::optional<uint64_t>, std::string> opt_count(const Fields& f, size_t i, std::string_view key) {
    const Json* v = f.at(i, key);
    if (v == nullptr || v->is_null()) return std::optional<uint64_t>();
    auto n = count_of(*v, key);
    if (!n) return fail(n.error());
    return std::optional<uint64_t>(*n);
}
std::expected<bool, std::string> flag(const Fields& f, size_t i, std::string_view key) {
    const Json* v = f.at(i, key);
    if (v == nullptr) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong(key, "a boolean"));
    return v->get<bool>();
}

// A list: required (missing fails) or empty when missing; null is refused.
template <class T, class Read>
std::expected<std::vector<T>, std::string> list(const Fields& f, size_t i, std::string_view key, bool required,
                                                Read read) {
    const Json* v = f.at(i, key);
    if (v == nullptr) {
        if (required) return fail(missing(key));
        return std::vector<T>();
    }
    if (!v->is_array()) return fail(wrong(key, "a sequence"));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto r = read(e);
        // The first bad element drops the elements already read. Its message is passed on as it
        // is, without the element's position.
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Evaluates `expr` once and, on failure, returns from the function around it, so it fits only
// functions that return a std::expected with a string error. The do/while makes it one statement
// that is safe after an if without braces. `expr` must not itself use the name `taken_`.
#define TM_TAKE(dst, expr)                             \
    do {                                               \
        auto taken_ = (expr);                          \
        if (!taken_) return fail(std::move(taken_.error())); \
        dst = std::move(*taken_);                      \
    } while (0)

// All four fields are required in either form, so an array must have exactly four values.
std::expected<Assessment, std::string> assessment_of(const Json& v) {
    auto f = Fields::of(v, "Assessment", 4, 4);
    if (!f) return fail(f.error());
    Assessment a;
    TM_TAKE(a.dimension, text(*f, 0, "dimension"));
    TM_TAKE(a.rating, text(*f, 1, "rating"));
    TM_TAKE(a.comment, text(*f, 2, "comment"));
    TM_TAKE(a.evidenceIds, (list<std::string>(*f, 3, "evidenceIds", true, [](const Json& e) {
                // Both branches spell out the same std::expected type, because the conditional
                // operator needs one common type for a value and an error.
                return e.is_string() ? std::expected<std::string, std::string>(e.get<std::string>())
                                     : std::expected<std::string, std::string>(fail(wrong("evidenceIds", "a string")));
            })));
    return a;
}

// Each nested record chooses its own form: a segment sent as an array may hold assessments sent as
// objects, since every level goes through Fields::of anew.
std::expected<SegmentReview, std::string> segment_of(const Json& v) {
    auto f = Fields::of(v, "SegmentReview", 4, 4);
    if (!f) return fail(f.error());
    SegmentReview s;
    TM_TAKE(s.number, count(*f, 0, "number"));
    TM_TAKE(s.firstMessage, count(*f, 1, "firstMessage"));
    TM_TAKE(s.lastMessage, count(*f, 2, "lastMessage"));
    TM_TAKE(s.assessments, list<Assessment>(*f, 3, "assessments", true, assessment_of));
    return s;
}

// The optional fields may be left out of an object, but in an array they must keep their places as
// null. An array of eight values fails on its length even if only `tracePath` is absent.
std::expected<ProgressReference, std::string> progress_reference_of(const Json& v) {
    auto f = Fields::of(v, "ProgressReference", 9, 9);
    if (!f) return fail(f.error());
    ProgressReference r;
    TM_TAKE(r.id, text(*f, 0, "id"));
    TM_TAKE(r.label, text(*f, 1, "label"));
    TM_TAKE(r.messageIndex, count(*f, 2, "messageIndex"));
    TM_TAKE(r.blockIndex, count(*f, 3, "blockIndex"));
    TM_TAKE(r.msgId, opt_text(*f, 4, "msgId"));
    TM_TAKE(r.blockId, opt_text(*f, 5, "blockId"));
    TM_TAKE(r.traceLine, opt_count(*f, 6, "traceLine"));
    TM_TAKE(r.callId, opt_text(*f, 7, "callId"));
    TM_TAKE(r.tracePath, opt_text(*f, 8, "tracePath"));
    return r;
}

// The last two fields may be absent: the array [3, 10] gives completed 3, total 10 and two empty
// lists. [3, 10, null] fails, because a list takes absence but not null.
std::expected<Extraction, std::string> extraction_of(const Json& v) {
    auto f = Fields::of(v, "Extraction", 4, 2);
    if (!f) return fail(f.error());
    Extraction e;
    TM_TAKE(e.completed, count(*f, 0, "completed"));
    TM_TAKE(e.total, count(*f, 1, "total"));
    TM_TAKE(e.segments, list<SegmentReview>(*f, 2, "segments", false, segment_of));
    TM_TAKE(e.evidence, list<ProgressReference>(*f, 3, "evidence", false, progress_reference_of));
    return e;
}

// A place the interface does not know (a newer runtime's) is left out rather
// than failing the whole configuration.
std::expected<std::optional<KeyStorage>, std::string> key_storage_of(const Json* v) {
    if (v == nullptr || v->is_null()) return std::optional<KeyStorage>();
    // Only the object form is taken, unlike the other records, so the array limits passed to
    // Fields::of below never come into play.
    if (!v->is_object()) return fail(wrong("keyStorage", "struct KeyStorage"));
    auto f = Fields::of(*v, "KeyStorage", 2, 1);
    if (!f) return fail(f.error());
    std::string kind;
    TM_TAKE(kind, text(*f, 0, "kind"));
    // A `path` sent along with the keyring kind is ignored.
    if (kind == "keyring") return std::optional<KeyStorage>(KeyStorage{KeyStorage::Kind::Keyring, {}});
    // This comes before `path` is read, so an unknown kind may carry any other members. `kind`
    // itself must still be a string, or the whole configuration fails.
    if (kind != "file") return std::optional<KeyStorage>();
    KeyStorage k{KeyStorage::Kind::File, {}};
    TM_TAKE(k.path, text(*f, 1, "path"));
    return std::optional<KeyStorage>(std::move(k));
}

// The one place that sets the depth limit and refuses repeated keys, so the readers below cannot
// come to differ in strictness.
std::expected<Json, std::string> parse_body(std::string_view body) {
    return parse_json_strict(body, kRuntimeJsonDepth, DuplicateKeys::Refuse);
}

// Appends to the caller's string, so an assessment inside a segment and one sent alone have the
// same form.
void write_assessment(std::string& out, const Assessment& a) {
    out += "{\"dimension\":";
    append_json_string(out, a.dimension);
    out += ",\"rating\":";
    append_json_string(out, a.rating);
    out += ",\"comment\":";
    append_json_string(out, a.comment);
    out += ",\"evidenceIds\":[";
    for (size_t i = 0; i < a.evidenceIds.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, a.evidenceIds[i]);
    }
    out += "]}";
}

// Starts with a comma, so at least one member must already have been written to the object. The
// key goes out unescaped and must be plain text; the value is escaped. A present but empty string
// is still written.
void optional_text_member(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, *v);
}

}  // namespace

// Must stay the inverse of key_action_from: a new action needs its word in both functions.
std::string_view key_action_text(KeyAction a) {
    switch (a) {
        case KeyAction::Keep: return "keep";
        case KeyAction::Replace: return "replace";
        case KeyAction::Clear: return "clear";
    }
    // Reached only by a value outside the named actions.
    return "keep";
}

// The match is exact, so "Keep" with a capital gives none.
std::optional<KeyAction> key_action_from(std::string_view text) {
    if (text == "keep") return KeyAction::Keep;
    if (text == "replace") return KeyAction::Replace;
    if (text == "clear") return KeyAction::Clear;
    return std::nullopt;
}

std::expected<ReviewReceipt, std::string> read_review_receipt(std::string_view body) {
    // `v` owns the tree that `f` points into, so it has to stay in scope until the last field has
    // been taken.
    auto v = parse_body(body);
    if (!v) return fail(v.error());
    auto f = Fields::of(*v, "ReviewReceipt", 3, 3);
    if (!f) return fail(f.error());
    ReviewReceipt r;
    TM_TAKE(r.captureId, text(*f, 0, "captureId"));
    TM_TAKE(r.tokenCount, count(*f, 1, "tokenCount"));
    // The list must be present even when it is empty. An element that is not a count fails the
    // receipt with a message naming the list's key.
    TM_TAKE(r.missingLocations, list<uint64_t>(*f, 2, "missingLocations", true,
                                               [](const Json& e) { return count_of(e, "missingLocations"); }));
    return r;
}

std::expected<ModelConfig, std::string> read_model_config(std::string_view body) {
    auto v = parse_body(body);
    if (!v) return fail(v.error());
    // The shorter array length lets `keyStorage` be left off: ["u", "m", true, 7] reads as version
    // 7 with no storage place.
    auto f = Fields::of(*v, "ModelConfig", 5, 4);
    if (!f) return fail(f.error());
    ModelConfig c;
    TM_TAKE(c.baseUrl, text(*f, 0, "baseUrl"));
    TM_TAKE(c.modelId, text(*f, 1, "modelId"));
    TM_TAKE(c.hasKey, flag(*f, 2, "hasKey"));
    TM_TAKE(c.version, count(*f, 3, "version"));
    // Passes the raw pointer, since the reader itself decides what absence and null mean.
    TM_TAKE(c.keyStorage, key_storage_of(f->at(4, "keyStorage")));
    return c;
}

std::expected<ConnectionTest, std::string> read_connection_test(std::string_view body) {
    auto v = parse_body(body);
    if (!v) return fail(v.error());
    auto f = Fields::of(*v, "ConnectionTest", 1, 1);
    if (!f) return fail(f.error());
    ConnectionTest t;
    TM_TAKE(t.ok, flag(*f, 0, "ok"));
    return t;
}

std::expected<ReviewStreamEvent, std::string> read_review_stream_event(std::string_view line) {
    auto v = parse_body(line);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("invalid type, expected enum ReviewStreamEvent");
    // Refuses the empty object as well as one with two members, so there is exactly one member for
    // the iterator below to point at.
    if (v->size() != 1) return fail("expected one member in enum ReviewStreamEvent");
    // The member through an iterator of the parsed value itself: an items()
    // proxy is a temporary, and a binding to what its begin() yields dangles.
    const auto member = v->cbegin();
    const std::string& key = member.key();
    const nlohmann::json& value = member.value();
    // Only the part that belongs to `kind` is filled below; the others keep their defaults, so
    // callers must look at `kind` first.
    ReviewStreamEvent e;
    if (key == "extraction") {
        e.kind = ReviewStreamEvent::Kind::Extraction;
        TM_TAKE(e.extraction, extraction_of(value));
    } else if (key == "assessment") {
        e.kind = ReviewStreamEvent::Kind::Assessment;
        TM_TAKE(e.assessment, assessment_of(value));
    } else if (key == "completed" || key == "error") {
        // Both kinds carry a bare string, and `kind` alone tells whether it is a request id or an
        // error code.
        e.kind = key == "completed" ? ReviewStreamEvent::Kind::Completed : ReviewStreamEvent::Kind::Error;
        if (!value.is_string()) return fail(wrong(key, "a string"));
        e.text = value.get<std::string>();
    } else {
        // An unknown kind of event fails the line, whereas an unknown member inside a record is
        // skipped.
        return fail("unknown variant `" + key + "`, expected one of `extraction`, `assessment`, `completed`, `error`");
    }
    return e;
}

// Uses the same keys as read_review_receipt and writes the list even when empty, because that
// reader requires it.
std::string write_review_receipt(const ReviewReceipt& r) {
    std::string out = "{\"captureId\":";
    append_json_string(out, r.captureId);
    out += ",\"tokenCount\":";
    append_json_uint(out, r.tokenCount);
    out += ",\"missingLocations\":[";
    for (size_t i = 0; i < r.missingLocations.size(); ++i) {
        if (i) out += ',';
        append_json_uint(out, r.missingLocations[i]);
    }
    out += "]}";
    return out;
}

std::string write_model_config(const ModelConfig& c) {
    std::string out = "{\"baseUrl\":";
    append_json_string(out, c.baseUrl);
    out += ",\"modelId\":";
    append_json_string(out, c.modelId);
    out += c.hasKey ? ",\"hasKey\":true" : ",\"hasKey\":false";
    out += ",\"version\":";
    append_json_uint(out, c.version);
    // Left out altogether when unset, which the reader takes as absent. A path is written only for
    // the file kind, even if a keyring value holds one.
    if (c.keyStorage) {
        if (c.keyStorage->kind == KeyStorage::Kind::Keyring) {
            out += ",\"keyStorage\":{\"kind\":\"keyring\"}";
        } else {
            out += ",\"keyStorage\":{\"kind\":\"file\",\"path\":";
            append_json_string(out, c.keyStorage->path);
            out += '}';
        }
    }
    out += '}';
    return out;
}

std::string write_model_draft(const ModelDraft& d) {
    std::string out = "{\"baseUrl\":";
    append_json_string(out, d.baseUrl);
    out += ",\"modelId\":";
    append_json_string(out, d.modelId);
    out += ",\"keyAction\":";
    append_json_string(out, key_action_text(d.keyAction));
    // Depends on whether the key is set, not on `keyAction`: a caller that wants no key sent must
    // leave the optional unset, since an empty string would be written.
    optional_text_member(out, "apiKey", d.apiKey);
    out += '}';
    return out;
}

std::string write_review_request(const ReviewRequest& r) {
    std::string out = "{\"captureId\":";
    append_json_string(out, r.captureId);
    out += ",\"modelVersion\":";
    append_json_uint(out, r.modelVersion);
    out += ",\"promptVersion\":";
    append_json_string(out, r.promptVersion);
    out += ",\"requestId\":";
    append_json_string(out, r.requestId);
    // Written in both cases, unlike `question`, which appears only when set.
    out += r.resume ? ",\"resume\":true" : ",\"resume\":false";
    optional_text_member(out, "question", r.question);
    out += ",\"texts\":{";
    // The range gives no index to test, so a flag keeps the comma off the first entry. Without
    // entries the member is still written, as {}.
    bool first = true;
    for (const auto& [id, t] : r.texts) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, id);
        out += ':';
        append_json_string(out, t);
    }
    out += "}}";
    return out;
}

// Writes `segments` even when empty but `evidence` only when it has entries: completed 1 and total
// 4 with no lists gives {"completed":1,"total":4,"segments":[]}. Reading that back gives the same
// record, as missing evidence reads as empty.
std::string write_progress_message(const Extraction& e) {
    std::string out = "{\"completed\":";
    append_json_uint(out, e.completed);
    out += ",\"total\":";
    append_json_uint(out, e.total);
    out += ",\"segments\":[";
    for (size_t i = 0; i < e.segments.size(); ++i) {
        const auto& s = e.segments[i];
        if (i) out += ',';
        out += "{\"number\":";
        append_json_uint(out, s.number);
        out += ",\"firstMessage\":";
        append_json_uint(out, s.firstMessage);
        out += ",\"lastMessage\":";
        append_json_uint(out, s.lastMessage);
        out += ",\"assessments\":[";
        for (size_t j = 0; j < s.assessments.size(); ++j) {
            if (j) out += ',';
            write_assessment(out, s.assessments[j]);
        }
        out += "]}";
    }
    out += ']';
    if (!e.evidence.empty()) {
        out += ",\"evidence\":[";
        for (size_t i = 0; i < e.evidence.size(); ++i) {
            const auto& r = e.evidence[i];
            if (i) out += ',';
            out += "{\"id\":";
            append_json_string(out, r.id);
            out += ",\"label\":";
            append_json_string(out, r.label);
            out += ",\"messageIndex\":";
            append_json_uint(out, r.messageIndex);
            out += ",\"blockIndex\":";
            append_json_uint(out, r.blockIndex);
            optional_text_member(out, "msgId", r.msgId);
            optional_text_member(out, "blockId", r.blockId);
            if (r.traceLine) {
                out += ",\"traceLine\":";
                append_json_uint(out, *r.traceLine);
            }
            optional_text_member(out, "callId", r.callId);
            optional_text_member(out, "tracePath", r.tracePath);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

// Carries no key that names its kind, so the receiver has to tell it from a progress message by
// its members.
std::string write_assessment_message(const Assessment& a) {
    std::string out;
    write_assessment(out, a);
    return out;
}

}  // namespace tallow
