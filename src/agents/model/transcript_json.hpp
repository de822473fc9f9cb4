// JSON both ways for the transcript records.
//
// Writing is compact, keys in field order, with each field either always
// written, written as null when absent, or left out when absent, exactly as the
// interface and the watch digest expect: the reply and the digest hash the same
// bytes. Writing goes through a JsonWriter, so it can stream into a buffer or a
// SHA-256 state.
//
// Reading takes a parsed value (duplicate keys still visible) and either builds
// the record or fails with one error text in the style of a serde-derived
// reader: "missing field `kind`", "duplicate field `kind`",
// "invalid type: null, expected a string", "invalid length 2, expected struct
// Block with 24 elements" and so on. Records may also be given as arrays of
// their field values in field order.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "agents/model/transcript.hpp"
#include "util/json_writer.hpp"

namespace simdjson::dom {
class element;
}

namespace tallow {

void write_json(JsonWriter& w, const DiffLine& v);
void write_json(JsonWriter& w, const DiffHunk& v);
void write_json(JsonWriter& w, const QuestionReply& v);
void write_json(JsonWriter& w, const PiTodoTask& v);
void write_json(JsonWriter& w, const PiTodoSummary& v);
void write_json(JsonWriter& w, const Block& v);
void write_json(JsonWriter& w, const TranscriptLocator& v);
void write_json(JsonWriter& w, const Msg& v);
// The lean form of a message in a read_session reply, which the interface
// fills in again on arrival: a message's uuid and timestamp when null and
// sidechain when false, a block's text, toolName, toolInput, toolId,
// filePath, diff and imageSrc when null and isError when false, and a line
// locator's path when it is the transcript's path are left out. So are what
// the message before (`before`, null for the first) tells: the role when it
// is the same, the model when it is that message's of the same role (null
// otherwise), the turnId when it is the same, and the locator when it is the
// next line of the same file; a block's blockId when it is "B" and its place
// from 1. A turnId or locator that is absent where the message before has
// one is written as null. The watch digest is still taken over the whole form.
void write_lean_json(JsonWriter& w, const Msg& v, std::string_view transcriptPath, const Msg* before);
// A byte range of the whole form that the lean one leaves out, or replaces
// with `insert` (members the lean form writes as null where the whole form
// has none).
struct LeanCut {
    size_t from = 0;
    size_t end = 0;
    std::string_view insert;
};
// What write_json_and_lean keeps from one message to the next of the same
// transcript; one per writing thread, living no longer than the messages.
struct BothForms {
    std::vector<LeanCut> cuts;
    const std::string* transcriptPath = nullptr;  // a locator's text of the transcript's path
    std::string quotedPath;                       // and that path as a JSON string
};
// Both forms at once: the whole form into `whole` (a writer without a sink,
// at top level or between array items) and the lean one appended to `lean`,
// each string escaped once.
void write_json_and_lean(JsonWriter& whole, std::string& lean, const Msg& v, std::string_view transcriptPath,
                         const Msg* before, BothForms& both);
// A list of messages as a JSON array.
void write_json(JsonWriter& w, const std::vector<Msg>& v);
// A digest as an array of its 32 bytes in decimal.
void write_json(JsonWriter& w, const WatchDigest& v);
// The reply of read_session / read_child_session.
void write_json(JsonWriter& w, const SessionTranscript& v);

// Compact JSON text of any record above.
template <typename T>
std::string to_json(const T& v) {
    JsonWriter w;
    write_json(w, v);
    return w.take();
}

template <typename T>
using JsonRead = std::expected<T, std::string>;

JsonRead<DiffLine> read_diff_line(simdjson::dom::element v);
JsonRead<DiffHunk> read_diff_hunk(simdjson::dom::element v);
JsonRead<QuestionReply> read_question_reply(simdjson::dom::element v);
JsonRead<PiTodoTask> read_pi_todo_task(simdjson::dom::element v);
JsonRead<PiTodoSummary> read_pi_todo_summary(simdjson::dom::element v);
JsonRead<Block> read_block(simdjson::dom::element v);
JsonRead<TranscriptLocator> read_transcript_locator(simdjson::dom::element v);
JsonRead<Msg> read_msg(simdjson::dom::element v);
// A JSON array of messages.
JsonRead<std::vector<Msg>> read_msg_list(simdjson::dom::element v);

}  // namespace tallow
