/*
 * Turns the raw texts and content arrays of Codex rollout records into display text, titles and
 * message blocks. Record readers such as user_text_of_record pull out strings; the prompt
 * functions then peel off the IDE context or follow-up wrapper, and prompt_title builds on them.
 * Image handling runs on numbered tokens: image_tokens finds them, image_token_number reads their
 * number, and merging and attaching use that number to tie a block to its place in the prompt.
 * Returned views borrow from the caller's text or parsed JSON.
 */
#include "agents/codex/items/prompt_text.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "agents/codex/items/values.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

constexpr std::string_view kIdeHeader = "# Files mentioned by the user:";
constexpr std::string_view kIdeMarker = "## My request for Codex:";

// The wrapper must match byte for byte, and unwrap_deferred_follow_up cuts by these lengths; the
// size assertions stop the build when an edit changes a length.
constexpr std::string_view kFollowUpPrefix =
    "[Deferred follow-up from the user]\n"
    "Continue and fully complete the original task already in progress first.\n"
    "Do not interrupt it, change its direction, or begin the follow-up below yet.\n"
    "Only after the original task is complete, process this follow-up in the order received:\n"
    "<follow-up>\n";
constexpr std::string_view kFollowUpSuffix = "\n</follow-up>";
static_assert(kFollowUpPrefix.size() == 285);
static_assert(kFollowUpSuffix.size() == 13);

// The path of an IDE mention line: "## label: path" once trimmed.
std::optional<std::string_view> mention_path(std::string_view raw_line) {
    // The first ": " after "## " ends the label, so "## shot.png: /tmp/shot.png" gives
    // "/tmp/shot.png". Trimming comes first, so a label with nothing after it has no separator
    // left and gives no path.
    std::string_view line = trim_white_space(raw_line);
    if (line.substr(0, 3) != "## ") return std::nullopt;
    std::size_t sep = line.find(": ", 3);
    if (sep == std::string_view::npos) return std::nullopt;
    return line.substr(sep + 2);
}

