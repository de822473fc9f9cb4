#include "agents/claude/claude_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <simdjson.h>
#include <tbb/parallel_for.h>

#include "agents/claude/claude_cwd_store.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_session.hpp"
#include "agents/claude/quoted_refs.hpp"
#include "agents/model/image_placeholders.hpp"
#include "agents/model/raw_query_scan.hpp"
#include "agents/model/search_text.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "util/bounded_cache.hpp"
#include "util/dirs.hpp"
#include "util/json_line_kind.hpp"
#include "util/json_writer.hpp"
#include "util/jsonl_reader.hpp"
#include "util/kept_file_blobs.hpp"
#include "util/kept_file_facts.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeadBytes = 4096;
constexpr uint64_t kTitleTailBytes = 262144;

// ---------------------------------------------------------------- file facts

struct SizeAndTime {
    uint64_t size = 0;
    uint64_t modified = 0;
    bool operator==(const SizeAndTime&) const = default;
};

// Read together: a file whose size cannot be read has no readable time either.
SizeAndTime size_and_time(const std::string& path) {
    SizeAndTime st;
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) return st;
    st.size = static_cast<uint64_t>(s.st_size);
    st.modified = s.st_mtim.tv_sec < 0 ? 0
                                       : static_cast<uint64_t>(s.st_mtim.tv_sec) * 1000 +
                                             static_cast<uint64_t>(s.st_mtim.tv_nsec) / 1000000;
    return st;
}

