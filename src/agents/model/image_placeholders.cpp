/*
 * Turns the mentions, clipboard tags and image tokens in a user prompt's text into Blocks and
 * labels that refer to each other. The three passes share nothing but the message, and their order
 * matters: the first settles which attachments the message has and in what order, and the other
 * two number attachments by that order. Block ids come last, because the first pass rebuilds the
 * list. Lists of messages go through the same path, in ranges that touch separate messages.
 */
#include "agents/model/image_placeholders.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_set>

#include "agents/model/prompt_mentions.hpp"
#include "util/dirs.hpp"
#include "util/parallel_ranges.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

const Regex& image_token_re() {
    // Just one of the two groups takes part in a match: the first for "[Image #3]", the second for
    // "[#image 3]", in either letter case.
    static const Regex re(R"((?i)\[(?:image #(\d+)|#image (\d+))\])");
    return re;
}

bool is_text_block(const Block& b) { return b.kind == "text" && b.text.has_value(); }
bool is_attachment(const Block& b) { return b.kind == "file" || b.kind == "image"; }

std::optional<std::string> reference_key(const Block& b) {
    if (b.kind == "file" && b.filePath()) return "file:" + *b.filePath();
    if (b.kind == "image" && b.imageSrc()) return "image:" + *b.imageSrc();
    return std::nullopt;
}

struct ImageToken {
    uint64_t number = 0;
    std::string label;
};

// Starts from the keys of the attachments already present, so a mention of a file the message
// carries adds no second Block. In the rebuilt list the mentions stand directly before the rest of
// the text they came from.
void split_mentions_of(Msg& msg, bool detect_bare_paths) {
    std::unordered_set<std::string> known;
    for (const Block& b : msg.blocks)
        if (auto key = reference_key(b)) known.insert(std::move(*key));
    std::vector<Block> rebuilt;
    rebuilt.reserve(msg.blocks.size());
    for (Block& b : msg.blocks) {
        if (!is_text_block(b)) {
            rebuilt.push_back(std::move(b));
            continue;
        }
        PromptSplit split = split_prompt_mentions(*b.text, detect_bare_paths);
        for (Block& mention : split.blocks) {
            auto key = reference_key(mention);
            // A mention without a key cannot be compared and is kept, while a repeated key drops
            // the mention.
            if (key && !known.insert(std::move(*key)).second) continue;
            rebuilt.push_back(std::move(mention));
        }
        // A text Block that held nothing but mentions disappears here.
        if (!trim_white_space(split.rest).empty()) rebuilt.push_back(new_block("text", std::move(split.rest)));
    }
    msg.blocks = std::move(rebuilt);
}

void label_clipboard_tags(Msg& msg) {
    std::vector<std::string> labels;
    size_t position = 0;
    for (const Block& b : msg.blocks) {
        if (!is_attachment(b)) continue;
        ++position;
        // The number counts file Blocks too: after one file, a first clipboard image gets "[Image
        // #2]".
        if (b.kind == "image" && !b.inlinePlaceholder() && b.imageSrc() && is_clipboard_image_path(*b.imageSrc()) &&
            is_image_path(expand_tilde_path(*b.imageSrc())))
            labels.push_back("[Image #" + std::to_string(position) + "]");
    }
    size_t next = 0;
    for (Block& b : msg.blocks) {
        if (!is_text_block(b)) continue;
        std::string& text = *b.text;
        for (size_t at = text.find(kClipboardTag); at != std::string::npos; at = text.find(kClipboardTag, at)) {
            // Tags and labels pair up in order across the text Blocks. Tags left over once the
            // labels run out are deleted.
            const std::string label = next < labels.size() ? labels[next++] : std::string();
            text.replace(at, kClipboardTag.size(), label);
            at += label.size();
        }
    }
}

void tie_image_tokens(Msg& msg) {
    std::vector<ImageToken> tokens;
    for (const Block& b : msg.blocks) {
        if (!is_text_block(b)) continue;
        for (const RegexMatch& m : image_token_re().find_all(*b.text)) {
            const RegexSpan digits = m.group(1) ? *m.group(1) : *m.group(2);
            std::string_view d = digits.of(*b.text);
            uint64_t n = 0;
            auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
            if (ec != std::errc() || end != d.data() + d.size()) continue;  // too large for 64 bits
            tokens.push_back({n, std::string(m.whole().of(*b.text))});
        }
    }
    if (tokens.empty()) return;
    // One image that already has a placeholder ends this pass for the whole message. Past this
    // point, the loop below can therefore collect placeholders from file Blocks only.
    for (const Block& b : msg.blocks)
        if (b.kind == "image" && b.inlinePlaceholder()) return;
    std::unordered_set<std::string> used;
    for (const Block& b : msg.blocks)
        if (is_attachment(b) && b.inlinePlaceholder()) used.insert(*b.inlinePlaceholder());
    size_t position = 0;
    for (Block& b : msg.blocks) {
        if (!is_attachment(b)) continue;
        ++position;
        if (b.kind != "image" || b.inlinePlaceholder()) continue;
        for (const ImageToken& t : tokens) {
            if (t.number != position) continue;
            // The label keeps the user's spelling, such as "[image #2]". The first token with the
            // right number decides, even when its label is already taken.
            if (used.insert(t.label).second) b.rare().inlinePlaceholder = t.label;
            break;
        }
    }
}

}  // namespace

void enrich_user_message(Msg& msg, bool split_mentions, bool detect_bare_paths) {
    // Each step below reads or changes only a message's texts: one without
    // any (a tool's result, most user messages of a long session) stays as
    // it is.
    if (msg.role == "user" && std::any_of(msg.blocks.begin(), msg.blocks.end(), is_text_block)) {
        if (split_mentions) split_mentions_of(msg, detect_bare_paths);
        label_clipboard_tags(msg);
        tie_image_tokens(msg);
    }
    // The first ids are the table's words: a long session has hundreds of
    // thousands of blocks.
    for (size_t i = 0; i < msg.blocks.size(); ++i) msg.blocks[i].blockId = Word::block_id(i + 1);
}

void enrich_user_messages(std::vector<Msg>& messages, bool split_mentions, bool detect_bare_paths) {
    // Each message on its own: a long list's ranges side by side.
    for_ranges(messages.size(), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) enrich_user_message(messages[i], split_mentions, detect_bare_paths);
    });
}

}  // namespace tallow
