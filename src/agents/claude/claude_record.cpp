/*
 * Converts parsed Claude Code session records into messages made of blocks and judges what those
 * messages are. A record is routed by its type, its content items become blocks, and user-side
 * messages get a meta kind from the record's flags or their text. Messages from "user" records
 * without such a kind are then refined: image placeholders are assigned first, quoted file
 * references are split out after. The prompt test works on the finished message, while the
 * textless check answers from the raw record and has to agree with the conversion. No state is
 * kept between records.
 */
#include "agents/claude/claude_record.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "agents/claude/quoted_refs.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// Leading Unicode white space removed (an all-space text becomes empty).
std::string_view trim_start(std::string_view s) {
    // Only the start of the fully trimmed view is used, so trailing space stays: "  a " gives "a
    // ". This needs trim_white_space to return a view into the same text, or the pointer
    // difference would mean nothing.
    std::string_view t = trim_white_space(s);
    return t.empty() ? std::string_view{} : s.substr(static_cast<size_t>(t.data() - s.data()));
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The text is copied, so the result stays usable after the parsed document is gone.
std::optional<std::string> opt_string(JsonElement v, std::string_view key) {
    auto s = json_string_member(v, key);
    if (!s) return std::nullopt;
    return std::string(*s);
}

// A member reached through a chain of keys.
std::optional<JsonElement> json_path(JsonElement v, std::initializer_list<std::string_view> keys) {
    std::optional<JsonElement> cur = v;
    for (auto k : keys) {
        cur = json_member(*cur, k);
        if (!cur) return std::nullopt;
    }
    return cur;
}

// The view points into the parsed document and must not outlive it.
std::optional<std::string_view> json_path_string(JsonElement v, std::initializer_list<std::string_view> keys) {
    auto e = json_path(v, keys);
    if (!e || !e->is_string()) return std::nullopt;
    return std::string_view(*e);
}

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }

// A non-negative integer's low 32 bits; anything else is 0.
uint32_t u32_low_or_zero(std::optional<JsonElement> v) {
    // Larger values wrap: 4294967297 gives 1. A negative number, a fraction, a string or a missing
    // member gives 0.
    if (!v) return 0;
    if (v->is_uint64()) return static_cast<uint32_t>(uint64_t(*v));
    if (v->is_int64()) {
        int64_t i = int64_t(*v);
        return i >= 0 ? static_cast<uint32_t>(static_cast<uint64_t>(i)) : 0;
    }
    return 0;
}

// stat follows links, so a link to a folder counts as a folder; a path that cannot be read counts
// as none.
bool path_is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether claude_image_source gives a source for the item, without building it
// (a pasted image's data can be megabytes long).
bool has_image_source(JsonElement item) {
    // These tests must accept exactly the items that claude_image_source accepts.
    // assign_image_placeholders uses them to pair items with image blocks, and one differing
    // answer would shift each later pairing.
    if (json_string_member(item, "type") != "image") return false;
    auto source = json_member(item, "source");
    if (!source) return false;
    auto stype = json_string_member(*source, "type");
    if (stype == "url") return json_string_member(*source, "url").has_value();
    if (stype == "base64") return json_string_member(*source, "data").has_value();
    return false;
}

// Turns the tool's patch into hunks with line numbers. Two counters start at the hunk's own start
// lines: a deletion advances the old one, an addition the new one, a context line both. With both
// starts at 10, the lines " a", "-b", "+c", " d" are numbered old 10 and new 10, old 11, new 11,
// then old 12 and new 12.
std::vector<DiffHunk> structured_patch_hunks(simdjson::dom::array patch) {
    std::vector<DiffHunk> hunks;
    hunks.reserve(patch.size());
    for (JsonElement el : patch) {
        DiffHunk h;
        h.oldStart = u32_low_or_zero(json_member(el, "oldStart"));
        h.newStart = u32_low_or_zero(json_member(el, "newStart"));
        uint32_t oldNo = h.oldStart, newNo = h.newStart;
        auto lines = json_member(el, "lines");
        if (lines && lines->is_array()) {
            for (JsonElement ln : simdjson::dom::array(*lines)) {
                DiffLine dl;
                // A line that is not a string becomes an empty context line, so it still advances
                // both counters.
                std::string_view t = ln.is_string() ? std::string_view(ln) : std::string_view{};
                if (!t.empty() && t[0] == '-') {
                    dl.kind = "del";
                    dl.text = std::string(t.substr(1));
                    dl.oldNo = oldNo++;
                } else if (!t.empty() && t[0] == '+') {
                    dl.kind = "add";
                    dl.text = std::string(t.substr(1));
                    dl.newNo = newNo++;
                } else {
                    dl.kind = "ctx";
                    // Just the one marker space is dropped, which keeps the line's own
                    // indentation; a line without a marker is kept whole.
                    dl.text = std::string(!t.empty() && t[0] == ' ' ? t.substr(1) : t);
                    dl.oldNo = oldNo++;
                    dl.newNo = newNo++;
                }
                h.lines.push_back(std::move(dl));
            }
        }
        hunks.push_back(std::move(h));
    }
    return hunks;
}