// The last component of a path text (trailing separators ignored); none for a
// root, an empty text or "..".
std::optional<std::string_view> last_name(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

std::string_view strip_jsonl_endings(std::string_view name) {
    while (name.ends_with(".jsonl")) name.remove_suffix(6);
    return name;
}

// A sub-agent transcript (…/S/subagents/agent-x.jsonl) is listed under its
// parent session's id S.
std::string session_id_of(const std::string& path, std::string_view fileName) {
    if (auto parent = lexical_parent(path)) {
        auto folder = last_name(*parent);
        if (folder && *folder == "subagents" && is_valid_utf8(*folder)) {
            if (auto grand = lexical_parent(*parent)) {
                if (auto session = last_name(*grand)) return utf8_lossy(*session);
            }
        }
    }
    return std::string(strip_jsonl_endings(fileName));
}

// ------------------------------------------------------------- summary build

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_ascii_blank(std::string_view s) {
    while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::array<std::string_view, 7> kNotPromptPrefixes = {
    "<local-command-stdout>",
    "<bash-stdout>",
    "<bash-stderr>",
    "<task-notification>",
    "This session is being continued from a previous conversation",
    "Base directory for this skill:",
    "Another Claude session sent a message:",
};

bool is_real_prompt_record(JsonElement record) {
    if (json_true_member(record, "isCompactSummary") || json_true_member(record, "isMeta")) return false;
    if (json_string_member(record, "sourceToolUseID")) return false;
    if (auto origin = json_member(record, "origin"); origin && json_string_member(*origin, "kind") == "task-notification")
        return false;
    if (json_string_member(record, "promptSource") == "system") return false;
    const std::string text = first_message_text(record).value_or("");
    // Leading white space only: the tail is kept as it is.
    const std::string_view trimmed = trim_white_space(text);
    const std::string_view rest =
        trimmed.empty() ? std::string_view() : std::string_view(text).substr(static_cast<size_t>(trimmed.data() - text.data()));
    for (auto prefix : kNotPromptPrefixes)
        if (rest.starts_with(prefix)) return false;
    return rest.find("<teammate-message") == std::string_view::npos;
}

std::optional<std::string> prompt_title_of(JsonElement record) {
    if (!is_real_prompt_record(record)) return std::nullopt;
    auto text = first_message_text(record);
    if (!text) return std::nullopt;
    std::optional<std::string> cwd;
    if (auto c = json_string_member(record, "cwd")) cwd = std::string(*c);
    std::string title = title_from_prompt(split_quoted_file_refs(*text, cwd).rest);
    if (title.empty()) return std::nullopt;
    return title;
}

std::optional<std::string> string_timestamp(JsonElement record) {
    if (auto t = json_string_member(record, "timestamp")) return std::string(*t);
    return std::nullopt;
}

// What a scan of a whole file says: whether the session may hold the query
// once read. A piece missing from the file can still be in the read prompt
// where the reader joined the text around a Markdown link or a path it took
// out, or put an image label in: such sessions go to the full test.
bool may_hold(const RawScan& scan) {
    return scan.all_pieces_seen() || scan.incomplete() || scan.saw_link() || scan.saw_clipboard() ||
           scan.missing_piece_can_span_path();
}

// Whether the message one line of a session gives, read as the session reader
// reads it, has a searchable text holding `q`. An edit (a link or path taken
// out of a prompt) joins text within one message only, so a line that holds
// an edit mark while the file lacks a piece needs only its own record read:
// most such marks stand in replies and tool output, which are never searched.
// Image labels count the attachments that later records join to a prompt, so
// a line with a clipboard mark is left to the full test instead.
bool edited_line_may_hold(std::string_view line, std::string_view q) {
    // The reader stops at a line that is not UTF-8; the full test decides.
    if (!is_valid_utf8(line)) return true;
    if (trim_white_space(line).empty()) return false;
    thread_local simdjson::dom::parser own;
    LongLineParser parser(own, line.size());
    make_line_room(parser.get(), line.size());
    simdjson::dom::element record;
    if (parse_record_line(parser.get(), line).get(record) || !record.is_object()) return false;
    // A reply or tool results alone: no prompt text to build.
    if (claude_textless_message(record)) return false;
    if (json_string_member(record, "type") == "attachment")
        if (auto att = json_member(record, "attachment"); att && json_string_member(*att, "type") == "file")
            return false;  // a file block for the prompt before it: no text
    auto msg = claude_record_to_msg(record, true);
    if (!msg || msg->role != "user") return false;
    std::vector<Msg> one;
    one.push_back(std::move(*msg));
    enrich_user_messages(one, true, true);
    return lowered_contains(searchable_text(one.front()).value_or(std::string()), q);
}

// Whether a line's record can give a user message, the only kind whose text
// is searched: a reply, a progress note or a snapshot holding the query (most
// lines that hold a common word) does not make the session worth reading.
// A line whose kind its bytes do not settle counts.
bool may_give_user_text(std::string_view line) {
    const JsonLineKind kind = json_line_kind(line);
    return !kind.known || (kind.type && (*kind.type == "user" || *kind.type == "system" || *kind.type == "attachment"));
}

// Whether the message a line gives may hold the query: its searchable text
// does, or image labels that later records decide may go in.
bool prompt_line_may_hold(std::string_view line, const RawQuery& query) {
    if (edited_line_may_hold(line, query.text())) return true;
    RawScan marks(query);
    marks.add_bytes(line);
    return marks.saw_clipboard();
}

// What a row holds before the file is read. A bare row of a search's listing
// is told apart by its title, which no built row has empty.
SessionSummary bare_row(const std::string& path, const SizeAndTime& facts, bool unread = false) {
    SessionSummary row;
    auto name = last_name(path);
    row.fileName = name ? utf8_lossy(*name) : std::string();
    row.id = session_id_of(path, row.fileName);
    row.path = utf8_lossy(path);
    row.modified = facts.modified;
    row.size = facts.size;
    if (!unread) row.title = std::string(kUntitledSession);
    return row;
}

// What a search's whole reading of a session file learns beside its row, kept
// with the row so that a later search can read a hit's file only up to its
// hit. A listing's reading does not look for them: its rows are kept without.
struct ReadFacts {
    // See ClaudeOrderFacts.
    bool timesInOrder = false, compactionFree = false;
    // Where the first line that is not UTF-8 begins (UINT64_MAX: none);
    // none when the reading did not look.
    std::optional<uint64_t> firstNonUtf8;
    // The order of the messages, where the reading took the texts of the
    // whole file (see ClaudeMessageOrder).
    std::optional<ClaudeMessageOrder> order;
};

struct KeptRow {
    SessionSummary row;
    std::optional<ReadFacts> facts;
};

std::optional<KeptRow> kept_row(const std::string& path, const SizeAndTime& facts, const FileState& state);
void keep_row(const std::string& path, const FileState& state, const SessionSummary& row,
              const std::optional<ReadFacts>& read);

// The searchable texts of the session files a search read whole, kept in the
// data folder by each file's state: a later search (or a new process) answers
// an unchanged file whose row is kept too from them, without reading it. A
// session's texts are its prompts (tool results and replies give none), a
// small share of its file. Texts over 8 MiB are not kept: an empty value
// marks the file instead, so that a later search reads it up to its hit as
// before rather than whole again.
constexpr uint64_t kMostKeptTexts = uint64_t{8} << 20;
KeptFileBlobs& kept_texts() {
    static KeptFileBlobs s("claude-texts-v1.bin", uint64_t{64} << 20, kMostKeptTexts);
    return s;
}

// Feeds the lines of the file up to `end` (the reading of the row's offset
// now) to `read`, which starts wanting the session's texts there.
void catch_up(ClaudeSearchTextRead& read, const std::string& path, const JsonlLineReader& reader) {
    auto again = JsonlLineReader::open(path, JsonlLineReader::Utf8::PassBytes);
    if (!again || again->device() != reader.device() || again->inode() != reader.inode()) {
        read.fail();
        return;
    }
    while (again->offset() < reader.offset()) {
        auto line = again->next();
        if (!line) break;
        if (!read.take(*line, again->offset())) return;
    }
    // The file changed under the two readings.
    if (again->offset() != reader.offset()) read.fail();
}

// With `texts`, a session that the byte test keeps and whose id does not hold
// the query has its prompts' texts read on the way (see complete_claude_session_row):
// the lines up to the one that makes the test keep it are read again, the rest
// are taken as the row's reading passes them.
//
// Within a search, the row of a file whose state is that of a kept row is the
// kept row: the file is then read only until the byte test, the texts and the
// project's folder have what they need (a hit's texts end at the hit; the
// kept facts tell that the times after it pass). A file read whole there gets
// its row kept. `read` (outside a search) is given what the reading learned.
SessionSummary build_summary(const std::string& path, const SizeAndTime& facts, const ClaudeSearchBatch* batch,
                             std::optional<SearchTexts>* texts = nullptr) {
    SessionSummary row = bare_row(path, facts);

    // Taken before the reading, so that a write during it leaves a state that
    // no longer matches.
    const std::optional<FileState> state = batch ? file_state(path) : std::nullopt;
    // Only a project's first file is looked at for its folder, unless that
    // one records none.
    const bool first_file = batch && batch->first_project_file(path);
    const std::string key = batch ? path_cache_key(path) : std::string();
    // A file whose row and texts are both kept for its state: the byte test
    // is the texts' own, and nothing of the file is read (nor opened).
    const bool keeps_texts = state && texts != nullptr && batch->reads_texts && batch->keeps_texts();
    if (keeps_texts && kept_texts().holds(key, *state))
        if (std::optional<KeptRow> kept = kept_row(path, facts, *state);
            kept && kept->facts && (!first_file || kept->facts->firstNonUtf8))
            if (auto packed = kept_texts().find(key, *state)) {
                const std::optional<bool> holds = packed_texts_hold(*packed, batch->query().text());
                auto entries = holds && *holds ? unpack_search_texts(*packed) : std::nullopt;
                if (holds && (!*holds || entries)) {
                    if (first_file) batch->note_first_non_utf8(path, *state, *kept->facts->firstNonUtf8);
                    batch->note(path, facts.size, facts.modified, *holds);
                    if (entries) *texts = SearchTexts{std::move(*entries), true};
                    return std::move(kept->row);
                }
            }
    auto reader = JsonlLineReader::open(path, JsonlLineReader::Utf8::PassBytes);
    if (!reader) return row;
    const bool same_file = state && state->device == reader->device() && state->inode == reader->inode() &&
                           state->size == reader->size_at_open();
    std::optional<KeptRow> kept;
    if (same_file) kept = kept_row(path, facts, *state);
    // A hit's reading may end early only where the kept facts answer for
    // the rest of the file.
    // A row kept by a listing is read whole once more to learn them.
    if (kept && (!kept->facts || (first_file && !kept->facts->firstNonUtf8))) kept.reset();
    // Otherwise the texts are read whole on the way, to be kept, unless the
    // file has a record already (its texts too large to keep, or its row not
    // kept: then it is read as before).
    const bool whole_texts = keeps_texts && same_file && !kept_texts().holds(key, *state);
    const bool checks_utf8 = same_file && !kept && first_file;
    ClaudeOrderFacts order;
    const bool follows_order = same_file && !kept;
    bool from_kept = false;
    uint64_t line_begin = 0, first_non_utf8 = UINT64_MAX;
    bool wants_texts = texts != nullptr && batch != nullptr && !whole_texts &&
                       !lowered_contains(row.id, batch->query().text());
    std::optional<ClaudeSearchTextRead> text_read;
    bool reading_texts = false;
    if (whole_texts)
        if (auto opened = open_claude_search_text_read(path, {}, reader->device(), reader->inode())) {
            text_read.emplace(std::move(*opened));
            reading_texts = true;
        }
    thread_local simdjson::dom::parser parser;
    std::optional<std::string> customTitle, promptTitle;
    std::optional<RawScan> scan;
    if (batch) scan.emplace(batch->query());
    // Whether a line with an edit mark, read on its own, may hold the query.
    bool edited = false;
    // Whether a line's message, read on its own, may hold the query. A common
    // word stands in many tool results and notes of a session that no prompt
    // of holds it; lines that hold it and may give a prompt are read on their
    // own up to a share of the file, past which such a line counts unread.
    bool held = false;
    uint64_t budget = facts.size / 16 + (uint64_t{64} << 10);
    const RawScan::LineTest counts = [&](std::string_view line) {
        if (!may_give_user_text(line)) return false;
        if (line.size() > budget) return true;
        budget -= line.size();
        held = prompt_line_may_hold(line, batch->query());
        return held;
    };
    for (std::optional<std::string_view> raw; (raw = reader->next()); line_begin = reader->offset()) {
        if (checks_utf8 && first_non_utf8 == UINT64_MAX && !is_valid_utf8(*raw)) first_non_utf8 = line_begin;
        if (follows_order) order.take(*raw);
        // Lines hold no raw line feed that a query's bytes could need.
        if (scan && !held && !scan->all_pieces_seen()) {
            scan->add_lines(*raw, counts);
            if (!edited && scan->saw_edit_mark()) {
                if (scan->saw_clipboard() || edited_line_may_hold(*raw, batch->query().text()))
                    edited = true;
                else
                    scan->forget_edit_marks();
            }
        }
        if (reading_texts) {
            reading_texts = text_read->take(*raw, reader->offset());
        } else if (wants_texts && (held || scan->all_pieces_seen())) {
            wants_texts = false;
            if (auto opened = open_claude_search_text_read(path, batch->query().text(), reader->device(),
                                                           reader->inode())) {
                text_read.emplace(std::move(*opened));
                if (kept && kept->facts->order) text_read->know_order(*kept->facts->order);
                else if (kept && kept->facts->compactionFree) text_read->never_sorted();
                catch_up(*text_read, path, *reader);
                reading_texts = true;
            }
        }
        if (kept && (held || scan->all_pieces_seen()) && !wants_texts) {
            // The kept row answers for the rest of the file: the reading goes
            // on only while the texts want lines.
            from_kept = true;
            if (!reading_texts || (kept->facts->timesInOrder && text_read->checking())) {
                if (reading_texts) text_read->checked(true);
                break;
            }
            continue;
        }
        std::string_view line = trim_ascii_blank(*raw);
        if (line.empty()) continue;
        std::string_view head = line.substr(0, kHeadBytes);
        if (auto cwd = quick_line_field(head, "cwd")) row.cwd = std::move(cwd);
        auto type = quick_line_field(head, "type");
        if (!type) continue;
        simdjson::dom::element record;
        if (*type == "user" || *type == "assistant") {
            ++row.messageCount;
            const bool wantsTitle = *type == "user" && !promptTitle;
            if (!wantsTitle && row.created) continue;
            if (parse_record_line(parser, line).get(record)) continue;
            if (!row.created) row.created = string_timestamp(record);
            if (wantsTitle) promptTitle = prompt_title_of(record);
        } else if (*type == "attachment") {
            if (parse_record_line(parser, line).get(record)) continue;
            if (queued_command_blocks(record)) ++row.messageCount;
        } else if (*type == "custom-title" || *type == "agent-name") {
            if (parse_record_line(parser, line).get(record)) continue;
            auto value = json_string_member(record, *type == "custom-title" ? "customTitle" : "agentName");
            if (!value) continue;
            std::string_view trimmed = trim_white_space(*value);
            if (!trimmed.empty()) customTitle = std::string(trimmed);
        }
    }
    // The kept row stands for what the rest of the file would give; its lines
    // were not looked at for UTF-8 here.
    if (from_kept) row = std::move(kept->row);
    if (kept && first_file) first_non_utf8 = *kept->facts->firstNonUtf8;
    if (first_file && same_file && !reader->error()) batch->note_first_non_utf8(path, *state, first_non_utf8);
    std::optional<ClaudeMessageOrder> order_learned;
    if (text_read) {
        if (reader->error()) text_read->fail();
        *texts = text_read->finish();
        order_learned = text_read->learned_order();
        if (whole_texts && *texts && (*texts)->complete && !reader->error()) {
            std::string packed = pack_search_texts((*texts)->entries);
            if (packed.size() > kMostKeptTexts) packed.clear();
            kept_texts().put(key, *state, std::move(packed));
        }
    }
    if (scan) {
        if (reader->error()) scan->mark_incomplete();
        batch->note(path, facts.size, facts.modified, held || scan->all_pieces_seen() || scan->incomplete() || edited);
    }
    if (from_kept) {
        // A kept row whose facts lack the order, of a file whose texts were
        // read whole: the next search reads it only up to its hit.
        if (order_learned && !kept->facts->order && !reader->error()) {
            ReadFacts learned = *kept->facts;
            learned.order = std::move(order_learned);
            keep_row(path, *state, row, learned);
        }
        return row;
    }
    if (customTitle)
        row.title = std::move(*customTitle);
    else if (promptTitle)
        row.title = std::move(*promptTitle);
    if (!reader->error() && same_file && !kept)
        keep_row(path, *state, row,
                 ReadFacts{order.times_in_order(), order.compaction_free(),
                           checks_utf8 ? std::optional<uint64_t>(first_non_utf8) : std::nullopt,
                           std::move(order_learned)});
    return row;
}

BoundedCache<SizeAndTime, SessionSummary>& summary_cache() {
    static BoundedCache<SizeAndTime, SessionSummary> cache;
    return cache;
}

}  // namespace

std::optional<std::string> quick_line_field(std::string_view line, std::string_view key) {
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.append(1, '"').append(key).append(1, '"');
    // memmem rather than find: find stops at every quote, and JSON is full of them.
    const void* hit = ::memmem(line.data(), line.size(), quoted.data(), quoted.size());
    if (hit == nullptr) return std::nullopt;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - line.data()) + quoted.size();
    auto skip_blank = [&] {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    };
    skip_blank();
    if (p >= line.size() || line[p] != ':') return std::nullopt;
    ++p;
    skip_blank();
    if (p >= line.size() || line[p] != '"') return std::nullopt;
    const size_t open = p++;
    bool escaped = false;
    while (p < line.size() && line[p] != '"') {
        if (line[p] == '\\') {
            escaped = true;
            ++p;
        }
        ++p;
    }
    if (p >= line.size()) return std::nullopt;
    std::string_view value = line.substr(open + 1, p - open - 1);
    if (!escaped) {
        // Without escapes the JSON string is its bytes, when they are UTF-8 and
        // hold no raw control character.
        if (!is_valid_utf8(value)) return std::nullopt;
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        return std::string(value);
    }
    std::string_view literal = line.substr(open, p - open + 1);
    if (!is_valid_utf8(literal)) return std::nullopt;
    thread_local simdjson::dom::parser parser;
    std::string_view decoded;
    if (parser.parse(literal.data(), literal.size(), true).get_string().get(decoded)) return std::nullopt;
    return std::string(decoded);
}

