/*
 * Turns single JSON items about sub-agents and reasoning into transcript blocks. The two sub-agent
 * readers both fill an "agent_event" block and take its child thread from the same id lookup; the
 * reasoning reader fills a "thinking" block. Blank strings count as absent throughout, and the
 * texts are copied out of the JSON, so a block does not depend on the parser that produced the
 * item.
 */
#include "agents/codex/items/agent_blocks.hpp"

#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/items/session_meta.hpp"
#include "agents/codex/items/values.hpp"

namespace tallow {

// The keys are tried in order, and an id that fails validation is passed over, so a later key can
// still supply one.
std::vector<std::string> thread_ids_of(cj::Json item) {
    for (auto key : {"agent_thread_id", "child_thread_id", "author_thread_id"}) {
        auto s = cj::str(item, key);
        if (s && is_valid_thread_id(*s)) return {std::string(*s)};
    }
    return {};
}

std::optional<Block> subagent_event_block(cj::Json item) {
    auto kind = cj::str(item, "kind");
    if (!kind || (*kind != "started" && *kind != "completed")) return std::nullopt;
    Block b;
    b.kind = "agent_event";
    b.rare().agentActivity = std::string(*kind);
    auto path = cj::str(item, "agent_path");
    if (path && !is_blank(*path)) b.rare().agentAuthor = std::string(*path);
    b.rare().childThreadIds = thread_ids_of(item);
    return b;
}

namespace {

// The payload of an inter-agent message with the header
// "Message Type: …", "Task name: /…", "Sender: {author}", "Payload:".
std::string strip_inter_agent_header(const std::string& text, const std::string& author) {
    // Any mismatch returns the text unchanged, so an ordinary message that merely resembles the
    // header loses nothing.
    std::string_view rest = text;
    std::string_view pieces[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t nl = rest.find('\n');
        // The "Payload:" line may be the last one; every earlier line needs its line feed.
        if (nl == std::string_view::npos && i < 3) return text;
        std::string_view piece = rest.substr(0, nl);
        // Lines ending in CR LF must match the same header strings as those ending in LF.
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        pieces[i] = piece;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string_view type = pieces[0];
    if (type != "Message Type: NEW_TASK" && type != "Message Type: MESSAGE" && type != "Message Type: FINAL_ANSWER")
        return text;
    if (!pieces[1].starts_with("Task name: ")) return text;
    std::string_view task = pieces[1].substr(11);
    if (task.empty() || task.front() != '/') return text;
    if (pieces[2] != "Sender: " + author) return text;
    if (pieces[3] != "Payload:") return text;
    if (type == "Message Type: NEW_TASK") {
        // A new task has to lie below its sender: with author "/root", "/root/a" passes, but
        // "/root" and "/rooted" do not. The size test comes first because it keeps the index in
        // range.
        if (!(task.size() > author.size() && task.starts_with(author) && task[author.size()] == '/')) return text;
    }
    return std::string(rest);
}

}  // namespace

std::optional<Block> subagent_message_block(cj::Json item) {
    std::optional<std::string> author;
    if (auto a = cj::str(item, "author"); a && !is_blank(*a)) author = std::string(*a);
    auto content = cj::member(item, "content");
    // Structured content wins; a plain string content and then the "text" member are fallbacks.
    std::optional<std::string> text = content_text(content);
    if (!text) {
        if (auto s = cj::as_str(content); s && !is_blank(*s)) text = std::string(*s);
        else if (auto t = cj::str(item, "text"); t && !is_blank(*t)) text = std::string(*t);
    }
    if (author && text) text = strip_inter_agent_header(*text, *author);
    // Removing the header can leave an empty payload. The block is then kept with its author
    // alone.
    if (text && is_blank(*text)) text.reset();
    if (!text && !author) return std::nullopt;
    Block b;
    b.kind = "agent_event";
    b.text = std::move(text);
    b.rare().agentAuthor = std::move(author);
    b.rare().childThreadIds = thread_ids_of(item);
    return b;
}

Block reasoning_summary_block(cj::Json item) {
    std::optional<std::string> text;
    if (auto summary = cj::member(item, "summary")) {
        if (auto s = cj::as_str(*summary)) {
            if (!is_blank(*s)) text = std::string(*s);
        } else if (cj::is_array(*summary)) {
            simdjson::dom::array arr = summary->get_array().value_unsafe();
            for (auto part : arr) {
                std::optional<std::string_view> pt;
                if (auto s = cj::as_str(part)) {
                    pt = s;
                } else if (cj::is_object(part)) {
                    // A part without a type is accepted; one with a type other than these two is
                    // skipped.
                    if (auto type = cj::str(part, "type"); type && *type != "text" && *type != "summary_text") continue;
                    pt = cj::str(part, "text");
                }
                if (!pt || is_blank(*pt)) continue;
                // The separator goes in only once a text exists, so skipped parts leave no blank
                // paragraphs.
                if (text) *text += "\n\n";
                else text.emplace();
                text->append(*pt);
            }
        }
    }
    Block b;
    b.kind = "thinking";
    if (!text) b.thinkingUnavailable = true;
    b.text = std::move(text);
    return b;
}

}  // namespace tallow