// A file the tool wrote anew, as one hunk that adds each of its lines (a
// final line break ends the last line rather than starting an empty one).
std::vector<DiffHunk> created_file_hunks(std::string_view content) {
    DiffHunk h;
    h.oldStart = 0;
    h.newStart = 1;
    if (content.ends_with('\n')) content.remove_suffix(1);
    uint32_t newNo = 1;
    // The bound includes content.size() so that an empty last line is kept. "a\n\n" is cut to
    // "a\n", giving "a" at 0 and an empty line at 2, which equals the size; the next start, 3,
    // ends the loop. Empty content gives a hunk without lines.
    for (size_t at = 0; !content.empty() && at <= content.size();) {
        size_t end = std::min(content.find('\n', at), content.size());
        std::string_view line = content.substr(at, end - at);
        // Files with CRLF line ends would otherwise show a stray carriage return on each line.
        if (line.ends_with('\r')) line.remove_suffix(1);
        DiffLine dl;
        dl.kind = "add";
        dl.text = std::string(line);
        dl.newNo = newNo++;
        h.lines.push_back(std::move(dl));
        at = end + 1;
    }
    return {std::move(h)};
}

// Builds a result block from two places: the text, call id and error flag come from the content
// item, the file path and diff from the record's "toolUseResult" beside the message. Text is set
// in every case, to an empty string when the item has no content.
Block tool_result_block(JsonElement item, JsonElement record) {
    Block b;
    b.kind = "tool_result";
    b.toolId = json_string_member(item, "tool_use_id");
    b.isError = json_true_member(item, "is_error");
    auto content = json_member(item, "content");
    if (!content) {
        b.text = std::string();
    } else if (content->is_string()) {
        b.text = std::string(std::string_view(*content));
    } else if (content->is_array()) {
        std::string text;
        // A flag rather than a test for empty text, because a first piece that is itself empty
        // must still be followed by a line break.
        bool first = true;
        for (JsonElement part : simdjson::dom::array(*content)) {
            auto type = json_string_member(part, "type");
            std::optional<std::string_view> piece;
            if (type == "text") {
                piece = json_string_member(part, "text");
            } else if (type == "image") {
                piece = "[image]";
            }
            if (!piece) continue;
            if (!first) text += '\n';
            text += *piece;
            first = false;
        }
        b.text = std::move(text);
    } else {
        // Content of another shape, such as an object or a number, is shown as its JSON.
        b.text = json_compact_sorted(*content);
    }
    if (auto tur = json_member(record, "toolUseResult")) {
        if (auto path = opt_string(*tur, "filePath")) b.rare().filePath = std::move(*path);
        auto patch = json_member(*tur, "structuredPatch");
        // A patch with hunks wins. A missing or empty one leads to the "create" case, where there
        // is no older version to compare and the whole content counts as added.
        if (patch && patch->is_array() && simdjson::dom::array(*patch).size() > 0)
            b.rare().diff = structured_patch_hunks(simdjson::dom::array(*patch));
        else if (json_string_member(*tur, "type") == "create")
            if (auto created = json_string_member(*tur, "content")) b.rare().diff = created_file_hunks(*created);
    }
    return b;
}