namespace {

SessionSummary build_and_store(const std::string& path, const SizeAndTime& facts,
                               const ClaudeSearchBatch* batch = nullptr, std::optional<SearchTexts>* texts = nullptr) {
    SessionSummary row = build_summary(path, facts, batch, texts);
    summary_cache().put(path_cache_key(path), facts, row);
    return row;
}

// What a row takes from its file's lines (title, cwd, created, messageCount),
// kept in the data folder by the file's state: a new process lists a page of
// unchanged sessions without reading them, each of which is read whole.
KeptFileFacts& kept_rows() {
    static KeptFileFacts s("claude-rows-v2.json", 1);
    return s;
}

// The row is [title, cwd, created, messageCount], followed by the ReadFacts
// (timesInOrder, compactionFree, firstNonUtf8 or null, order) where a
// search's reading gave them; a listing's row of four has none. The order is
// null (not learned), false (the messages keep the file's order) or the
// messages out of time order, flattened: [index, time, gives a text, …].
// (The order made the records longer than the -v1 file's, which an older
// build would rewrite without it.)
std::optional<KeptRow> kept_row(const std::string& path, const SizeAndTime& facts, const FileState& state) {
    std::optional<std::string> kept = kept_rows().find_fact(path_cache_key(path), state, 0);
    if (!kept) return std::nullopt;
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element v;
    simdjson::dom::array a;
    if (parser.parse(*kept).get(v) || v.get_array().get(a) || (a.size() != 4 && a.size() != 8)) return std::nullopt;
    KeptRow out{bare_row(path, facts), {}};
    SessionSummary& row = out.row;
    auto text_or_null = [&](size_t i, std::optional<std::string>& out) {
        simdjson::dom::element e = a.at(i).value_unsafe();
        std::string_view s;
        if (e.is_null()) return true;
        if (e.get_string().get(s)) return false;
        out = std::string(s);
        return true;
    };
    std::string_view title;
    if (a.at(0).get_string().get(title) || !text_or_null(1, row.cwd) || !text_or_null(2, row.created) ||
        a.at(3).get_uint64().get(row.messageCount))
        return std::nullopt;
    row.title = std::string(title);
    if (a.size() == 8) {
        ReadFacts& read = out.facts.emplace();
        uint64_t at = 0;
        if (a.at(4).get_bool().get(read.timesInOrder) || a.at(5).get_bool().get(read.compactionFree))
            return std::nullopt;
        simdjson::dom::element e = a.at(6).value_unsafe();
        if (!e.is_null()) {
            if (e.get_uint64().get(at)) return std::nullopt;
            read.firstNonUtf8 = at;
        }
        simdjson::dom::element o = a.at(7).value_unsafe();
        simdjson::dom::array early;
        if (o.is_bool()) {
            bool sorted = true;
            if (o.get_bool().get(sorted) || sorted) return std::nullopt;
            read.order.emplace();
        } else if (!o.is_null()) {
            if (o.get_array().get(early) || early.size() % 3 != 0) return std::nullopt;
            ClaudeMessageOrder& order = read.order.emplace();
            order.sorted = true;
            for (size_t i = 0; i < early.size(); i += 3) {
                ClaudeMessageOrder::Early& e = order.early.emplace_back();
                std::string_view time;
                if (early.at(i).get_uint64().get(e.index) || early.at(i + 1).get_string().get(time) ||
                    early.at(i + 2).get_bool().get(e.text))
                    return std::nullopt;
                e.time = std::string(time);
            }
        }
    }
    return out;
}

void keep_row(const std::string& path, const FileState& state, const SessionSummary& row,
              const std::optional<ReadFacts>& read) {
    JsonWriter w;
    w.begin_array().string(row.title);
    for (const std::optional<std::string>* text : {&row.cwd, &row.created}) {
        if (*text) w.string(**text);
        else w.null();
    }
    w.uint(row.messageCount);
    if (read) {
        w.boolean(read->timesInOrder).boolean(read->compactionFree);
        if (read->firstNonUtf8) w.uint(*read->firstNonUtf8);
        else w.null();
        if (!read->order) {
            w.null();
        } else if (!read->order->sorted) {
            w.boolean(false);
        } else {
            w.begin_array();
            for (const ClaudeMessageOrder::Early& e : read->order->early) w.uint(e.index).string(e.time).boolean(e.text);
            w.end_array();
        }
    }
    w.end_array();
    kept_rows().put(path_cache_key(path), KeptFileFacts::Record{state, {w.take()}});
}

// The row of a listed file without a search: kept by the file's state.
SessionSummary listed_row(const std::string& path, const SizeAndTime& facts, const std::optional<FileState>& state) {
    if (!state) return build_and_store(path, facts);
    if (auto kept = kept_row(path, facts, *state)) {
        summary_cache().put(path_cache_key(path), facts, kept->row);
        return std::move(kept->row);
    }
    SessionSummary row = build_and_store(path, facts);
    keep_row(path, *state, row, std::nullopt);
    return row;
}

}  // namespace

