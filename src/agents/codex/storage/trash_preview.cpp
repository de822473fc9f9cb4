/*
 * Recognises a trash preview by its file name and by the `kind` in its first line, then turns that
 * line into a preview record. Whatever turns out to be something else gives an empty result, while
 * a read failure, or a bad record that does carry the preview's kind, gives an error. A separate
 * step works in place on a message list and fills in message and block ids.
 */
#include "agents/codex/storage/trash_preview.hpp"

#include <algorithm>
#include <simdjson.h>

#include "agents/codex/items/json_access.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/transcript_json.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr std::string_view kPreviewFileName = "session.jsonl";

// The record of a preview line, read field by field in document order like a
// derived reader: a repeated field, a field of the wrong type or a bad message
// is the first problem; then the first missing field.
Result<TrashPreview> convert_preview(simdjson::dom::object obj) {
    TrashPreview preview;
    bool seen_kind = false, seen_title = false, seen_messages = false;
    // Checks run in document order and stop at the first problem, so an object with `title` twice
    // and no `messages` reports the duplicate, not the missing field. Unknown keys are passed
    // over.
    for (auto field : obj) {
        std::string_view key = field.key;
        auto expect_string = [&](std::string_view name, std::string* out) -> Status {
            if (!field.value.is_string())
                return std::unexpected("invalid type for field `" + std::string(name) + "`, expected a string");
            if (out) out->assign(field.value.get_string().value_unsafe());
            return {};
        };
        // Marks the field as seen before its value is read, so a repeat is refused whatever its
        // value holds.
        auto once = [&](bool& seen) -> Status {
            if (seen) return std::unexpected("duplicate field `" + std::string(key) + "`");
            seen = true;
            return {};
        };
        Status st;
        if (key == "kind") {
            st = once(seen_kind);
            if (st) st = expect_string("kind", nullptr);
        } else if (key == "title") {
            st = once(seen_title);
            if (st) st = expect_string("title", &preview.title);
        } else if (key == "messages") {
            st = once(seen_messages);
            if (st) {
                JsonRead<std::vector<Msg>> messages = read_msg_list(field.value);
                if (!messages) st = std::unexpected(messages.error());
                else preview.messages = std::move(*messages);
            }
        }
        if (!st) return std::unexpected(st.error());
    }
    if (!seen_kind) return std::unexpected(std::string("missing field `kind`"));
    if (!seen_title) return std::unexpected(std::string("missing field `title`"));
    if (!seen_messages) return std::unexpected(std::string("missing field `messages`"));
    return preview;
}

}  // namespace

Result<std::optional<TrashPreview>> read_trash_preview(std::string_view path) {
    // Asked of every thread a search tests: a path that does not end in the
    // preview's name is told apart without a path object built for it.
    if (!std::string_view(path).ends_with(kPreviewFileName)) return std::optional<TrashPreview>();
    const fs::path p{std::string(path)};
    // The suffix test alone would let through a name such as "oldsession.jsonl"; this compares the
    // whole last component.
    if (p.filename().native() != kPreviewFileName) return std::optional<TrashPreview>();
    auto reader = open_rollout_reader(p);
    if (!reader) return std::unexpected(codex_storage_error(reader.error().text));
    std::string line;
    if (auto got = (*reader)->read_line(line); !got) return std::unexpected(codex_storage_error(got.error()));
    // Only the first line matters, so the reader is let go before the parsing.
    reader->reset();
    if (!is_valid_utf8(line)) return std::unexpected(codex_storage_error("stream did not contain valid UTF-8"));

    simdjson::dom::parser parser;
    simdjson::dom::element value;
    // The `true` has simdjson copy the line into a padded buffer, since a std::string does not
    // promise the spare bytes the parser may read past the end. An empty line fails to parse and
    // so counts as no preview.
    if (parser.parse(line.data(), line.size(), true).get(value)) return std::optional<TrashPreview>();
    simdjson::dom::object obj;
    if (value.get_object().get(obj)) return std::optional<TrashPreview>();
    // From here on the line claims to be a preview, so a problem in its fields is an error and no
    // longer an empty result.
    if (cj::str(value, "kind") != std::optional<std::string_view>(kTrashPreviewKind)) return std::optional<TrashPreview>();
    Result<TrashPreview> preview = convert_preview(obj);
    if (!preview) return std::unexpected(codex_storage_error(preview.error()));
    return std::optional<TrashPreview>(std::move(*preview));
}

void finish_preview_messages(std::string_view path, std::vector<Msg>& messages) {
    // A single message without an id is enough to hand the whole list over for numbering; when
    // each has one, the ids stay as they are.
    if (std::any_of(messages.begin(), messages.end(), [](const Msg& m) { return m.msgId.empty(); }))
        assign_message_ids("codex", path, messages);
    // Block ids are rewritten in every case and start again in each message, so the third block of
    // any message is "B3".
    for (Msg& m : messages)
        for (std::size_t i = 0; i < m.blocks.size(); ++i) m.blocks[i].blockId = "B" + std::to_string(i + 1);
}

}  // namespace tallow