// The block of one content item, or none. With `bare_tools`, a tool call or
// result is given by its kind alone.
std::optional<Block> content_item_block(JsonElement item, JsonElement record, bool bare_tools) {
    auto type = json_string_member(item, "type");
    if (!type) return std::nullopt;
    // The type name is also the key of the text: a "thinking" item keeps its text under
    // "thinking". Blank text gives no block, so block positions can differ from item positions.
    if (*type == "text" || *type == "thinking") {
        auto t = json_string_member(item, *type);
        if (!t || is_blank(*t)) return std::nullopt;
        return new_block(std::string(*type), std::string(*t));
    }
    if (*type == "image") {
        if (auto src = claude_image_source(item)) {
            Block b;
            b.kind = "image";
            b.rare().imageSrc = std::move(*src);
            return b;
        }
        // An image without a usable source stays visible as text. It is then not an "image" block,
        // which assign_image_placeholders has to allow for.
        return new_block("text", "[image]");
    }
    // Tested before the full tool branches, so that no input is formatted and no result text or
    // diff is built for a caller that needs just the kinds.
    if (bare_tools && (*type == "tool_use" || *type == "tool_result")) {
        Block b;
        b.kind = std::string(*type);
        return b;
    }
    if (*type == "tool_use") {
        Block b;
        b.kind = "tool_use";
        auto name = json_string_member(item, "name");
        // A call without a name still gets a block, under the generic name "tool".
        b.toolName = name ? std::string(*name) : std::string("tool");
        if (auto input = json_member(item, "input")) b.toolInput = json_pretty_sorted(*input);
        b.toolId = json_string_member(item, "id");
        return b;
    }
    if (*type == "tool_result") return tool_result_block(item, record);
    return std::nullopt;
}

// "[Image: source: …]" / "[Image: original …]" notes that Claude Code adds to
// a meta record beside a pasted image.
bool is_image_note(const Block& b) {
    if (b.kind != "text") return false;
    // Both ends must match, so a note followed by typed text is not taken for a mere note. Markers
    // that follow each other directly are stripped together before the wording is tested.
    std::string_view t = trim_white_space(b.text ? std::string_view(*b.text) : std::string_view{});
    if (t.size() < 7 || !t.starts_with("[Image:") || !t.ends_with("]")) return false;
    while (t.starts_with("[Image:")) t.remove_prefix(7);
    t = trim_start(t);
    return t.starts_with("source:") || t.starts_with("original");
}

// Replaces each text block by the file blocks of its quoted references followed
// by what remains of the text.
void split_quoted_refs_in_blocks(std::vector<Block>& blocks, const std::optional<std::string>& cwd) {
    // A new list is built because one text block can become several blocks. The order is kept,
    // with the files of a text placed just before what is left of it.
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (Block& b : blocks) {
        if (b.kind != "text" || !b.text) {
            out.push_back(std::move(b));
            continue;
        }
        auto split = split_quoted_file_refs(*b.text, cwd);
        for (Block& f : split.blocks) out.push_back(std::move(f));
        // A text made up of references alone leaves no empty text block behind.
        if (!is_blank(split.rest)) out.push_back(new_block("text", std::move(split.rest)));
    }
    blocks = std::move(out);
}

Msg base_message(JsonElement record, std::string role) {
    Msg m;
    m.role = std::move(role);
    m.uuid = json_string_member(record, "uuid");
    m.timestamp = json_string_member(record, "timestamp");
    auto side = json_member(record, "isSidechain");
    // The flag counts only as a JSON true; a missing or differently typed member means false.
    m.sidechain = side && side->is_bool() && bool(*side);
    return m;
}