SessionSummary summarize_claude_session(const std::string& path) {
    const SizeAndTime facts = size_and_time(path);
    if (auto hit = summary_cache().get(path_cache_key(path), facts)) return std::move(*hit);
    return build_and_store(path, facts);
}

size_t session_summary_cache_size() { return summary_cache().size(); }

Result<SessionList> list_claude_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit) {
    auto root = claude_projects_dir();
    if (!root) return std::unexpected(root.error());
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    const fs::path folder = join_relative(*root, projectKey);
    std::optional<std::vector<SessionFileEntry>> listed;
    if (batch) listed = batch->take_session_files(folder.native());
    auto files = listed ? std::expected<std::vector<SessionFileEntry>, std::error_code>(std::move(*listed))
                        : list_session_files(folder);
    if (!files) return std::unexpected("Failed to read session directory: " + os_error_text(files.error()));
    struct Entry {
        std::string path;
        SizeAndTime facts;
        std::optional<FileState> state;
    };
    std::vector<Entry> entries;
    entries.reserve(files->size());
    for (SessionFileEntry& f : *files)
        entries.push_back({std::move(f.path), {f.size, f.modified.value_or(0)}, f.state});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.facts.modified > b.facts.modified; });
    SessionList list;
    list.total = entries.size();
    if (offset >= entries.size() || limit == 0) return list;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(limit, entries.size() - offset));
    list.sessions.resize(count);
    // The size and time just listed stand for the ones each summary would read.
    // Cached rows are taken in one pass (the cache's lock serialises lookups
    // anyway); only the rows to build go to the pool.
    std::vector<size_t> toBuild;
    for (size_t i = 0; i < count; ++i) {
        const Entry& e = entries[static_cast<size_t>(offset) + i];
        if (auto hit = summary_cache().get(path_cache_key(e.path), e.facts))
            list.sessions[i] = std::move(*hit);
        else if (batch && is_valid_utf8(e.path))
            // The search builds the summary once it gets to the session (a
            // path that is not UTF-8 would not survive the row: built now).
            list.sessions[i] = bare_row(e.path, e.facts, true);
        else
            toBuild.push_back(i);
    }
    tbb::parallel_for(size_t(0), toBuild.size(), [&](size_t k) {
        const size_t i = toBuild[k];
        const Entry& e = entries[static_cast<size_t>(offset) + i];
        list.sessions[i] = batch ? build_and_store(e.path, e.facts, batch) : listed_row(e.path, e.facts, e.state);
    });
    if (!batch) kept_rows().save();
    return list;
}

