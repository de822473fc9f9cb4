/*
 * Writes transcript records as JSON and reads them back from parsed simdjson elements. A message
 * goes out through write_msg, steered by a Form: whole, lean, or whole with cuts noted, from which
 * write_json_and_lean copies out the lean text. The lean form leaves out what the transcript's
 * path, a block's place or the message before already tells. Reading is driven by one Field table
 * per record, which read_record or read_variant applies to a JSON value. The first failure ends a
 * read and comes back as an error text.
 */
#include "agents/model/transcript_json.hpp"

#include <array>
#include <bitset>
#include <charconv>
#include <limits>
#include <span>

#include <simdjson.h>

namespace tallow {

// ---------------------------------------------------------------- writing

namespace {

// Keeps the key and writes null for an absent value. Opt needs only to test as true when set and
// to dereference to text, as std::optional, Boxed and OptionalWord do.
template <typename Opt>
void opt_string_or_null(JsonWriter& w, std::string_view key, const Opt& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}

// Which form of a message is written: the whole one, the lean one, or the
// whole one with the byte ranges of the members that the lean one leaves out
// noted in `both->cuts` (offsets into the writer's buffer).
struct Form {
    // Null selects the plain whole form. Otherwise this is the transcript's own path, which a line
    // locator may leave out; it points at a caller's parameter and holds for that one write.
    const std::string_view* leanPath = nullptr;
    BothForms* both = nullptr;
    // The message before this one in a lean reply, whose members this one's
    // may be left out for; null for the first and in the whole form.
    const Msg* before = nullptr;
    // With leanPath alone the members are really left out; with `both` set as well they are
    // written and noted as cuts.
    bool lean_only() const { return leanPath != nullptr && both == nullptr; }
};

// A member that the lean form leaves out. Such a member is never the first of
// its object, so its bytes begin with the comma before it.
template <class Write>
void lean_drops(JsonWriter& w, const Form& form, Write&& write) {
    // Lean only writes nothing, the plain whole form just writes, and with `both` the bytes that
    // write() added become a cut. Cuts must be noted in rising order without overlap, so write()
    // must not note one of its own.
    if (form.lean_only()) return;
    const size_t from = w.buffer().size();
    write();
    if (form.both) form.both->cuts.emplace_back(from, w.buffer().size());
}

// A member that the lean form writes as null where the whole form has none:
// `key` in the lean form, `member` (",\"key\":null") cut in.
void lean_adds_null(JsonWriter& w, const Form& form, std::string_view key, std::string_view member) {
    // `member` has to spell the same key with its leading comma, since it goes in as raw bytes.
    // The second branch notes an empty range: no byte is removed, only `member` inserted at that
    // offset.
    if (form.lean_only()) {
        w.key(key).null();
    } else if (form.both) {
        const size_t at = w.buffer().size();
        form.both->cuts.push_back({at, at, member});
    }
}

// In the lean form an absent value is left out instead of written as null.
template <typename Opt>
void opt_string_or_null(JsonWriter& w, std::string_view key, const Opt& v, const Form& form) {
    if (v)
        w.key(key).string(*v);
    else
        lean_drops(w, form, [&] { w.key(key).null(); });
}

template <typename Opt>
void opt_string_if_present(JsonWriter& w, std::string_view key, const Opt& v) {
    if (v) w.key(key).string(*v);
}

// Absent and false differ here: a stored false is written, and only a missing value has no key.
void opt_bool_if_present(JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
    if (v) w.key(key).boolean(*v);
}

template <typename T>
void array_of(JsonWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& item : items) write_json(w, item);
    w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const DiffLine& v) {
    w.begin_object();
    w.key("kind").string(v.kind);
    w.key("oldNo");
    if (v.oldNo) w.uint(*v.oldNo); else w.null();
    w.key("newNo");
    if (v.newNo) w.uint(*v.newNo); else w.null();
    w.key("text").string(v.text);
    w.end_object();
}

void write_json(JsonWriter& w, const DiffHunk& v) {
    w.begin_object();
    w.key("oldStart").uint(v.oldStart);
    w.key("newStart").uint(v.newStart);
    w.key("lines");
    array_of(w, v.lines);
    w.end_object();
}

void write_json(JsonWriter& w, const QuestionReply& v) {
    w.begin_object();
    w.key("toolName").string(v.toolName);
    w.key("callId").string(v.callId);
    w.key("index").uint(v.index);
    w.key("question").string(v.question);
    w.key("answer").string(v.answer);
    w.key("linked").boolean(v.linked);
    w.end_object();
}

void write_json(JsonWriter& w, const PiTodoTask& v) {
    w.begin_object();
    w.key("subject").string(v.subject);
    w.key("status").string(v.status);
    w.end_object();
}

// `completed` and `total` are written as stored; they are not counted from the tasks.
void write_json(JsonWriter& w, const PiTodoSummary& v) {
    w.begin_object();
    w.key("completed").uint(v.completed);
    w.key("total").uint(v.total);
    w.key("tasks");
    array_of(w, v.tasks);
    w.end_object();
}

namespace {

// Whether a block's id is the one its place gives: "B" and the place from 1,
// as most blocks are numbered.
bool default_block_id(std::string_view id, size_t index) {
    if (id.size() < 2 || id[0] != 'B') return false;
    char digits[24];
    // The place is compared as text: index 0 matches "B1" and index 11 "B12", while "B01" does not
    // match and is written out. 24 characters hold the 20 digits of the largest 64-bit number.
    const size_t n = std::to_chars(digits, digits + sizeof digits, index + 1).ptr - digits;
    return id.substr(1) == std::string_view(digits, n);
}

// `index` is the block's place in its message and matters only where a lean form is made, to tell
// whether blockId can be left out.
void write_block(JsonWriter& w, const Block& v, const Form& form, size_t index) {
    w.begin_object();
    if (!form.leanPath || !default_block_id(v.blockId, index)) {
        w.key("blockId").string(v.blockId);
    } else if (!form.lean_only()) {
        // The first member: what is cut is the member and the comma after it.
        const size_t from = w.buffer().size();
        // With the opening brace at offset 0, "blockId":"B1" fills bytes 1 to 14 and the comma
        // byte 15, so the cut is 1 to 16 and the lean text goes on with "kind". That comma is
        // written only with the next key, so kind must stay unconditional.
        w.key("blockId").string(v.blockId);
        form.both->cuts.push_back({from, w.buffer().size() + 1, {}});
    }
    w.key("kind").string(v.kind);
    // An absent value is null in the whole form and cut from the lean one in the calls with
    // `form`, but has no key in either form in the _if_present calls. Moving a field between the
    // two groups changes the output's shape.
    opt_string_or_null(w, "text", v.text, form);
    opt_string_or_null(w, "toolName", v.toolName, form);
    opt_string_or_null(w, "toolInput", v.toolInput, form);
    opt_string_or_null(w, "toolId", v.toolId, form);
    opt_string_if_present(w, "codeModeParentId", v.codeModeParentId());
    if (v.exitCode()) w.key("exitCode").int64(*v.exitCode());
    opt_string_if_present(w, "mcpService", v.mcpService());
    opt_string_if_present(w, "mcpApp", v.mcpApp());
    if (v.questionReply()) {
        w.key("questionReply");
        write_json(w, *v.questionReply());
    }
    opt_bool_if_present(w, "thinkingUnavailable", v.thinkingUnavailable);
    opt_string_if_present(w, "agentAuthor", v.agentAuthor());
    opt_string_if_present(w, "agentActivity", v.agentActivity());
    if (!v.childThreadIds().empty()) {
        w.key("childThreadIds").begin_array();
        for (const auto& id : v.childThreadIds()) w.string(id);
        w.end_array();
    }
    opt_string_if_present(w, "childLabel", v.childLabel());
    // Only true is kept in the lean form; reading a missing isError gives false as well.
    if (v.isError)
        w.key("isError").boolean(true);
    else
        lean_drops(w, form, [&] { w.key("isError").boolean(false); });
    opt_string_or_null(w, "filePath", v.filePath(), form);
    opt_string_if_present(w, "fileChangeType", v.fileChangeType());
    opt_bool_if_present(w, "isDir", v.isDir);
    // Tests whether a diff is present, not whether it has hunks: a present but empty one is
    // written as [].
    if (v.diff()) {
        w.key("diff");
        array_of(w, *v.diff());
    } else {
        lean_drops(w, form, [&] { w.key("diff").null(); });
    }
    opt_string_or_null(w, "imageSrc", v.imageSrc(), form);
    opt_bool_if_present(w, "imageUnavailable", v.imageUnavailable);
    opt_string_if_present(w, "inlinePlaceholder", v.inlinePlaceholder());
    if (v.piTodoSummary()) {
        w.key("piTodoSummary");
        write_json(w, *v.piTodoSummary());
    }
    w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const Block& v) { write_block(w, v, Form{}, 0); }

namespace {

// A lean locator of a line leaves out its path when it is the transcript's.
void write_locator(JsonWriter& w, const TranscriptLocator& v, const Form& form) {
    w.begin_object();
    // Writes the members of either kind of line locator. `path` is taken by reference because its
    // address is what the check below compares.
    auto line = [&](std::string_view kind, const std::string& path, uint64_t number) {
        w.key("kind").string(kind);
        if (!form.leanPath) {
            w.key("path").string(path);
        } else if (BothForms* both = form.both) {
            // The messages of a transcript share one text of its path: once
            // that text is known to be the transcript's path, it is neither
            // compared nor escaped again.
            if (both->transcriptPath != &path) {
                if (path != *form.leanPath) {
                    w.key("path").string(path);
                    w.key("line").uint(number);
                    return;
                }
                // From now on the address stands for the path, so one BothForms may serve only one
                // transcript path, and the string has to stay alive while it is in use.
                both->transcriptPath = &path;
                both->quotedPath.clear();
                append_json_string(both->quotedPath, path);
            }
            // `before` is set here only when write_msg is already inside the cut of the whole
            // sourceLocator. Noting the path too would put an inner cut ahead of the outer one
            // that holds it, and write_json_and_lean needs them in order and apart.
            if (form.before == nullptr)
                lean_drops(w, form, [&] { w.key("path").raw(both->quotedPath); });
            else  // the whole locator is left out already
                w.key("path").raw(both->quotedPath);
        } else if (path != *form.leanPath) {
            w.key("path").string(path);
        }
        w.key("line").uint(number);
    };
    if (const auto* j = std::get_if<JsonlLocator>(&v)) {
        line("jsonl", j->path, j->line);
    } else if (const auto* z = std::get_if<ZstdJsonlLocator>(&v)) {
        line("zstdJsonl", z->path, z->line);
    } else {
        // A projection is written alike in all forms, path included. The box is dereferenced
        // directly, so a locator of this kind must hold a value.
        const auto& c = *std::get<Boxed<CodexProjectionLocator>>(v);
        w.key("kind").string("codexProjection");
        w.key("path").string(c.path);
        w.key("threadId").string(c.threadId);
        opt_string_if_present(w, "turnId", c.turnId);
        w.key("itemId").string(c.itemId);
        w.key("ordinal").int64(c.ordinal);
    }
    w.end_object();
}

// The path and line of a locator of a line.
std::optional<std::pair<const SharedText*, uint64_t>> line_of(const TranscriptLocator& v) {
    // The pointer leads into `v` and is good only as long as `v` is.
    if (const auto* j = std::get_if<JsonlLocator>(&v)) return std::pair{&j->path, j->line};
    if (const auto* z = std::get_if<ZstdJsonlLocator>(&v)) return std::pair{&z->path, z->line};
    return std::nullopt;
}

// Whether a locator is the line after `before`'s, of the same kind and file.
bool next_line(const TranscriptLocator& v, const TranscriptLocator& before) {
    if (v.index() != before.index()) return false;
    const auto a = line_of(v);
    const auto b = line_of(before);
    return a && b && a->second == b->second + 1 && *a->first == *b->first;
}

// In the lean form a key missing after `before` means "as before" for role, turnId and, with the
// same role, model, and "the next line" for sourceLocator. A value that is really absent must
// therefore be written as null wherever its missing key would be read that way.
void write_msg(JsonWriter& w, const Msg& v, const Form& form) {
    w.begin_object();
    char id[64];
    // text() may return a view of `id`, so the array has to live until the string is written.
    w.key("msgId").string(v.msgId.text(id));
    opt_string_or_null(w, "uuid", v.uuid, form);
    const Msg* before = form.before;
    const bool sameRole = before && before->role == v.role;
    if (sameRole)
        lean_drops(w, form, [&] { w.key("role").string(v.role); });
    else
        w.key("role").string(v.role);
    opt_string_or_null(w, "timestamp", v.timestamp, form);
    // The model the lean form leaves out: that of the message before when it
    // has the same role, none otherwise.
    const bool sameModel = sameRole ? before->model == v.model : !v.model;
    // After an assistant message with model "m1", another with "m1" drops the key, while one
    // without a model writes null, because a missing key would read as "m1". The last branch
    // therefore calls the overload without `form`, which keeps the null.
    if (sameModel && form.leanPath)
        lean_drops(w, form, [&] { opt_string_or_null(w, "model", v.model); });
    else
        opt_string_or_null(w, "model", v.model);
    // When the message before has a turn, no turn now needs an explicit null, the same turn drops
    // the key and another turn is written. When it has none, a missing key simply means no turn.
    if (before && before->turnId && form.leanPath) {
        if (!v.turnId)
            lean_adds_null(w, form, "turnId", ",\"turnId\":null");
        else if (*v.turnId == *before->turnId)
            lean_drops(w, form, [&] { w.key("turnId").string(*v.turnId); });
        else
            w.key("turnId").string(*v.turnId);
    } else {
        opt_string_if_present(w, "turnId", v.turnId);
    }
    opt_string_if_present(w, "parentUuid", v.parentUuid);
    opt_string_if_present(w, "phase", v.phase);
    // Set only in a lean form whose message before has a line locator; only then does a missing
    // sourceLocator stand for the line that follows.
    const TranscriptLocator* beforeLine =
        before && form.leanPath && before->sourceLocator && line_of(*before->sourceLocator) ? &*before->sourceLocator
                                                                                              : nullptr;
    if (v.sourceLocator) {
        if (beforeLine && next_line(*v.sourceLocator, *beforeLine)) {
            lean_drops(w, form, [&] {
                w.key("sourceLocator");
                write_locator(w, *v.sourceLocator, form);
            });
        } else {
            w.key("sourceLocator");
            // `before` is taken out of the form, so that write_locator notes a cut for the path
            // alone: this locator stays in the lean form.
            write_locator(w, *v.sourceLocator, Form{form.leanPath, form.both});
        }
    } else if (beforeLine) {
        // Without this null the message would read as the next line of the file.
        lean_adds_null(w, form, "sourceLocator", ",\"sourceLocator\":null");
    }
    if (v.sidechain)
        w.key("sidechain").boolean(true);
    else
        lean_drops(w, form, [&] { w.key("sidechain").boolean(false); });
    w.key("blocks").begin_array();
    for (size_t i = 0; i < v.blocks.size(); ++i) write_block(w, v.blocks[i], form, i);
    w.end_array();
    opt_string_if_present(w, "metaKind", v.metaKind);
    w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const TranscriptLocator& v) { write_locator(w, v, Form{}); }

void write_json(JsonWriter& w, const Msg& v) { write_msg(w, v, Form{}); }

// Writes the lean form directly, without cuts. `before` is the message just ahead of this one in
// the same reply, or null for the first, which then spells out its role.
void write_lean_json(JsonWriter& w, const Msg& v, std::string_view transcriptPath, const Msg* before) {
    write_msg(w, v, Form{&transcriptPath, nullptr, before});
}

void write_json_and_lean(JsonWriter& whole, std::string& lean, const Msg& v, std::string_view transcriptPath,
                         const Msg* before, BothForms& both) {
    // Only the cuts belong to one message; the remembered path in `both` is kept for the next one.
    both.cuts.clear();
    // The cuts are offsets into the whole buffer, which may already hold earlier output, so
    // copying starts where this message does.
    const size_t begin = whole.buffer().size();
    write_msg(whole, v, Form{&transcriptPath, &both, before});
    // The lean form: the whole one without the members cut out. Every string
    // was escaped once, for the whole form; its bytes are copied.
    const std::string& text = whole.buffer();
    size_t from = begin;
    // From begin 0, the cuts {10, 20} and {30, 30, insert} copy bytes 0 to 9, skip to 20, copy 20
    // to 29, add the insert and go on from 30. Each cut must start at or after the end of the
    // last, or the unsigned cut.from - from would wrap around.
    for (const LeanCut& cut : both.cuts) {
        lean.append(text, from, cut.from - from);
        lean.append(cut.insert);
        from = cut.end;
    }
    lean.append(text, from, text.size() - from);
}

void write_json(JsonWriter& w, const std::vector<Msg>& v) { array_of(w, v); }

// The digest goes out as an array of 32 numbers from 0 to 255, not as hex text.
void write_json(JsonWriter& w, const WatchDigest& v) {
    w.begin_array();
    for (uint8_t b : v) w.uint(b);
    w.end_array();
}

// The messages are written in their whole form. The two optional members at the end have no key
// when absent, instead of null.
void write_json(JsonWriter& w, const SessionTranscript& v) {
    w.begin_object();
    w.key("schemaVersion").uint(v.schemaVersion);
    w.key("agent").string(v.agent);
    w.key("path").string(v.path);
    w.key("messages");
    array_of(w, v.messages);
    if (v.watchDigest) {
        w.key("watchDigest");
        write_json(w, *v.watchDigest);
    }
    if (v.matchedMessageCount) w.key("matchedMessageCount").uint(*v.matchedMessageCount);
    w.end_object();
}

// ---------------------------------------------------------------- reading

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

using Status = std::expected<void, std::string>;

// Rust's Debug form of a string, as serde quotes a found string.
void append_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 sequences whole. `c` is unsigned
    // so that they do not count as below 0x20.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out.append("\\u{");
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// What was found, in serde's words (with serde_json's "null").
std::string describe(element v) {
    std::string out;
    switch (v.type()) {
        case element_type::NULL_VALUE: return "null";
        case element_type::BOOL:
            return v.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
        case element_type::INT64:
            out = "integer `";
            append_json_int(out, v.get_int64().value_unsafe());
            out.push_back('`');
            return out;
        case element_type::UINT64:
            out = "integer `";
            append_json_uint(out, v.get_uint64().value_unsafe());
            out.push_back('`');
            return out;
        case element_type::DOUBLE:
            out = "floating point `";
            append_json_double(out, v.get_double().value_unsafe());
            out.push_back('`');
            return out;
        case element_type::STRING:
            out = "string ";
            append_debug_string(out, v.get_string().value_unsafe());
            return out;
        case element_type::ARRAY: return "sequence";
        case element_type::OBJECT: return "map";
    }
    return "value";
}

std::unexpected<std::string> invalid_type(element v, std::string_view expected) {
    std::string e = "invalid type: " + describe(v) + ", expected ";
    e.append(expected);
    return std::unexpected(std::move(e));
}

// For a value of the right JSON type but out of range, as in: invalid value: integer `-1`,
// expected u32.
std::unexpected<std::string> invalid_value(element v, std::string_view expected) {
    std::string e = "invalid value: " + describe(v) + ", expected ";
    e.append(expected);
    return std::unexpected(std::move(e));
}

// `n` is the number of elements found or, for an array that is too short, the place of the first
// field that could not take a default.
std::unexpected<std::string> invalid_length(uint64_t n, std::string_view expected) {
    std::string e = "invalid length ";
    append_json_uint(e, n);
    e.append(", expected ");
    e.append(expected);
    return std::unexpected(std::move(e));
}

// `what` has to end in a space, as "missing field " does, for the text to read: missing field
// `kind`.
std::unexpected<std::string> keyed_error(std::string_view what, std::string_view key) {
    std::string e(what);
    e.push_back('`');
    e.append(key);
    e.push_back('`');
    return std::unexpected(std::move(e));
}

// ---- scalar fields

Status get(element v, std::string& out) {
    // The type is tested first because value_unsafe() does no check of its own. assign copies, so
    // the string does not depend on the parsed document afterwards.
    if (v.type() != element_type::STRING) return invalid_type(v, "a string");
    out.assign(v.get_string().value_unsafe());
    return {};
}

Status get(element v, MessageId& out) {
    if (v.type() != element_type::STRING) return invalid_type(v, "a string");
    out = MessageId(v.get_string().value_unsafe());
    return {};
}

Status get(element v, InlineText& out) {
    // InlineText can itself be absent, so null is handled here and not by get_nullable.
    if (v.type() == element_type::NULL_VALUE) {
        out.reset();
        return {};
    }
    if (v.type() != element_type::STRING) return invalid_type(v, "a string");
    out = v.get_string().value_unsafe();
    return {};
}

Status get(element v, SharedText& out) {
    if (v.type() != element_type::STRING) return invalid_type(v, "a string");
    out = SharedText(v.get_string().value_unsafe());
    return {};
}

Status get(element v, Word& out) {
    if (v.type() != element_type::STRING) return invalid_type(v, "a string");
    out = Word(v.get_string().value_unsafe());
    return {};
}

Status get(element v, bool& out) {
    if (v.type() != element_type::BOOL) return invalid_type(v, "a boolean");
    out = v.get_bool().value_unsafe();
    return {};
}

template <typename Int>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<Int, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, uint64_t>) return "u64";
    else return "i64";
}

template <typename Int>
Status get_int(element v, Int& out) {
    constexpr auto name = int_name<Int>();
    // simdjson reports UINT64 only for integers too large for int64_t, so both cases are needed to
    // cover uint64_t. A number with a fraction or an exponent, even 1.0, is a DOUBLE and fails as
    // a wrong type.
    switch (v.type()) {
        case element_type::INT64: {
            const int64_t x = v.get_int64().value_unsafe();
            if constexpr (std::is_signed_v<Int>) {
                out = x;
            } else {
                // The sign is tested before the cast, as -1 would turn into the largest uint64_t
                // and pass. For uint32_t, 4294967295 is accepted and 4294967296 fails.
                if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<Int>::max())
                    return invalid_value(v, name);
                out = static_cast<Int>(x);
            }
            return {};
        }
        case element_type::UINT64: {
            const uint64_t x = v.get_uint64().value_unsafe();
            if (x > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return invalid_value(v, name);
            out = static_cast<Int>(x);
            return {};
        }
        default:
            return invalid_type(v, name);
    }
}

Status get(element v, uint32_t& out) { return get_int(v, out); }
Status get(element v, uint64_t& out) { return get_int(v, out); }
Status get(element v, int64_t& out) { return get_int(v, out); }

// The pointer is not read; its type alone picks the overload, so generic code can reach a record's
// named reader. A new record type needs a line here before it can be a field or a list element.
JsonRead<DiffLine> read_any(element v, DiffLine*) { return read_diff_line(v); }
JsonRead<DiffHunk> read_any(element v, DiffHunk*) { return read_diff_hunk(v); }
JsonRead<QuestionReply> read_any(element v, QuestionReply*) { return read_question_reply(v); }
JsonRead<PiTodoTask> read_any(element v, PiTodoTask*) { return read_pi_todo_task(v); }
JsonRead<PiTodoSummary> read_any(element v, PiTodoSummary*) { return read_pi_todo_summary(v); }
JsonRead<Block> read_any(element v, Block*) { return read_block(v); }
JsonRead<TranscriptLocator> read_any(element v, TranscriptLocator*) { return read_transcript_locator(v); }
JsonRead<Msg> read_any(element v, Msg*) { return read_msg(v); }

// Holds for the types with a read_any overload, which keeps the generic get below away from
// strings, numbers and lists.
template <typename T>
concept Record = requires(element v) { read_any(v, static_cast<T*>(nullptr)); };

template <Record T>
Status get(element v, T& out) {
    auto r = read_any(v, static_cast<T*>(nullptr));
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

// Stops at the first bad element and returns its error without its place; `out` then holds the
// elements before it. The get overload for std::string must stay declared above, since lookup from
// inside this template would not find a later one.
template <typename T>
Status get(element v, std::vector<T>& out) {
    if (v.type() != element_type::ARRAY) return invalid_type(v, "a sequence");
    simdjson::dom::array arr = v.get_array().value_unsafe();
    out.clear();
    out.reserve(arr.size());
    for (element item : arr) {
        T x{};
        if (auto s = get(item, x); !s) return s;
        out.push_back(std::move(x));
    }
    return {};
}

// null means absent; anything else is read as the inner type. Boxed fields
// read as their std::optional form.
template <typename Nullable>
Status get_nullable(element v, Nullable& out) {
    if (v.type() == element_type::NULL_VALUE) {
        out.reset();
        return {};
    }
    // Read into a fresh value first, so that a failure leaves `out` unchanged.
    typename Nullable::value_type x{};
    if (auto s = get(v, x); !s) return s;
    out = std::move(x);
    return {};
}

template <typename T>
Status get(element v, std::optional<T>& out) { return get_nullable(v, out); }

template <typename T>
Status get(element v, Boxed<T>& out) { return get_nullable(v, out); }

Status get(element v, OptionalWord& out) { return get_nullable(v, out); }

// ---- records

// How a field behaves when its key (or array element) is missing.
enum class Missing {
    Fails,     // required
    Default,   // takes its default, in both forms
    Optional,  // absent when the key is missing; required in the array form
};

// One row of a record's table. `read` is a plain function pointer, made from a lambda without
// captures, that stores a JSON value in the row's member.
template <typename T>
struct Field {
    std::string_view key;
    Missing missing;
    Status (*read)(T&, element);
};

// `name` gives both the JSON key and the member, so renaming a member renames the key that is
// read, while the writers spell their keys out separately.
#define TM_FIELD(T, name, how) \
    Field<T> { #name, Missing::how, [](T& r, element v) -> Status { return get(v, r.name); } }
// A block's rare field is set only when it reads as something: a record read
// back (where every block writes "filePath": null and the like) keeps no rare
// part for nothing.
#define TM_RARE_FIELD(name, how)                                                                    \
    Field<Block> {                                                                                  \
        #name, Missing::how, [](Block& r, element v) -> Status {                                    \
            decltype(BlockRare::name) value;                                                        \
            Status s = get(v, value);                                                               \
            if (s && !(value == decltype(BlockRare::name){})) r.rare().name = std::move(value);     \
            return s;                                                                               \
        }                                                                                           \
    }

// Fills `out` from an object's members in document order: unknown keys are
// ignored, a repeated key fails, then missing required fields fail in field
// order. `skip` names a key that belongs to an enclosing tag.
template <typename T, std::size_t N>
Status read_members(simdjson::dom::object obj, const std::array<Field<T>, N>& fields, T& out,
                    std::string_view skip = {}) {
    std::bitset<N> seen;
    for (auto member : obj) {
        if (!skip.empty() && member.key == skip) continue;
        std::size_t i = 0;
        while (i < N && fields[i].key != member.key) ++i;
        if (i == N) continue;  // unknown key: ignored with its value
        if (seen[i]) return keyed_error("duplicate field ", fields[i].key);
        seen[i] = true;
        if (auto s = fields[i].read(out, member.value); !s) return s;
    }
    // Default and Optional fields that were not seen keep what T{} gave them. This runs last, so
    // an error in a present member is returned ahead of a missing one.
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && fields[i].missing == Missing::Fails) return keyed_error("missing field ", fields[i].key);
    return {};
}

// Reads a record from an object by key or from an array by place, the two forms serde accepts for
// a struct. `name` goes into the wrong-type error, `with_elements` into the one for a short array.
template <typename T, std::size_t N>
JsonRead<T> read_record(element v, const std::array<Field<T>, N>& fields, std::string_view name,
                        std::string_view with_elements) {
    T out{};
    if (v.type() == element_type::OBJECT) {
        if (auto s = read_members(v.get_object().value_unsafe(), fields, out); !s)
            return std::unexpected(std::move(s.error()));
        return out;
    }
    if (v.type() == element_type::ARRAY) {
        simdjson::dom::array arr = v.get_array().value_unsafe();
        const std::size_t len = arr.size();
        std::size_t i = 0;
        for (element item : arr) {
            if (i == N) break;
            if (auto s = fields[i].read(out, item); !s) return std::unexpected(std::move(s.error()));
            ++i;
        }
        // A DiffLine array of two elements stops at i = 2: newNo is not Default, so the error is
        // invalid length 2. Default fields are passed over, so a Block array of 14 skips
        // childThreadIds and isError and fails at filePath with length 16.
        for (; i < N; ++i)
            if (fields[i].missing != Missing::Default) return invalid_length(i, with_elements);
        if (len > N) return invalid_length(len, "fewer elements in array");
        return out;
    }
    return invalid_type(v, name);
}

// The rows stand in the order of the array form and of the missing-field errors. Their number is
// repeated in the text that read_diff_line passes on, and the two have to agree; the same holds
// for the other record tables.
const std::array<Field<DiffLine>, 4> kDiffLineFields{{
    TM_FIELD(DiffLine, kind, Fails),
    TM_FIELD(DiffLine, oldNo, Optional),
    TM_FIELD(DiffLine, newNo, Optional),
    TM_FIELD(DiffLine, text, Fails),
}};

const std::array<Field<DiffHunk>, 3> kDiffHunkFields{{
    TM_FIELD(DiffHunk, oldStart, Fails),
    TM_FIELD(DiffHunk, newStart, Fails),
    TM_FIELD(DiffHunk, lines, Fails),
}};

const std::array<Field<QuestionReply>, 6> kQuestionReplyFields{{
    TM_FIELD(QuestionReply, toolName, Fails),
    TM_FIELD(QuestionReply, callId, Fails),
    TM_FIELD(QuestionReply, index, Fails),
    TM_FIELD(QuestionReply, question, Fails),
    TM_FIELD(QuestionReply, answer, Fails),
    TM_FIELD(QuestionReply, linked, Fails),
}};

const std::array<Field<PiTodoTask>, 2> kPiTodoTaskFields{{
    TM_FIELD(PiTodoTask, subject, Fails),
    TM_FIELD(PiTodoTask, status, Fails),
}};

const std::array<Field<PiTodoSummary>, 3> kPiTodoSummaryFields{{
    TM_FIELD(PiTodoSummary, completed, Fails),
    TM_FIELD(PiTodoSummary, total, Fails),
    TM_FIELD(PiTodoSummary, tasks, Fails),
}};

// childLabel is written for the interface only and not read back: the
// record keeps the 24 fields of its array form.
const std::array<Field<Block>, 24> kBlockFields{{
    TM_FIELD(Block, blockId, Default),
    TM_FIELD(Block, kind, Fails),
    TM_FIELD(Block, text, Optional),
    TM_FIELD(Block, toolName, Optional),
    TM_FIELD(Block, toolInput, Optional),
    TM_FIELD(Block, toolId, Optional),
    TM_RARE_FIELD(codeModeParentId, Optional),
    TM_RARE_FIELD(exitCode, Optional),
    TM_RARE_FIELD(mcpService, Optional),
    TM_RARE_FIELD(mcpApp, Optional),
    TM_RARE_FIELD(questionReply, Optional),
    TM_FIELD(Block, thinkingUnavailable, Optional),
    TM_RARE_FIELD(agentAuthor, Optional),
    TM_RARE_FIELD(agentActivity, Optional),
    TM_RARE_FIELD(childThreadIds, Default),
    TM_FIELD(Block, isError, Default),
    TM_RARE_FIELD(filePath, Optional),
    TM_RARE_FIELD(fileChangeType, Optional),
    TM_FIELD(Block, isDir, Optional),
    TM_RARE_FIELD(diff, Optional),
    TM_RARE_FIELD(imageSrc, Optional),
    TM_FIELD(Block, imageUnavailable, Optional),
    TM_RARE_FIELD(inlinePlaceholder, Optional),
    TM_RARE_FIELD(piTodoSummary, Optional),
}};

// Only role and blocks are required in the object form. In the array form the Optional rows need
// an element too, which may be null.
const std::array<Field<Msg>, 12> kMsgFields{{
    TM_FIELD(Msg, msgId, Default),
    TM_FIELD(Msg, uuid, Optional),
    TM_FIELD(Msg, role, Fails),
    TM_FIELD(Msg, timestamp, Optional),
    TM_FIELD(Msg, model, Optional),
    TM_FIELD(Msg, turnId, Optional),
    TM_FIELD(Msg, parentUuid, Optional),
    TM_FIELD(Msg, phase, Optional),
    TM_FIELD(Msg, sourceLocator, Optional),
    TM_FIELD(Msg, sidechain, Default),
    TM_FIELD(Msg, blocks, Fails),
    TM_FIELD(Msg, metaKind, Optional),
}};

// Locators have no array form, so the order of these rows decides only which missing field is
// named first.
const std::array<Field<JsonlLocator>, 2> kJsonlFields{{
    TM_FIELD(JsonlLocator, path, Fails),
    TM_FIELD(JsonlLocator, line, Fails),
}};

const std::array<Field<ZstdJsonlLocator>, 2> kZstdJsonlFields{{
    TM_FIELD(ZstdJsonlLocator, path, Fails),
    TM_FIELD(ZstdJsonlLocator, line, Fails),
}};

const std::array<Field<CodexProjectionLocator>, 5> kCodexProjectionFields{{
    TM_FIELD(CodexProjectionLocator, path, Fails),
    TM_FIELD(CodexProjectionLocator, threadId, Fails),
    TM_FIELD(CodexProjectionLocator, turnId, Optional),
    TM_FIELD(CodexProjectionLocator, itemId, Fails),
    TM_FIELD(CodexProjectionLocator, ordinal, Fails),
}};

#undef TM_FIELD

// The fields of a locator variant, read from its object with the tag key left
// out of consideration (as an internally tagged enum does).
template <typename T, std::size_t N>
JsonRead<TranscriptLocator> read_variant(simdjson::dom::object obj, const std::array<Field<T>, N>& fields) {
    T out{};
    if (auto s = read_members(obj, fields, out, "kind"); !s) return std::unexpected(std::move(s.error()));
    return TranscriptLocator{std::move(out)};
}

}  // namespace

