// review_selection_preview and capture_review_evidence: a selection of one
// session measured (nothing stored), or built into review material and
// imported into the review runtime. Arguments are taken first, so a malformed
// one is answered as such from any window; then only the program's main
// window may go on; the work runs on the blocking pool.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "review/review_material.hpp"
#include "review_runtime/messages.hpp"
#include "review_runtime/requests.hpp"

namespace tallow {

namespace {

// Both commands give this code to a call from another window; an argument that cannot be read is
// answered with its decoder's own message instead.
constexpr std::string_view kInvalidSelection = "REVIEW_INVALID_SELECTION";

// The fields of a record of exactly `keys`: an array of another length is
// refused, and so is, when `closed`, an object with a key not among them.
std::expected<RecordFields, std::string> exact_record(const Json& v, std::string_view type_name,
                                                      std::initializer_list<std::string_view> keys, bool closed) {
    // Only the array form is measured here. An object with too few keys passes this point, and the
    // gap shows when the decoder reads its required fields. Two elements for a record of three
    // keys give "invalid length 2, expected struct HistoryScope with 3 elements".
    if (v.is_array() && v.size() != keys.size())
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(type_name) +
                               " with " + std::to_string(keys.size()) + " elements");
    if (closed && v.is_object())
        for (const auto& [key, value] : v.items()) {
            (void)value;
            // The first key not in the list ends the check, so one unknown field is named even
            // when several were sent.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            std::string expected;
            // The separator is chosen by whether the text is still empty: keys feedback and action
            // become "`feedback`, `action`", with no leading comma.
            for (std::string_view k : keys) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
            return std::unexpected("unknown field `" + key + "`, expected one of " + expected);
        }
    return RecordFields::of(v, type_name);
}

// Unwraps one field into `out`, or returns its error.
#define TM_TRY_FIELD(out, expr)                                          \
    do {                                                             \
        auto taken_ = (expr);                                        \
        if (!taken_) return std::unexpected(std::move(taken_.error())); \
        out = std::move(*taken_);                                    \
    } while (0)

// A type of its own, so that ArgDecode can hold the value to the range of a byte and name "u8" in
// its errors.
struct Version8 {
    uint8_t value = 0;
};

// Any JSON number; absent or null is none.
struct Duration {
    double value = 0;
};

}  // namespace

// These specialisations interrupt the unnamed namespace because a template may only be specialised
// in a scope enclosing its own. Each must also come before the first code that decodes its type,
// so a decoder for a nested record stands above the record that contains it.
template <>
struct ArgDecode<Version8> {
    static std::expected<Version8, std::string> decode(const Json& v) {
        // The range is tested on the 64-bit value before the cast, which would otherwise turn 256
        // into 0.
        if (v.is_number_unsigned() && v.get<uint64_t>() <= 255) return Version8{static_cast<uint8_t>(v.get<uint64_t>())};
        // Whole numbers outside the range land here, such as 256 or -1. A fraction like 1.5, or a
        // string, goes on to the type error below.
        if (v.is_number_integer()) return std::unexpected("invalid value: " + describe_json(v) + ", expected u8");
        return std::unexpected(invalid_type(v, "u8"));
    }
};

template <>
struct ArgDecode<Duration> {
    static std::expected<Duration, std::string> decode(const Json& v) {
        // Whole numbers count too, so 3 is taken as 3.0; a string holding digits is refused.
        if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
        return Duration{v.get<double>()};
    }
};

template <>
struct ArgDecode<HistoryScope> {
    static std::expected<HistoryScope, std::string> decode(const Json& v) {
        // The one open record here: an object may carry further keys, which are ignored, while the
        // array form must still have three elements.
        auto f = exact_record(v, "struct HistoryScope", {"title", "firstRound", "lastRound"}, false);
        if (!f) return std::unexpected(f.error());
        HistoryScope s;
        // Each read names a field by position and by key. The positions must follow the key list
        // given to exact_record, because an array carries no names to tell the fields apart. The
        // first read that fails ends the decoding.
        TM_TRY_FIELD(s.title, f->required<std::string>(0, "title"));
        TM_TRY_FIELD(s.firstRound, f->required<uint64_t>(1, "firstRound"));
        TM_TRY_FIELD(s.lastRound, f->required<uint64_t>(2, "lastRound"));
        return s;
    }
};