std::optional<SessionSummary> complete_claude_session_row(const SessionSummary& row) {
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    if (!batch || !row.title.empty()) return std::nullopt;
    const SizeAndTime facts{row.size, row.modified};
    if (auto hit = summary_cache().get(path_cache_key(row.path), facts)) return hit;
    // The search's test of a session that its id or title does not answer
    // reads the prompts' texts of a session the byte test keeps, up to its
    // hit. Reading them here spreads those reads over every core, beside the
    // other rows; most are taken in the row's own reading of the file.
    std::optional<SearchTexts> texts;
    SessionSummary full = build_and_store(row.path, facts, batch, &texts);
    const std::string& q = batch->query().text();
    if (batch->finding(row.path, facts.size, facts.modified) == std::optional<bool>(true) &&
        !lowered_contains(full.title, q) && !lowered_contains(full.id, q)) {
        if (!texts)
            if (auto read = read_claude_search_hit_texts(row.path, q)) texts = std::move(*read);
        if (texts) batch->keep_texts(row.path, facts.size, facts.modified, std::move(*texts));
    }
    return full;
}

std::optional<SearchTexts> take_claude_search_texts(const std::string& path, std::string_view q) {
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    if (!batch) return std::nullopt;
    const SizeAndTime now = size_and_time(path);
    auto kept = batch->take_texts(path, now.size, now.modified);
    if (kept && !kept->complete && q != batch->query().text()) return std::nullopt;
    return kept;
}