JsonRead<DiffLine> read_diff_line(element v) {
    return read_record(v, kDiffLineFields, "struct DiffLine", "struct DiffLine with 4 elements");
}

JsonRead<DiffHunk> read_diff_hunk(element v) {
    return read_record(v, kDiffHunkFields, "struct DiffHunk", "struct DiffHunk with 3 elements");
}

JsonRead<QuestionReply> read_question_reply(element v) {
    return read_record(v, kQuestionReplyFields, "struct QuestionReply", "struct QuestionReply with 6 elements");
}

JsonRead<PiTodoTask> read_pi_todo_task(element v) {
    return read_record(v, kPiTodoTaskFields, "struct PiTodoTask", "struct PiTodoTask with 2 elements");
}

JsonRead<PiTodoSummary> read_pi_todo_summary(element v) {
    return read_record(v, kPiTodoSummaryFields, "struct PiTodoSummary", "struct PiTodoSummary with 3 elements");
}

JsonRead<Block> read_block(element v) {
    return read_record(v, kBlockFields, "struct Block", "struct Block with 24 elements");
}

// Reads the whole form. A lean message that left out its role fails here with missing field
// `role`, as its values can be restored only from the message before it.
JsonRead<Msg> read_msg(element v) {
    return read_record(v, kMsgFields, "struct Msg", "struct Msg with 12 elements");
}