template <>
struct ArgDecode<ExecutionLocation> {
    static std::expected<ExecutionLocation, std::string> decode(const Json& v) {
        // Closed, unlike HistoryScope: one extra key refuses the whole location, and with it the
        // retry or snapshot that holds it.
        auto f = exact_record(v, "struct ExecutionLocation", {"messageIndex", "blockIndex", "msgId", "blockId"}, true);
        if (!f) return std::unexpected(f.error());
        ExecutionLocation l;
        TM_TRY_FIELD(l.messageIndex, f->required<uint64_t>(0, "messageIndex"));
        TM_TRY_FIELD(l.blockIndex, f->required<uint64_t>(1, "blockIndex"));
        TM_TRY_FIELD(l.msgId, f->required<std::string>(2, "msgId"));
        TM_TRY_FIELD(l.blockId, f->required<std::string>(3, "blockId"));
        return l;
    }
};

template <>
struct ArgDecode<ExecutionRetry> {
    static std::expected<ExecutionRetry, std::string> decode(const Json& v) {
        // Both members are full locations, so each goes through the location decoder above with
        // its own length and key checks.
        auto f = exact_record(v, "struct ExecutionRetry", {"feedback", "action"}, true);
        if (!f) return std::unexpected(f.error());
        ExecutionRetry r;
        TM_TRY_FIELD(r.feedback, f->required<ExecutionLocation>(0, "feedback"));
        TM_TRY_FIELD(r.action, f->required<ExecutionLocation>(1, "action"));
        return r;
    }
};

template <>
struct ArgDecode<ExecutionSnapshot> {
    static std::expected<ExecutionSnapshot, std::string> decode(const Json& v) {
        // The twelve keys stand in the order of the positions 0 to 11 read below. A new field
        // needs an entry in this list, a matching position and a read; without the entry the
        // closed check would refuse any object that carries it.
        auto f = exact_record(v, "struct ExecutionSnapshot",
                              {"version", "calls", "knownResults", "failureCount", "comparableRetries", "knownRetries",
                               "retryCount", "duration", "requirementsDigest", "failures", "retries", "toolEvidence"},
                              true);
        if (!f) return std::unexpected(f.error());
        ExecutionSnapshot s;
        // Decoded through the wrapper for its range check, then stored as the plain number.
        Version8 version;
        TM_TRY_FIELD(version, f->required<Version8>(0, "version"));
        s.version = version.value;
        TM_TRY_FIELD(s.calls, f->required<uint64_t>(1, "calls"));
        TM_TRY_FIELD(s.knownResults, f->required<uint64_t>(2, "knownResults"));
        TM_TRY_FIELD(s.failureCount, f->required<uint64_t>(3, "failureCount"));
        TM_TRY_FIELD(s.comparableRetries, f->required<uint64_t>(4, "comparableRetries"));
        TM_TRY_FIELD(s.knownRetries, f->required<uint64_t>(5, "knownRetries"));
        TM_TRY_FIELD(s.retryCount, f->required<uint64_t>(6, "retryCount"));
        // Read into a local first, because the snapshot stores the bare number and not the
        // wrapper. When the field is absent or null, s.duration keeps its initial state.
        std::optional<Duration> duration;
        TM_TRY_FIELD(duration, f->optional<Duration>(7, "duration"));
        if (duration) s.duration = duration->value;
        TM_TRY_FIELD(s.requirementsDigest, f->optional<std::string>(8, "requirementsDigest"));
        TM_TRY_FIELD(s.failures, f->required<std::vector<ExecutionLocation>>(9, "failures"));
        TM_TRY_FIELD(s.retries, f->required<std::vector<ExecutionRetry>>(10, "retries"));
        TM_TRY_FIELD(s.toolEvidence, f->required<std::vector<ExecutionLocation>>(11, "toolEvidence"));
        return s;
    }
};

