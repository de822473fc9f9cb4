#include "agents/codex/hit_texts.hpp"

#include <algorithm>
#include <functional>

#include <sys/stat.h>

#include "agents/codex/items/json_access.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/post_passes.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/trash_preview.hpp"
#include "util/bounded_cache.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tallow {

namespace {

constexpr std::string_view kInputImage = "input_image";

bool has_text_block(const Msg& m) {
    return std::any_of(m.blocks.begin(), m.blocks.end(), [](const Block& b) { return b.kind == "text"; });
}

// A user message as the read's passes leave it: they change a user message
// from its own blocks alone (answers become question-reply blocks, prompts are
// split into mentions), so it is settled once the converter has appended it.
// Only its text blocks change: a message without one (a tool result, most of
// the user-role messages) needs no copy.
std::vector<Msg> finished(const Msg& m) {
    std::vector<Msg> one{m};
    link_question_replies(one);
    enrich_each_message(one);
    return one;
}

// For the user-text test: any text of the message.
bool holds_finished(const Msg& m, std::string_view needle) {
    if (m.role != "user") return false;
    if (!has_text_block(m))
        return std::any_of(m.blocks.begin(), m.blocks.end(), [&](const Block& b) {
            return b.text && unicode_lower(*b.text).find(needle) != std::string::npos;
        });
    return user_messages_hold(finished(m), needle);
}

// For a hit: the message's searchable text.
bool holds_text(const Msg& m, std::string_view q) {
    if (m.role != "user" || !has_text_block(m)) return false;
    auto text = searchable_text(finished(m).front());
    return text && unicode_lower(*text).find(q) != std::string::npos;
}

// A thread's one rollout file, opened; none for a thread of several files
// (and, unless `compressed_too`, for a compressed file).
struct OneFile {
    std::filesystem::path path;
    std::unique_ptr<RolloutReader> reader;
};
std::optional<OneFile> open_one_file(const CodexHomeSnapshot& snapshot, const std::string& path, bool compressed_too) {
    if (has_codex_locator_prefix(path)) return std::nullopt;
    auto files = snapshot.thread_rollout_files(path);
    if (!files || files->size() != 1) return std::nullopt;
    if (!compressed_too && files->front().string().ends_with(".zst")) return std::nullopt;
    auto reader = open_rollout_reader(files->front());
    if (!reader) return std::nullopt;
    return OneFile{files->front(), std::move(*reader)};
}

// What lines after the first `count` messages can still change of them as
// the full read finishes them.
enum class LaterLines {
    Nothing,
    // A tool output that gives an image: the latest file or image block of
    // the call's path turns into that image, which changes how its message's
    // prompt is split and labelled. Only where such a block is among them.
    ToolImages,
    Anything,
};
LaterLines later_lines_can_change(const RolloutConversion& c, std::size_t count, const SessionIndex& index) {
    const auto first = c.messages.begin(), last = first + std::ptrdiff_t(count);
    const LaterLines images = std::any_of(first, last, [](const Msg& m) {
        return m.role == "user" && std::any_of(m.blocks.begin(), m.blocks.end(), [](const Block& b) {
                   return b.kind == "file" || b.kind == "image";
               });
    }) ? LaterLines::ToolImages : LaterLines::Nothing;
    // A rename inside the rollout rules out the title index's reminder for
    // good; otherwise the thread and its start (taken from the first lines
    // that give them) must be known to tell where that reminder goes.
    if (c.inline_title_reminder) return images;
    if (!c.thread_id || !c.session_start_ms) return LaterLines::Anything;
    const std::optional<int64_t> due = title_reminder_time(c, index);
    if (!due) return images;
    // It goes before the first message stamped after it.
    return std::any_of(first, last, [&](const Msg& m) {
        if (!m.timestamp) return false;
        auto t = parse_timestamp_ms(*m.timestamp);
        return t && *t > *due;
    }) ? LaterLines::Anything : images;
}

// Whether JSON text holds a six-character escape of an ASCII letter or "_"
// (of 0x40 to 0x7F); an escaped backslash escapes nothing after it.
bool escapes_letter(std::string_view s) {
    for (std::size_t i = s.find('\\'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\\', i + 2))
        if (s[i + 1] == 'u' && i + 5 < s.size() && s[i + 2] == '0' && s[i + 3] == '0' && s[i + 4] >= '4' &&
            s[i + 4] <= '7')
            return true;
    return false;
}

// Whether a rollout line can be a tool output that gives an image, as the
// conversion reads one: its output holds a part of the type "input_image",
// whose bytes are there as they stand or with letters escaped. Only such a
// line is parsed; one that does not parse counts.
bool may_give_tool_image(std::string_view line, simdjson::dom::parser& parser) {
    static const std::boyer_moore_horspool_searcher part(kInputImage.begin(), kInputImage.end());
    if (std::search(line.begin(), line.end(), part) == line.end() && !escapes_letter(line)) return false;
    simdjson::dom::element record;
    if (parser.parse(line.data(), line.size()).get(record)) return true;
    auto payload = cj::member(record, "payload");
    if (!payload || cj::str(record, "type") != std::optional<std::string_view>("response_item")) return false;
    auto type = cj::str(*payload, "type");
    if (type != std::optional<std::string_view>("function_call_output") &&
        type != std::optional<std::string_view>("custom_tool_call_output"))
        return false;
    auto output = cj::member(*payload, "output");
    if (!output || !cj::is_array(*output)) return false;
    simdjson::dom::array parts = output->get_array().value_unsafe();
    for (auto item : parts)
        if (input_image_source(item)) return true;
    return false;
}

}  // namespace

bool user_messages_hold(const std::vector<Msg>& messages, std::string_view needle) {
    // The search's own test looks at a message's question-and-answer pairs
    // and text blocks joined by line feeds: a query holding a line feed can
    // match only there, so that joined text is tested too.
    auto hit = [&](std::string_view text) { return unicode_lower(text).find(needle) != std::string::npos; };
    for (const Msg& m : messages) {
        if (m.role != "user") continue;
        std::string joined;
        for (const Block& b : m.blocks) {
            if (b.text && hit(*b.text)) return true;
            if (b.questionReply() && (hit(b.questionReply()->question) || hit(b.questionReply()->answer))) return true;
            if (b.questionReply()) {
                if (!joined.empty()) joined += '\n';
                joined += b.questionReply()->question + '\n' + b.questionReply()->answer;
            } else if (b.kind == "text" && b.text) {
                if (!joined.empty()) joined += '\n';
                joined += *b.text;
            }
        }
        if (hit(joined)) return true;
    }
    return false;
}

std::optional<bool> rollout_user_texts_hold(const CodexHomeSnapshot& snapshot, const std::string& path,
                                            std::string_view needle, const SessionIndex& index) {
    auto file = open_one_file(snapshot, path, true);
    if (!file) return std::nullopt;
    RolloutStream stream(file->path.string());
    const std::vector<Msg>& messages = stream.conversion().messages;
    std::string line;
    for (;;) {
        auto got = file->reader->read_line(line);
        // A file that fails to decode fails the read: nothing is found.
        if (!got) return false;
        if (!*got) break;
        if (rollout_line_user_part(line) == UserTextPart::None) continue;
        const std::size_t before = messages.size();
        stream.take_line(line);
        for (std::size_t i = before; i < messages.size(); ++i)
            if (holds_finished(messages[i], needle)) return true;
    }
    // What the read adds at the end: a held-back message gives images only,
    // and the title index's reminder its own text.
    const RolloutConversion& c = stream.conversion();
    if (!title_reminder_time(c, index)) return false;
    return user_messages_hold({rename_reminder_message(std::nullopt, index.at(*c.thread_id).thread_name)}, needle);
}

std::optional<std::vector<SearchTextEntry>> read_rollout_texts_until(const CodexHomeSnapshot& snapshot,
                                                                     const std::string& path, std::string_view q,
                                                                     const SessionIndex& index) {
    if (q.empty() || !validate_history_path("codex", path)) return std::nullopt;
    if (auto preview = read_trash_preview(path); !preview || *preview) return std::nullopt;
    // Taken before the file is opened: what was kept of the lines after the
    // hit holds for the bytes read only while the file keeps this state.
    struct stat before_open{};
    const bool stated = !has_codex_locator_prefix(path) && ::stat(path.c_str(), &before_open) == 0;
    auto file = open_one_file(snapshot, path, true);
    if (!file) return std::nullopt;
    const bool own_file = stated && file->path.native() == path;
    RolloutStream stream(file->path.string());
    const std::vector<Msg>& messages = stream.conversion().messages;
    std::string line;
    std::size_t count = 0;
    uint64_t read_bytes = 0;  // of the decoded lines
    while (count == 0) {
        auto got = file->reader->read_line(line);
        if (!got || !*got) return std::nullopt;
        read_bytes += line.size();
        const std::size_t before = messages.size();
        stream.take_line(line);
        for (std::size_t i = before; i < messages.size(); ++i)
            if (holds_text(messages[i], q)) {
                count = i + 1;
                break;
            }
    }
    RolloutConversion& c = stream.conversion();
    const LaterLines later = later_lines_can_change(c, count, index);
    if (later == LaterLines::Anything) return std::nullopt;
    // A compressed file whose later bytes fail to decode fails the full read:
    // they are decoded, though not converted. Where a tool's image could
    // still change a message up to the hit, the later lines are looked at
    // for one, off their bytes.
    // What an earlier search learned of these lines, for this state of the
    // file, answers for them: images from a line start at or before the hit's
    // end on, decoding for the whole file.
    const bool compressed = is_compressed_rollout(file->path);
    std::optional<KeptLaterLines> kept = own_file ? kept_rollout_later_lines(path, before_open) : std::nullopt;
    const bool images_known = kept && kept->no_images_from && *kept->no_images_from <= read_bytes;
    const bool looks_for_images = later == LaterLines::ToolImages && !images_known;
    const bool decodes = compressed && !(kept && kept->decodes);
    simdjson::dom::parser parser;
    if (looks_for_images || decodes) {
        for (;;) {
            auto got = file->reader->read_line(line);
            if (!got) return std::nullopt;
            if (!*got) break;
            if (looks_for_images && may_give_tool_image(line, parser)) return std::nullopt;
        }
        // Read to the end without a failure, or an image: kept for the
        // next search while the file has the state it had before the open.
        struct stat after{};
        if (own_file && ::stat(path.c_str(), &after) == 0 && file_state_of(after) == file_state_of(before_open)) {
            KeptLaterLines learned = kept.value_or(KeptLaterLines{});
            if (looks_for_images && (!learned.no_images_from || read_bytes < *learned.no_images_from))
                learned.no_images_from = read_bytes;
            learned.decodes = learned.decodes || compressed;
            keep_rollout_later_lines(path, before_open, learned);
        }
    }
    std::vector<Msg> first(std::make_move_iterator(c.messages.begin()),
                           std::make_move_iterator(c.messages.begin() + std::ptrdiff_t(count)));
    // The passes of the full read that place or word these messages; the
    // later ones (message ids, child threads) change neither.
    merge_reasoning_messages(first);
    link_question_replies(first);
    enrich_each_message(first);
    return search_text_entries(first);
}

namespace {

// The texts of a database thread up to the first whose searchable text holds
// `q` (prepared); every text when `q` is empty.
std::optional<ProjectionTexts> projection_texts(const CodexHomeSnapshot& snapshot,
                                                const PaginatedHistoryReader& history, const std::string& path,
                                                std::string_view q, const FirstStateRows* by_id,
                                                const WholeThreads* whole) {
    if (!validate_history_path("codex", path)) return std::nullopt;
    if (auto preview = read_trash_preview(path); !preview || *preview) return std::nullopt;
    auto id = parse_codex_locator(path);
    if (!id) return std::nullopt;
    ProjectionTexts out;
    auto read = history.read_until(*id, &snapshot.state_threads(), [&](const Msg& m, std::size_t index) {
        if (index == 0) out = {};  // the read starts (over)
        if (m.role != "user" || !has_text_block(m)) return false;
        std::optional<std::string> text = searchable_text(finished(m).front());
        if (!text) return false;
        out.held = !q.empty() && unicode_lower(*text).find(q) != std::string::npos;
        out.entries.push_back({index, m.uuid, std::move(*text)});
        return out.held;
    }, by_id, whole);
    if (!read) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<SearchTextEntry>> read_projection_texts(const CodexHomeSnapshot& snapshot,
                                                                  const PaginatedHistoryReader& history,
                                                                  const std::string& path,
                                                                  const FirstStateRows* by_id) {
    auto texts = projection_texts(snapshot, history, path, {}, by_id, nullptr);
    if (!texts) return std::nullopt;
    return std::move(texts->entries);
}

std::optional<ProjectionTexts> read_projection_texts_until(const CodexHomeSnapshot& snapshot,
                                                           const PaginatedHistoryReader& history,
                                                           const std::string& path, std::string_view q,
                                                           const FirstStateRows* by_id, const WholeThreads* whole) {
    if (q.empty()) return std::nullopt;
    return projection_texts(snapshot, history, path, q, by_id, whole);
}

}  // namespace tallow