// Builds the blocks, drops messages that have nothing to show, and only then labels and refines
// user messages. Assistant messages are returned before the labelling, so they carry no meta kind.
std::optional<Msg> user_or_assistant(JsonElement record, std::string_view type, bool bare_tools) {
    auto message = json_member(record, "message");
    if (!message) return std::nullopt;
    Msg m = base_message(record, std::string(type));
    if (auto model = json_string_member(*message, "model")) m.model = *model;
    auto content = json_member(*message, "content");
    if (content && content->is_string()) {
        std::string_view s(*content);
        if (!is_blank(s)) m.blocks.push_back(new_block("text", std::string(s)));
    } else if (content && content->is_array()) {
        for (JsonElement item : simdjson::dom::array(*content))
            if (auto b = content_item_block(item, record, bare_tools)) m.blocks.push_back(std::move(*b));
    }
    // From here on there is at least one block, which the tests below rely on.
    if (m.blocks.empty()) return std::nullopt;
    const bool user = type == "user";
    // A synthetic reply is dropped only when this stock sentence is all it holds; one with other
    // text or a second block is kept.
    if (!user && m.model == "<synthetic>" && m.blocks.size() == 1 && m.blocks[0].kind == "text" &&
        trim_white_space(*m.blocks[0].text) == "No response requested.")
        return std::nullopt;
    if (user && json_true_member(record, "isMeta")) {
        // The record is dropped only if all its blocks are image notes. One with a note and other
        // text goes on and is labelled by claude_meta_kind.
        bool allNotes = true;
        for (const Block& b : m.blocks) allNotes = allNotes && is_image_note(b);
        if (allNotes) return std::nullopt;
    }
    if (!user) return m;
    // The kind is judged on the untouched text, since splitting references could remove the
    // opening words it looks for. Labelled messages keep their text as recorded.
    m.metaKind = claude_meta_kind(record, m.blocks);
    if (!m.metaKind) {
        if (content) assign_image_placeholders(*content, m.blocks);
        split_quoted_refs_in_blocks(m.blocks, opt_string(record, "cwd"));
    }
    return m;
}

// Handles "system" records, whose text sits directly in the record and not under "message". The
// message gets the user role, and its kind comes from the flags or the text, so output opening
// with "<local-command-stdout>" becomes "command-output".
std::optional<Msg> local_command_output(JsonElement record) {
    if (json_string_member(record, "subtype") != "local_command") return std::nullopt;
    auto content = json_string_member(record, "content");
    if (!content || is_blank(*content)) return std::nullopt;
    Msg m = base_message(record, "user");
    m.blocks.push_back(new_block("text", std::string(*content)));
    m.metaKind = claude_meta_kind(record, m.blocks);
    return m;
}

// Tries the two attachment shapes in turn. A queued command that yields no blocks falls through to
// the file test, which refuses it by its type, so the record gives no message.
std::optional<Msg> attachment_message(JsonElement record) {
    std::vector<Block> blocks;
    if (auto q = queued_command_blocks(record)) {
        blocks = std::move(*q);
    } else if (auto f = file_attachment_block(record)) {
        blocks.push_back(std::move(*f));
    } else {
        return std::nullopt;
    }
    Msg m = base_message(record, "user");
    m.blocks = std::move(blocks);
    m.metaKind = claude_meta_kind(record, m.blocks);
    return m;
}

}  // namespace

// Strict on purpose of meaning: the string "true" or the number 1 does not count as true.
bool json_true_member(JsonElement value, std::string_view key) {
    auto e = json_member(value, key);
    return e && e->is_bool() && bool(*e);
}

// Routes a record to its conversion by type; other types give no message. The bare_tools switch
// matters only for user and assistant records, as the other two kinds build no tool blocks.
std::optional<Msg> claude_record_to_msg(JsonElement record, bool bare_tools) {
    auto type = json_string_member(record, "type");
    if (!type) return std::nullopt;
    if (*type == "user" || *type == "assistant") return user_or_assistant(record, *type, bare_tools);
    if (*type == "system") return local_command_output(record);
    if (*type == "attachment") return attachment_message(record);
    return std::nullopt;
}