bool ends_with_image_extension(std::string_view path) {
    static constexpr std::string_view exts[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tiff", ".ico"};
    std::string lower = ascii_lower(path);
    for (auto e : exts) {
        if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// stat needs a null-terminated string, which a view does not promise, hence the copy. Directories
// count as existing too.
bool path_exists(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

// Compares whole components, split at either kind of slash: "a/quillbarrow-images/b.png" holds
// "quillbarrow-images", "a/old-quillbarrow-images/b.png" does not.
bool has_component(std::string_view path, std::string_view name) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t sep = path.find_first_of("/\\", start);
        std::string_view comp = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (comp == name) return true;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return false;
}

}  // namespace

Msg new_message(std::string role, std::optional<std::string> timestamp, Block block) {
    Msg m;
    m.role = std::move(role);
    m.timestamp = std::move(timestamp);
    m.blocks.push_back(std::move(block));
    return m;
}

// Blank parts are left out together with their line feed: "a", " ", "b" give "a\nb". The result
// owns its bytes and outlives the next parse.
std::optional<std::string> content_text(std::optional<cj::Json> content) {
    if (!content || !cj::is_array(*content)) return std::nullopt;
    std::optional<std::string> out;
    simdjson::dom::array arr = content->get_array().value_unsafe();
    for (auto part : arr) {
        auto type = cj::str(part, "type");
        if (!type || (*type != "text" && *type != "Text" && *type != "input_text" && *type != "output_text")) continue;
        auto text = cj::str(part, "text");
        if (!text || is_blank(*text)) continue;
        if (out) {
            out->push_back('\n');
            out->append(*text);
        } else {
            out = std::string(*text);
        }
    }
    return out;
}

std::optional<std::string> turn_id_of(cj::Json record, cj::Json payload) { return cj::owned(turn_id_view_of(record, payload)); }

std::optional<std::string_view> turn_id_view_of(cj::Json record, cj::Json payload) {
    // Every record asks this, and most have no turn id: one pass over each
    // object finds all the places one may sit (the last of a repeated key
    // counts, as in a lookup), instead of a pass per place.
    std::optional<cj::Json> turn, attribution, passthrough, item, recordTurn, recordAttribution;
    if (cj::is_object(payload)) {
        for (auto field : simdjson::dom::object(payload)) {
            if (field.key == "turn_id") turn = field.value;
            else if (field.key == "turn_attribution") attribution = field.value;
            else if (field.key == "internal_chat_message_metadata_passthrough") passthrough = field.value;
            else if (field.key == "item") item = field.value;
        }
    }
    if (cj::is_object(record)) {
        for (auto field : simdjson::dom::object(record)) {
            if (field.key == "turn_id") recordTurn = field.value;
            else if (field.key == "turn_attribution") recordAttribution = field.value;
        }
    }
    // An empty or non-string id counts as missing and the search moves on: payload turn_id "" with
    // turn_attribution {"turn_id":"t1"} gives "t1".
    auto text = [](std::optional<cj::Json> v) -> std::optional<std::string_view> {
        auto s = cj::as_str(v);
        if (s && !s->empty()) return s;
        return std::nullopt;
    };
    // The turn_id of an object (an array has no such member).
    auto inner = [&](std::optional<cj::Json> v) -> std::optional<std::string_view> {
        if (!v || !cj::is_object(*v)) return std::nullopt;
        return text(cj::member(*v, "turn_id"));
    };
    // The order of these returns is the ranking; the order of keys in the document has no say.
    // Moving a line changes the answer for records whose places hold different ids.
    if (auto s = text(turn)) return s;
    if (auto s = inner(attribution)) return s;
    if (auto s = inner(recordAttribution)) return s;
    if (auto s = inner(passthrough)) return s;
    if (auto s = inner(item)) return s;
    return text(recordTurn);
}

std::optional<std::string_view> phase_of(cj::Json object) { return cj::str(object, "phase"); }

std::optional<std::string> normalize_phase(std::optional<std::string_view> phase) {
    if (!phase) return std::nullopt;
    if (*phase == "commentary") return std::string("commentary");
    if (*phase == "final" || *phase == "final_answer") return std::string("final");
    return std::nullopt;
}

// Three record shapes carry a prompt. The event's message string is returned as it is, even when
// blank, while the two shapes with a content array go through content_text, which drops blank
// parts. Wrappers and injected context are still in the text.
std::optional<std::string> user_text_of_record(cj::Json record) {
    auto type = cj::str(record, "type");
    auto payload = cj::member(record, "payload");
    if (!type || !payload) return std::nullopt;
    auto ptype = cj::str(*payload, "type");
    if (!ptype) return std::nullopt;
    if (*type == "event_msg") {
        if (*ptype == "user_message") return cj::owned(cj::str(*payload, "message"));
        if (*ptype == "item_completed" && cj::str_at(*payload, "/item/type") == std::optional<std::string_view>("UserMessage"))
            return content_text(cj::pointer(*payload, "/item/content"));
        return std::nullopt;
    }
    if (*type == "response_item" && *ptype == "message" &&
        cj::str(*payload, "role") == std::optional<std::string_view>("user"))
        return content_text(cj::member(*payload, "content"));
    return std::nullopt;
}

// Swaps the mentions for one numbered token per image line, judged by extension without looking at
// the disk: two image lines and the request "fix this" give "[Image #1] [Image #2] fix this". Text
// before the header is dropped too.
std::string clean_user_prompt(std::string_view prompt) {
    std::size_t header = prompt.find(kIdeHeader);
    if (header == std::string_view::npos) return std::string(prompt);
    std::size_t marker = prompt.find(kIdeMarker, header);
    if (marker == std::string_view::npos) return std::string(prompt);
    // The min keeps block_start at or before the marker, so the unsigned length below cannot wrap.
    std::size_t block_start = std::min(header + kIdeHeader.size(), marker);
    std::string_view mentions = prompt.substr(block_start, marker - block_start);
    std::string_view request = trim_white_space(prompt.substr(marker + kIdeMarker.size()));
    std::size_t images = 0;
    for (auto line : text_lines(mentions)) {
        auto path = mention_path(line);
        if (path && ends_with_image_extension(*path)) ++images;
    }
    if (request.empty() || images == 0 || request.find("[Image #") != std::string_view::npos)
        return std::string(request);
    std::string out;
    for (std::size_t i = 1; i <= images; ++i) {
        out += "[Image #" + std::to_string(i) + "]";
        out.push_back(' ');
    }
    out.append(request);
    return out;
}

// Blocks follow the order of the mention lines. When no line yields a path, the whole prompt comes
// back, header included, so no text is lost.
std::pair<std::vector<Block>, std::string> split_ide_context(std::string_view prompt) {
    std::size_t header = prompt.find(kIdeHeader);
    std::size_t marker = prompt.find(kIdeMarker);
    if (header == std::string_view::npos || marker == std::string_view::npos || marker < header)
        return {{}, std::string(prompt)};
    std::size_t block_start = std::min(header + kIdeHeader.size(), marker);
    std::string_view mentions = prompt.substr(block_start, marker - block_start);
    std::vector<Block> blocks;
    for (auto line : text_lines(mentions)) {
        auto raw = mention_path(line);
        if (!raw) continue;
        std::string_view path = trim_white_space(*raw);
        if (path.empty()) continue;
        // A picture that is missing on disk becomes a file block that keeps its path;
        // attach_image_to_path_block can later match that path and turn the block into an image.
        if (path_exists(path) && is_image_path(std::filesystem::path(path))) {
            blocks.push_back(image_block(std::string(path)));
        } else {
            Block b;
            b.kind = "file";
            b.rare().filePath = std::string(path);
            blocks.push_back(std::move(b));
        }
    }
    if (blocks.empty()) return {{}, std::string(prompt)};
    return {std::move(blocks), std::string(trim_white_space(prompt.substr(marker + kIdeMarker.size())))};
}

// Needs room for both ends, 285 + 13 = 298 bytes. The prefix ends and the suffix begins with a
// line feed, so a 297-byte text sharing one line feed would pass the two other tests, and the
// inner length 297 - 285 - 13 would wrap around. At exactly 298 bytes the inner text is empty.
std::string_view unwrap_deferred_follow_up(std::string_view text) {
    if (text.size() >= kFollowUpPrefix.size() + kFollowUpSuffix.size() && text.starts_with(kFollowUpPrefix) &&
        text.ends_with(kFollowUpSuffix))
        return text.substr(kFollowUpPrefix.size(), text.size() - kFollowUpPrefix.size() - kFollowUpSuffix.size());
    return text;
}

// Looks only at the start, after white space, and minds case; a prompt that quotes one of these
// marks further on is still a prompt.
bool is_injected_context(std::string_view text) {
    static constexpr std::string_view prefixes[] = {"# AGENTS.md instructions", "<skills_instructions>",
                                                    "<environment_context>", "<system-reminder>", "<turn_aborted>"};
    std::string_view rest = text.substr(skip_white_space(text, 0));
    for (auto p : prefixes)
        if (rest.starts_with(p)) return true;
    return false;
}

// Gives at most 100 characters on one line, counted as characters and not bytes, with each run of
// white space made one space. A text opening with "Caveat:" gets an empty title.
std::string title_from_prompt(std::string_view prompt) {
    std::string_view t = trim_white_space(prompt);
    if (t.starts_with("Caveat:")) return {};
    // The text without its tags; without a '<' that is the text itself, read
    // where it lies (most prompts: the listing titles one of every session).
    std::string_view kept = t;
    std::string untagged;
    if (t.find('<') != std::string_view::npos) {
        untagged.reserve(t.size());
        // Depth lets tags nest. A "<" that is never closed hides all text after it, so "if a < b"
        // leaves "if a ", while a ">" with no open tag stays as ordinary text.
        std::size_t depth = 0;
        for (char c : t) {
            if (c == '<') {
                ++depth;
            } else if (c == '>') {
                if (depth > 0) --depth;
                else untagged.push_back(c);
            } else if (depth == 0) {
                untagged.push_back(c);
            }
        }
        kept = untagged;
    }
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < kept.size() && chars < 100) {
        std::size_t start = i;
        char32_t c = next_char(kept, i);
        if (is_unicode_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            ++chars;
            pending_space = false;
            // The space counts as a character; without this check the next one would be the 101st.
            if (chars >= 100) break;
        }
        out.append(kept.substr(start, i - start));
        ++chars;
    }
    return out;
}

std::string prompt_title(std::string_view prompt) {
    if (is_injected_context(prompt)) return {};
    // Without both marks of an IDE context the request is the whole prompt:
    // titled where it lies, not copied first.
    const std::size_t header = prompt.find(kIdeHeader);
    const std::size_t marker = header == std::string_view::npos ? header : prompt.find(kIdeMarker);
    if (marker == std::string_view::npos || marker < header) return title_from_prompt(prompt);
    return title_from_prompt(split_ide_context(prompt).second);
}

// The text opens with "<system-reminder>", which is_injected_context recognises, so prompt_title
// gives it an empty title.
Msg rename_reminder_message(std::optional<std::string> timestamp, std::string_view name) {
    std::string text = "<system-reminder>\nThe user named this session \"";
    text.append(name);
    text += "\". This may indicate the session's focus or intent.\n</system-reminder>";
    return new_message("user", std::move(timestamp), new_block("text", std::move(text)));
}

// Keeps the order of sections: "a<thinking>b</thinking>c" gives text "a", thinking "b", text "c".
// Blank parts make no block, and the first closing tag ends a section, so sections do not nest.
std::vector<Block> split_thinking(std::string_view text) {
    constexpr std::string_view open = "<thinking>";
    constexpr std::string_view close = "</thinking>";
    std::vector<Block> blocks;
    auto push = [&](std::string_view kind, std::string_view part) {
        std::string_view t = trim_white_space(part);
        if (!t.empty()) blocks.push_back(new_block(std::string(kind), std::string(t)));
    };
    std::string_view rest = text;
    while (true) {
        std::size_t o = rest.find(open);
        if (o == std::string_view::npos) break;
        push("text", rest.substr(0, o));
        std::string_view after = rest.substr(o + open.size());
        std::size_t c = after.find(close);
        // Without a closing tag everything left is thinking; rest is emptied so that the push
        // after the loop does not add the same text again.
        if (c == std::string_view::npos) {
            push("thinking", after);
            rest = {};
            break;
        }
        push("thinking", after.substr(0, c));
        rest = after.substr(c + close.size());
    }
    push("text", rest);
    return blocks;
}

std::optional<std::string> input_image_source(cj::Json part) {
    if (cj::str(part, "type") != std::optional<std::string_view>("input_image")) return std::nullopt;
    auto url = cj::member(part, "image_url");
    if (!url) return std::nullopt;
    if (auto s = cj::as_str(*url)) {
        if (!is_blank(*s)) return std::string(*s);
        return std::nullopt;
    }
    if (auto s = cj::str(*url, "url"); s && !is_blank(*s)) return std::string(*s);
    return std::nullopt;
}

// The tokens are views into text, which must outlive them. At least one digit and then "]" are
// needed: "[Image #12]" is found, "[Image #]" and "[Image #1a]" are not. Zero passes here but
// image_token_number turns it down.
std::vector<std::string_view> image_tokens(std::string_view text, bool two_forms) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while ((i = text.find('[', i)) != std::string_view::npos) {
        std::size_t j = i + 1;
        bool form = false;
        if (text.substr(j, 7) == "Image #") {
            j += 7;
            form = true;
        } else if (two_forms && text.substr(j, 7) == "#image ") {
            j += 7;
            form = true;
        }
        if (form) {
            std::size_t d = j;
            while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
            if (d > j && d < text.size() && text[d] == ']') {
                out.push_back(text.substr(i, d + 1 - i));
                i = d + 1;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::optional<uint64_t> image_token_number(std::string_view token) {
    if (token.size() < 9 || token.back() != ']') return std::nullopt;
    if (!token.starts_with("[Image #") && !token.starts_with("[#image ")) return std::nullopt;
    // Both prefixes have 8 bytes and the bracket 1, hence 9: "[Image #12]" has 11 bytes and leaves
    // 2, "12".
    std::string_view num = token.substr(8, token.size() - 9);
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    if (num.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so a number beyond 64 bits gives no value instead of a
        // wrapped one.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Numbers count from 1; merge_image_blocks relies on that when it subtracts its starting
    // position 1.
    if (v == 0) return std::nullopt;
    return v;
}

// Returns image blocks only; text parts just carry labels. A text with "<image" sets the label
// from its first token, or clears it when that gives no number, and the images after it share the
// label until another such text or "</image>".
std::vector<Block> user_message_blocks(std::optional<cj::Json> content) {
    std::vector<Block> blocks;
    if (!content || !cj::is_array(*content)) return blocks;
    std::optional<std::string> label;
    simdjson::dom::array arr = content->get_array().value_unsafe();
    for (auto part : arr) {
        auto type = cj::str(part, "type");
        if (!type) continue;
        if (*type == "input_image") {
            if (auto src = input_image_source(part)) {
                Block b = image_block(std::move(*src));
                b.rare().inlinePlaceholder = label;
                blocks.push_back(std::move(b));
            }
        } else if (*type == "input_text") {
            std::string_view text = cj::str(part, "text").value_or("");
            if (text.find("<image") != std::string_view::npos) {
                label.reset();
                auto tokens = image_tokens(text, true);
                if (!tokens.empty()) {
                    if (auto n = image_token_number(tokens.front())) {
                        label = (tokens.front().starts_with("[#image ") ? "[#image " : "[Image #") +
                                std::to_string(*n) + "]";
                    }
                }
            }
            // Tested last, so a text holding both the opening and the closing tag leaves no label
            // for the images after it.
            if (text.find("</image>") != std::string_view::npos) label.reset();
        }
    }
    return blocks;
}

// Placeholder numbers in first act as positions from 1, and the other blocks fill the gaps, those
// of second before those of first. With first = A "[Image #2]", B unlabelled, and second = C, the
// result is C, A, B. Without placeholders second is simply appended.
std::vector<Block> merge_image_blocks(std::vector<Block> first, std::vector<Block> second) {
    if (first.empty()) return second;
    bool any_placeholder = std::any_of(first.begin(), first.end(), [](const Block& b) { return b.inlinePlaceholder().has_value(); });
    if (!any_placeholder) {
        for (auto& b : second) first.push_back(std::move(b));
        return first;
    }
    // Positions run up to S = max(all blocks, highest placeholder number); since
    // S is at least the number of blocks, every free position that precedes a
    // placed block or the end takes fillers in order, so only the placed blocks'
    // numbers matter and nothing is allocated per position.
    std::vector<std::pair<uint64_t, std::size_t>> placed;  // number, index in first
    std::vector<std::size_t> unplaced;
    std::vector<uint64_t> taken;
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::optional<uint64_t> n;
        if (first[i].inlinePlaceholder()) n = image_token_number(*first[i].inlinePlaceholder());
        // The first block to claim a number keeps it and a repeat becomes a filler. Numbers in
        // placed are therefore distinct, and after sorting n - pos cannot fall below zero.
        if (n && std::find(taken.begin(), taken.end(), *n) == taken.end()) {
            taken.push_back(*n);
            placed.emplace_back(*n, i);
        } else {
            unplaced.push_back(i);
        }
    }
    std::sort(placed.begin(), placed.end());
    std::vector<Block> fillers;
    for (auto& b : second) fillers.push_back(std::move(b));
    for (auto i : unplaced) fillers.push_back(std::move(first[i]));
    std::vector<Block> out;
    out.reserve(first.size() + second.size());
    std::size_t next_filler = 0;
    uint64_t pos = 1;
    for (auto& [n, idx] : placed) {
        uint64_t gap = n - pos;
        // When the fillers run out the gap closes up: a lone block numbered 5 comes out first.
        while (gap > 0 && next_filler < fillers.size()) {
            out.push_back(std::move(fillers[next_filler++]));
            --gap;
        }
        out.push_back(std::move(first[idx]));
        pos = n + 1;
    }
    while (next_filler < fillers.size()) out.push_back(std::move(fillers[next_filler++]));
    return out;
}

// Hands out the prompt's tokens in reading order, not by number. Blocks that fail the test use up
// no token, and images beyond the last token stay unlabelled.
void label_image_blocks(std::string_view prompt, std::vector<Block>& blocks) {
    auto tokens = image_tokens(prompt, false);
    std::size_t next = 0;
    for (auto& b : blocks) {
        if (next >= tokens.size()) break;
        if (b.kind == "image" && !b.inlinePlaceholder() && b.imageSrc() && has_component(*b.imageSrc(), "quillbarrow-images"))
            b.rare().inlinePlaceholder = std::string(tokens[next++]);
    }
}

// Searches from the newest message back and changes only the first block that names path; without
// a match nothing changes. The block then holds source instead, so a later call with the same path
// goes on to the next match, unless source is the same text.
void attach_image_to_path_block(std::vector<Msg>& messages, std::string_view path, std::string source) {
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        std::vector<std::string_view> tokens;
        for (const auto& b : m->blocks) {
            if (b.kind == "text" && b.text) {
                auto t = image_tokens(*b.text, true);
                tokens.insert(tokens.end(), t.begin(), t.end());
            }
        }
        // Counts the file and image blocks of this message alone, so the second of them takes
        // "[Image #2]" if the message text has it.
        uint64_t number = 0;
        for (auto& b : m->blocks) {
            if (b.kind != "file" && b.kind != "image") continue;
            ++number;
            if (b.filePath() != std::optional<std::string>(std::string(path)) &&
                b.imageSrc() != std::optional<std::string>(std::string(path)))
                continue;
            b.kind = "image";
            b.rare().filePath.reset();
            b.rare().imageSrc = std::move(source);
            if (!b.inlinePlaceholder()) {
                for (auto tok : tokens) {
                    if (image_token_number(tok) == number) {
                        b.rare().inlinePlaceholder = std::string(tok);
                        break;
                    }
                }
            }
            return;
        }
    }
}

}  // namespace tallow