uint64_t claude_change_stamp(const std::string& path) { return file_modified_ms(path).value_or(0); }

void ClaudeSearchBatch::finish() const {
    kept_rows().save();
    kept_texts().save();
    // The working folders learned for the projects the hits are in: a later
    // search answers those projects without reading their files' tails.
    save_claude_cwds();
}

void ClaudeSearchBatch::note(const std::string& path, uint64_t size, uint64_t modified, bool may_hold) const {
    std::lock_guard lock(mu_);
    findings_.insert_or_assign(path, Finding{size, modified, may_hold});
}

std::optional<bool> ClaudeSearchBatch::finding(const std::string& path, uint64_t size, uint64_t modified) const {
    std::lock_guard lock(mu_);
    auto it = findings_.find(path);
    if (it == findings_.end() || it->second.size != size || it->second.modified != modified) return std::nullopt;
    return it->second.may_hold;
}

void ClaudeSearchBatch::note_first_non_utf8(const std::string& path, const FileState& state, uint64_t at) const {
    std::lock_guard lock(mu_);
    non_utf8_.insert_or_assign(path, std::pair{state, at});
}

std::optional<uint64_t> ClaudeSearchBatch::first_non_utf8(const std::string& path, const FileState& state) const {
    std::lock_guard lock(mu_);
    auto it = non_utf8_.find(path);
    if (it == non_utf8_.end() || it->second.first != state) return std::nullopt;
    return it->second.second;
}