// Tells from the raw record whether the conversion would give a message, without building its
// blocks. None means that this shortcut cannot decide and the record needs the full conversion.
// Its tests repeat the rules of content_item_block and user_or_assistant, so a change there must
// be made here too.
std::optional<TextlessMessage> claude_textless_message(JsonElement record) {
    auto type = json_string_member(record, "type");
    // A missing type compares unequal to both names, so the type can be read freely below.
    if (type != "user" && type != "assistant") return std::nullopt;
    auto message = json_member(record, "message");
    if (!message) return std::nullopt;
    TextlessMessage out;
    out.role = *type;
    out.timestamp = json_string_member(record, "timestamp");
    auto content = json_member(*message, "content");
    if (*type == "user") {
        // Tool results alone: each gives a block, and no text can come in.
        if (!content || !content->is_array()) return std::nullopt;
        simdjson::dom::array items(*content);
        if (items.size() == 0) return std::nullopt;
        for (JsonElement item : items)
            if (json_string_member(item, "type") != "tool_result") return std::nullopt;
        // Holds for isMeta records as well: a tool result is never an image note, so the
        // conversion does not drop them.
        out.gives = true;
        out.compact = json_true_member(record, "isCompactSummary");
        return out;
    }
    // A synthetic reply may be dropped for its text: left to the conversion.
    if (json_string_member(*message, "model") == "<synthetic>") return std::nullopt;
    if (content && content->is_string()) {
        out.gives = !is_blank(std::string_view(*content));
    } else if (content && content->is_array()) {
        // One item that gives a block settles the answer. For a blank "thinking" item followed by
        // a "tool_use", the first sets false, the second sets true and ends the loop.
        for (JsonElement item : simdjson::dom::array(*content)) {
            auto kind = json_string_member(item, "type");
            if (!kind) continue;
            if (*kind == "text" || *kind == "thinking") {
                auto t = json_string_member(item, *kind);
                out.gives = t && !is_blank(*t);
            } else {
                // An image counts even without a source, because the conversion then gives an
                // "[image]" text block.
                out.gives = *kind == "image" || *kind == "tool_use" || *kind == "tool_result";
            }
            if (out.gives) break;
        }
    }
    return out;
}

// Names the origin of a user-side message that was not typed as a prompt; none means that nothing
// marks it so. Record members are tested before text, and the first match wins: a record with both
// isCompactSummary and isMeta is "compact".
std::optional<std::string> claude_meta_kind(JsonElement record, const std::vector<Block>& blocks) {
    if (json_true_member(record, "isCompactSummary")) return "compact";
    if (json_true_member(record, "isMeta")) return "meta";
    if (json_string_member(record, "sourceToolUseID")) return "meta";
    if (json_path_string(record, {"origin", "kind"}) == "task-notification") return "task-notification";
    if (json_string_member(record, "promptSource") == "system") return "system";
    if (json_path_string(record, {"attachment", "commandMode"}) == "task-notification") return "task-notification";
    // Only the first text block is examined, even if later ones open with a known marker. Without
    // a text block the view stays empty and none of the tests below match.
    std::string_view t;
    for (const Block& b : blocks) {
        if (b.kind != "text") continue;
        if (b.text) t = trim_start(*b.text);
        break;
    }
    if (starts_with(t, "<local-command-stdout>")) return "command-output";
    if (starts_with(t, "<bash-stdout>") || starts_with(t, "<bash-stderr>")) return "command-output";
    if (starts_with(t, "<task-notification>")) return "task-notification";
    if (starts_with(t, "This session is being continued from a previous conversation")) return "compact";
    if (starts_with(t, "Base directory for this skill:")) return "meta";
    if (starts_with(t, "Another Claude session sent a message:")) return "teammate-message";
    // Unlike the tests above, this tag may stand anywhere in the text. It is left open at the end
    // so that a tag with attributes matches too.
    if (t.find("<teammate-message") != std::string_view::npos) return "teammate-message";
    return std::nullopt;
}

std::optional<Block> file_attachment_block(JsonElement record) {
    auto att = json_member(record, "attachment");
    if (!att || json_string_member(*att, "type") != "file") return std::nullopt;
    // The places are tried in order, each only when the one before gave no string. A blank name
    // ends the search with no block.
    auto path = json_string_member(*att, "filename");
    if (!path) path = json_path_string(*att, {"content", "filePath"});
    if (!path) path = json_path_string(*att, {"content", "file", "filePath"});
    if (!path) return std::nullopt;
    std::string_view trimmed = trim_white_space(*path);
    if (trimmed.empty()) return std::nullopt;
    Block b;
    b.kind = "file";
    b.rare().filePath = std::string(trimmed);
    // The disk is asked at conversion time, so a folder that has since been removed is not marked
    // as one.
    if (path_is_dir(*b.filePath())) b.isDir = true;
    return b;
}