namespace {

// The body on this blocking-pool thread; one that ends abnormally answers as
// an unreachable runtime rather than with the fault's own text.
template <class Body>
Reply run_material_body(Body&& body) {
    try {
        auto answer = body();
        // An error the body returns keeps its own text; only a thrown exception is replaced by the
        // fixed code below.
        if (!answer) return Reply::error(std::move(answer.error()));
        return Reply::value(std::move(*answer));
    } catch (...) {
        return Reply::error("REVIEW_RUNTIME_UNAVAILABLE");
    }
}

// The arguments both commands take first, in this order; turnStarts follows.
std::expected<SelectionRequest, std::string> selection_args(const CommandCall& call) {
    // The order of the reads decides which error is answered when several arguments are bad.
    // turnStarts is left unset because the preview requires it and the capture does not; each
    // command fills it in after the window check.
    SelectionRequest s;
    TM_TRY_FIELD(s.agent, call.arg<std::string>("agent"));
    TM_TRY_FIELD(s.path, call.arg<std::string>("path"));
    TM_TRY_FIELD(s.digest, call.arg<DigestArg>("watchDigest"));
    TM_TRY_FIELD(s.selected, call.arg<std::vector<uint64_t>>("selectedIndices"));
    TM_TRY_FIELD(s.context, call.arg<std::vector<uint64_t>>("contextIndices"));
    return s;
}

Reply review_selection_preview(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(selection, selection_args(call));
    TM_TRY_ARG(turnStarts, call.arg<std::vector<uint64_t>>("turnStarts"));
    TM_TRY_ARG(includeStatistics, call.optional_arg<bool>("includeStatistics"));
    TM_TRY_ARG(includeBackground, call.optional_arg<bool>("includeBackground"));
    if (!is_trusted_main_window(window)) return Reply::error(std::string(kInvalidSelection));
    selection.turnStarts = std::move(turnStarts);
    // Capturing by reference is sound because run_material_body calls the body before it returns.
    // The body moves the selection out, so it can run only once.
    return run_material_body([&]() -> std::expected<std::string, std::string> {
        // Either flag left out of the call counts as false.
        auto preview = preview_review_selection(std::move(selection), includeStatistics.value_or(false),
                                                includeBackground.value_or(false));
        if (!preview) return std::unexpected(std::move(preview.error()));
        JsonWriter w;
        write_json(w, *preview);
        return w.take();
    });
}

// Builds the material, writes it and imports it; the runtime's receipt is the
// answer. A runtime that refuses a snapshot as an invalid capture predates
// snapshots.
std::expected<std::string, std::string> run_evidence_capture(MaterialRequest request, ReviewRuntime& runtime) {
    // Must be noted before the request is moved into the builder; the error handling below still
    // needs it.
    const bool withSnapshot = request.executionSnapshot.has_value();
    auto material = build_review_material(std::move(request));
    if (!material) return std::unexpected(std::move(material.error()));
    auto document = write_review_material(*material);
    if (!document) return std::unexpected(std::move(document.error()));
    // Replaces the built material with an empty error to release it before the import, so that the
    // material and its written document are not both held while the runtime works. Nothing below
    // may read material again.
    material = std::unexpected(std::string());
    auto receipt = import_evidence_snapshot(runtime, std::move(*document));
    if (!receipt) {
        // Only the pair of a sent snapshot and INVALID_CAPTURE becomes the upgrade code. The same
        // refusal without a snapshot is passed on unchanged, since it then concerns the capture
        // itself.
        if (withSnapshot && receipt.error() == "INVALID_CAPTURE")
            return std::unexpected(std::string("REVIEW_SERVICE_UPGRADE_REQUIRED"));
        return std::unexpected(std::move(receipt.error()));
    }
    return write_review_receipt(*receipt);
}

Reply capture_review_evidence(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(selection, selection_args(call));
    TM_TRY_ARG(turnStarts, call.optional_arg<std::vector<uint64_t>>("turnStarts"));
    TM_TRY_ARG(historyScope, call.optional_record_arg<HistoryScope>("historyScope"));
    TM_TRY_ARG(executionSnapshot, call.optional_record_arg<ExecutionSnapshot>("executionSnapshot"));
    if (!is_trusted_main_window(window)) return Reply::error(std::string(kInvalidSelection));
    // Absent turn starts become an empty list here, where the preview would have refused the call.
    selection.turnStarts = std::move(turnStarts).value_or(std::vector<uint64_t>{});
    MaterialRequest request{std::move(selection), std::move(historyScope), true, std::move(executionSnapshot)};
    // The runtime is looked up inside the body, so an exception from that lookup is also answered
    // as an unreachable runtime.
    return run_material_body(
        [&] { return run_evidence_capture(std::move(request), call.app().review_runtime()); });
}

}  // namespace

#undef TM_TRY_FIELD

// Registered as blocking because both handlers do their whole work on the calling thread, and the
// capture also waits there for the import.
void register_review_material_commands(CommandTable& table) {
    table.add("review_selection_preview", CommandKind::Blocking, review_selection_preview);
    table.add("capture_review_evidence", CommandKind::Blocking, capture_review_evidence);
}

}  // namespace tallow