void ClaudeSearchBatch::keep_texts(const std::string& path, uint64_t size, uint64_t modified,
                                   SearchTexts texts) const {
    std::lock_guard lock(mu_);
    texts_.insert_or_assign(path, Texts{size, modified, std::move(texts)});
}

std::optional<SearchTexts> ClaudeSearchBatch::take_texts(const std::string& path, uint64_t size,
                                                         uint64_t modified) const {
    std::lock_guard lock(mu_);
    auto it = texts_.find(path);
    if (it == texts_.end()) return std::nullopt;
    std::optional<SearchTexts> texts;
    if (it->second.size == size && it->second.modified == modified) texts = std::move(it->second.texts);
    texts_.erase(it);
    return texts;
}

void ClaudeSearchBatch::keep_session_files(const std::string& folder, std::vector<SessionFileEntry> files) const {
    std::lock_guard lock(mu_);
    listings_.insert_or_assign(folder, std::move(files));
}

std::optional<std::vector<SessionFileEntry>> ClaudeSearchBatch::take_session_files(const std::string& folder) const {
    std::lock_guard lock(mu_);
    auto it = listings_.find(folder);
    if (it == listings_.end()) return std::nullopt;
    std::vector<SessionFileEntry> files = std::move(it->second);
    listings_.erase(it);
    return files;
}