// Turns a queued prompt, either plain text or a list of items, into blocks. An image without a
// source is left out here, whereas content_item_block would show it as "[image]". None is returned
// instead of an empty list, so a caller that gets a list has something to show.
std::optional<std::vector<Block>> queued_command_blocks(JsonElement record) {
    auto att = json_member(record, "attachment");
    if (!att || json_string_member(*att, "type") != "queued_command") return std::nullopt;
    auto prompt = json_member(*att, "prompt");
    std::vector<Block> blocks;
    if (prompt && prompt->is_string()) {
        std::string_view s(*prompt);
        if (!is_blank(s)) blocks.push_back(new_block("text", std::string(s)));
    } else if (prompt && prompt->is_array()) {
        for (JsonElement item : simdjson::dom::array(*prompt)) {
            auto type = json_string_member(item, "type");
            if (type == "text") {
                auto t = json_string_member(item, "text");
                if (t && !is_blank(*t)) blocks.push_back(new_block("text", std::string(*t)));
            } else if (type == "image") {
                if (auto src = claude_image_source(item)) {
                    Block b;
                    b.kind = "image";
                    b.rare().imageSrc = std::move(*src);
                    blocks.push_back(std::move(b));
                }
            }
        }
    }
    if (blocks.empty()) return std::nullopt;
    return blocks;
}

// Gives a URL source as recorded and packs base64 data into a data URL: media type "image/jpeg"
// with data "AAAA" gives "data:image/jpeg;base64,AAAA". A missing media type is taken as
// "image/png".
std::optional<std::string> claude_image_source(JsonElement item) {
    if (json_string_member(item, "type") != "image") return std::nullopt;
    auto source = json_member(item, "source");
    if (!source) return std::nullopt;
    auto stype = json_string_member(*source, "type");
    if (stype == "url") return opt_string(*source, "url");
    if (stype == "base64") {
        auto data = json_string_member(*source, "data");
        if (!data) return std::nullopt;
        auto media = json_string_member(*source, "media_type");
        std::string out = "data:";
        out += media ? *media : std::string_view("image/png");
        out += ";base64,";
        out += *data;
        return out;
    }
    return std::nullopt;
}

std::vector<std::string> image_token_texts(std::string_view text) {
    // The pattern \[Image #(\d+)\] (ASCII digits), matched leftmost-first.
    static constexpr std::string_view kOpen = "[Image #";
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
        size_t i = pos + kOpen.size();
        size_t digits = i;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // At least one digit and the closing bracket are needed; "[Image #]" and a text that ends
        // after the digits give no token.
        if (digits > i && digits < text.size() && text[digits] == ']') {
            out.emplace_back(text.substr(pos, digits + 1 - pos));
            pos = digits + 1;
        } else {
            // Moving on by one character lets a token inside a broken one be found: "[Image
            // #[Image #3]" gives "[Image #3]".
            ++pos;
        }
    }
    return out;
}