JsonRead<TranscriptLocator> read_transcript_locator(element v) {
    if (v.type() != element_type::OBJECT) return invalid_type(v, "internally tagged enum TranscriptLocator");
    simdjson::dom::object obj = v.get_object().value_unsafe();
    // The tag is found first (a repeated tag fails); then the variant's fields.
    std::optional<std::string_view> kind;
    // The tag may stand anywhere in the object, so a first pass over all members settles the kind,
    // and errors in the tag come ahead of errors in the fields.
    for (auto member : obj) {
        if (member.key != "kind") continue;
        if (kind) return keyed_error("duplicate field ", "kind");
        if (member.value.type() != element_type::STRING) return invalid_type(member.value, "variant identifier");
        std::string_view k = member.value.get_string().value_unsafe();
        // Other names are refused here, so after the loop a kind that is neither of the first two
        // tested must be codexProjection.
        if (k != "jsonl" && k != "zstdJsonl" && k != "codexProjection") {
            std::string e = "unknown variant ";
            e.push_back('`');
            e.append(k);
            e.append("`, expected one of `jsonl`, `zstdJsonl`, `codexProjection`");
            return std::unexpected(std::move(e));
        }
        kind = k;
    }
    if (!kind) return keyed_error("missing field ", "kind");
    if (*kind == "jsonl") return read_variant(obj, kJsonlFields);
    if (*kind == "zstdJsonl") return read_variant(obj, kZstdJsonlFields);
    return read_variant(obj, kCodexProjectionFields);
}

// One bad message fails the whole list, and the messages read before it are not returned.
JsonRead<std::vector<Msg>> read_msg_list(element v) {
    std::vector<Msg> out;
    if (auto s = get(v, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

}  // namespace tallow