void ClaudeSearchBatch::keep_project_files(const std::string& dirName, std::vector<std::string> files) const {
    std::lock_guard lock(mu_);
    if (!files.empty()) first_project_files_.insert(files.front());
    project_files_.insert_or_assign(dirName, std::move(files));
}

bool ClaudeSearchBatch::first_project_file(const std::string& path) const {
    std::lock_guard lock(mu_);
    return first_project_files_.contains(path);
}

std::optional<std::vector<std::string>> ClaudeSearchBatch::project_files(const std::string& dirName) const {
    std::lock_guard lock(mu_);
    auto it = project_files_.find(dirName);
    if (it == project_files_.end()) return std::nullopt;
    return it->second;
}

bool claude_contains_any(const std::string& path, const std::string& needle) {
    if (needle.empty()) return false;
    const auto* batch = dynamic_cast<const ClaudeSearchBatch*>(BatchScope::current());
    if (batch && batch->query().text() == needle) {
        const SizeAndTime now = size_and_time(path);
        if (auto found = batch->finding(path, now.size, now.modified)) return *found;
    }
    // A row the process had built already (a search after a listing in the
    // same process) brings no finding: the kept texts answer for the file
    // while it keeps its state.
    if (batch && batch->keeps_texts() && batch->reads_texts)
        if (const std::optional<FileState> state = file_state(path))
            if (auto packed = kept_texts().find(path_cache_key(path), *state))
                if (auto entries = unpack_search_texts(*packed)) {
                    const bool holds = std::any_of(entries->begin(), entries->end(), [&](const SearchTextEntry& e) {
                        return lowered_contains(e.text, needle);
                    });
                    const SizeAndTime now{state->size, static_cast<uint64_t>(std::max<int64_t>(state->modifiedNs, 0)) /
                                                           1000000};
                    if (holds && batch->query().text() == needle)
                        batch->keep_texts(path, now.size, now.modified, SearchTexts{std::move(*entries), true});
                    return holds;
                }
    const RawQuery query(needle, true);
    RawScan scan(query);
    if (!scan.add_file(path, false)) return false;
    return may_hold(scan);
}

std::optional<std::string> claude_title_of_line(std::string_view raw_line) {
    const std::string text = utf8_lossy(raw_line);
    std::string_view line = trim_white_space(text);
    if (line.empty()) return std::nullopt;
    auto type = quick_line_field(line, "type");
    if (!type) return std::nullopt;
    if (*type == "agent-name") return quick_line_field(line, "agentName");
    if (*type == "custom-title") return quick_line_field(line, "customTitle");
    return std::nullopt;
}

bool claude_title_line_in_tail(uint64_t line_start, uint64_t size) {
    // A cut tail drops the line it begins in, even when it begins right at a
    // line's start: a line counts when the line feed before it lies in the tail.
    return size <= kTitleTailBytes || line_start >= size - kTitleTailBytes + 1;
}

std::optional<ClaudeTitleScan> claude_session_title_scan(const std::string& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    const uint64_t size = static_cast<uint64_t>(file->st.st_size);
    const bool cut = size > kTitleTailBytes;
    const uint64_t start = cut ? size - kTitleTailBytes : 0;
    off_t offset = static_cast<off_t>(start);
    std::string bytes;
    char buf[65536];
    bool failed = false;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    if (failed) return std::nullopt;
    ClaudeTitleScan scan;
    scan.size = start + bytes.size();
    scan.device = file->st.st_dev;
    scan.inode = file->st.st_ino;
    size_t pos = 0;
    if (cut) {
        size_t nl = bytes.find('\n');
        pos = nl == std::string::npos ? bytes.size() : nl + 1;
    }
    // Each line on its own: replacing bad bytes never takes a line feed along.
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        const size_t end = nl == std::string::npos ? bytes.size() : nl;
        if (auto value = claude_title_of_line(std::string_view(bytes).substr(pos, end - pos))) {
            scan.title = std::move(value);
            scan.lineStart = start + pos;
        }
        pos = end + 1;
    }
    return scan;
}

std::optional<std::string> claude_session_title(const std::string& path) {
    auto scan = claude_session_title_scan(path);
    if (!scan) return std::nullopt;
    return std::move(scan->title);
}

}  // namespace tallow