// Gives image blocks the "[Image #n]" token that stands for them in the text. The first pass notes
// which text items hold tokens and pairs each image item with its block; the second hands out
// tokens by position, and the number in a token is not compared. It needs the blocks in content
// order, as the conversion made them.
void assign_image_placeholders(JsonElement content, std::vector<Block>& blocks) {
    if (!content.is_array()) return;
    struct TextEntry {
        size_t item;
        std::vector<std::string> tokens;
    };
    struct ImageEntry {
        size_t item;
        size_t block;
    };
    std::vector<TextEntry> texts;
    std::vector<ImageEntry> images;
    size_t cursor = 0, index = 0;
    for (JsonElement item : simdjson::dom::array(content)) {
        const size_t pos = index++;
        auto type = json_string_member(item, "type");
        if (type == "text") {
            auto t = json_string_member(item, "text");
            auto tokens = image_token_texts(t ? *t : std::string_view{});
            if (!tokens.empty()) texts.push_back({pos, std::move(tokens)});
        } else if (type == "image" && has_image_source(item)) {
            // The cursor moves past each block taken, so the first image item with a source gets
            // the first image block, the second the next, and so on.
            for (size_t b = cursor; b < blocks.size(); ++b) {
                if (blocks[b].kind != "image") continue;
                images.push_back({pos, b});
                cursor = b + 1;
                break;
            }
        }
    }
    std::vector<bool> used(blocks.size(), false);
    std::optional<size_t> prevItem;
    for (const TextEntry& te : texts) {
        for (const std::string& token : te.tokens) {
            const ImageEntry* chosen = nullptr;
            // The nearest unused image before this text is preferred, but not one from before the
            // previous text with tokens. For image, "[Image #1]", image, "[Image #2]", the items 0
            // to 3, the text at 1 takes image 0 and the text at 3 takes image 2.
            for (size_t k = images.size(); k-- > 0;) {
                const ImageEntry& ie = images[k];
                if (ie.item < te.item && (!prevItem || ie.item > *prevItem) && !used[ie.block]) {
                    chosen = &ie;
                    break;
                }
            }
            // Otherwise the first unused image after the text is taken, which covers a text that
            // comes ahead of its images.
            if (!chosen) {
                for (const ImageEntry& ie : images) {
                    if (ie.item > te.item && !used[ie.block]) {
                        chosen = &ie;
                        break;
                    }
                }
            }
            if (!chosen) continue;
            Block& b = blocks[chosen->block];
            // An existing placeholder is kept, yet the block still counts as used, so a later
            // token goes to another image.
            if (!b.inlinePlaceholder()) b.rare().inlinePlaceholder = token;
            used[chosen->block] = true;
        }
        prevItem = te.item;
    }
}

namespace {

// The tag pair must span the whole block apart from outer space; text after the closing tag makes
// it an ordinary block.
bool is_command_caveat(const Block& b) {
    if (b.kind != "text" || !b.text) return false;
    std::string_view t = trim_white_space(*b.text);
    return t.size() > 22 && t.starts_with("<local-command-caveat>") && t.ends_with("</local-command-caveat>");
}

}  // namespace

// Decides whether a finished message is something the user entered. The refusals come first, then
// at least one block must hold real input. It relies on metaKind having been set, and a sidechain
// message passes only when the caller says the file belongs to a subagent.
bool is_real_prompt(const Msg& msg, bool subagentFile) {
    if (msg.role != "user") return false;
    if (msg.sidechain && !subagentFile) return false;
    if (msg.metaKind) return false;
    if (msg.blocks.empty()) return false;
    bool allCaveats = true;
    for (const Block& b : msg.blocks) {
        if (!is_command_caveat(b)) {
            allCaveats = false;
            break;
        }
    }
    if (allCaveats) return false;
    // These notices are recognised only when they are the entire message; beside an image or file
    // block the same text does not refuse it.
    if (msg.blocks.size() == 1 && msg.blocks[0].kind == "text") {
        std::string_view t = trim_white_space(msg.blocks[0].text ? std::string_view(*msg.blocks[0].text) : "");
        if (t == "[Request interrupted by user for tool use]" || t == "[Request interrupted by user]") return false;
        if (t.size() >= 18 && t.starts_with("<system-reminder>") && t.ends_with("</system-reminder>") &&
            t.find("The user named this session") != std::string_view::npos)
            return false;
    }
    for (const Block& b : msg.blocks) {
        // An image counts by itself only when its data is embedded; one given by a web URL needs
        // text or a file beside it. Tool results never count, so a message made of them alone is
        // no prompt.
        if (b.kind == "image" && b.imageSrc() && b.imageSrc()->starts_with("data:")) return true;
        if (b.kind == "text" && b.text && !is_blank(*b.text)) return true;
        if (b.kind == "file" && b.filePath() && !b.filePath()->empty()) return true;
    }
    return false;
}

// Returns the text unconverted and untrimmed, so it may be blank. In a list, the first "text" item
// that really has a string is used and later ones are ignored.
std::optional<std::string> first_message_text(JsonElement record) {
    auto content = json_path(record, {"message", "content"});
    if (!content) return std::nullopt;
    if (content->is_string()) return std::string(std::string_view(*content));
    if (!content->is_array()) return std::nullopt;
    for (JsonElement item : simdjson::dom::array(*content)) {
        if (json_string_member(item, "type") != "text") continue;
        if (auto t = json_string_member(item, "text")) return std::string(*t);
    }
    return std::nullopt;
}

}  // namespace tallow
