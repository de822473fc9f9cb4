/*
 * Reworks a list of converted messages in place, in three passes that share no state but the
 * messages themselves. The first drops repeated reasoning and closes the gaps, which shifts later
 * positions. The second gathers the questions asked through tool calls, then replaces tagged reply
 * texts in user messages by structured answers, using list positions to tell whether the question
 * came first. The third collects the child ids that blocks name, resolves them in one go, fills in
 * an id where an agent has just one, and removes the unresolved ones.
 */
#include "agents/codex/post_passes.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agents/codex/child_threads.hpp"
#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/session_meta.hpp"
#include "util/text.hpp"

namespace tallow {

// Both tests are preconditions of the merge: reasoning_key reads the uuid unchecked, and the merge
// reads blocks[0].
bool is_merged_reasoning(const Msg& m) {
    return m.blocks.size() == 1 && m.blocks[0].kind == "thinking" && m.uuid.has_value();
}

namespace {

// A reasoning message's uuid and turn, seen in the message kept for them.
using ReasoningKey = std::pair<std::string_view, std::optional<std::string_view>>;

struct ReasoningKeyHash {
    std::size_t operator()(const ReasoningKey& k) const {
        const std::size_t h = std::hash<std::string_view>()(k.first);
        if (!k.second) return h;
        // The multiplier keeps a uuid and a turn with the same text from cancelling out: a plain
        // XOR of two equal hashes would be 0 for each such pair.
        return h ^ (std::hash<std::string_view>()(*k.second) * 0x9e3779b97f4a7c15ULL + 1);
    }
};

// The key borrows the message's texts and owns nothing, so it is valid only while that message
// keeps its uuid and turn. A message without a turn matches only others without one.
ReasoningKey reasoning_key(const Msg& m) {
    return {*m.uuid, m.turnId ? std::optional<std::string_view>(*m.turnId) : std::nullopt};
}

}  // namespace

// The first message of each uuid and turn keeps its place, and later ones are dropped after giving
// it what it lacks. For [A unavailable, text, A with thinking] the result is [A with thinking,
// text].
void merge_reasoning_messages(std::vector<Msg>& messages) {
    auto is_candidate = is_merged_reasoning;
    // The keys point into the kept messages, which stay where they were put
    // (a message seen later is never put before them).
    std::unordered_map<ReasoningKey, std::size_t, ReasoningKeyHash> seen;
    // Compacted in place: kept messages slide forward over removed ones.
    std::size_t kept_count = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Msg& m = messages[i];
        const bool candidate = is_candidate(m);
        if (candidate) {
            auto it = seen.find(reasoning_key(m));
            if (it != seen.end()) {
                Msg& kept = messages[it->second];
                // Only a kept message marked unavailable is filled, and only from one that has
                // text. The locator moves along with the blocks so that it points to the line they
                // came from; uuid and turn stay, which the stored key relies on.
                if (kept.blocks[0].thinkingUnavailable == std::optional<bool>(true) && m.blocks[0].text) {
                    kept.blocks = std::move(m.blocks);
                    kept.sourceLocator = std::move(m.sourceLocator);
                }
                continue;
            }
        }
        // The test avoids moving a message onto itself while nothing has been removed yet.
        if (kept_count != i) messages[kept_count] = std::move(m);
        // The key is built from the message's final place, because `m` may have been moved from
        // just above.
        if (candidate) seen.emplace(reasoning_key(messages[kept_count]), kept_count);
        ++kept_count;
    }
    messages.erase(messages.begin() + std::ptrdiff_t(kept_count), messages.end());
}

namespace {

constexpr std::string_view kQuestionTool = "request_user_input_async";
constexpr std::string_view kReplyOpen = "<send_user_message_question_reply>";
constexpr std::string_view kReplyClose = "</send_user_message_question_reply>";

// `position` is the index of the asking message. `questions` is empty when the titles could not be
// read or the call id occurs more than once; answers to such a call stay unlinked.
struct CallRecord {
    std::size_t position = 0;
    std::optional<std::vector<std::string>> questions;
};

std::optional<std::vector<std::string>> question_titles(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    auto parsed = parse_json_line(scratch_parser(ParserSlot::Nested), *input);
    if (!parsed) return std::nullopt;
    auto questions = cj::member(*parsed, "questions");
    if (!questions || !cj::is_array(*questions)) return std::nullopt;
    std::vector<std::string> titles;
    simdjson::dom::array arr = questions->get_array().value_unsafe();
    for (auto q : arr) {
        auto title = cj::str(q, "title");
        // One question without a title rejects the list: skipping it would shift the titles after
        // it, and answers refer to them by index.
        if (!title) return std::nullopt;
        titles.emplace_back(*title);
    }
    return titles;
}

bool is_reply_call_id(std::string_view id) {
    return id.starts_with("call_") && is_valid_thread_id(id.substr(5));
}

// One checked answer. `call_id` and `index`, counted from zero, come out of the item id, which is
// itself JSON text such as ["request_user_input_async","call_<thread id>",0].
struct Answer {
    std::string call_id;
    uint64_t index = 0;
    std::string question;
    std::string answer;
};

// simdjson reports an integer as UINT64 only above the signed range, so ordinary indexes arrive as
// signed and need the second test.
std::optional<uint64_t> as_u64(cj::Json v) {
    if (v.type() == simdjson::dom::element_type::UINT64) return v.get_uint64().value_unsafe();
    if (auto i = cj::as_i64(v); i && *i >= 0) return uint64_t(*i);
    return std::nullopt;
}

// The answers of a reply body, or nothing when any of them fails a check.
std::optional<std::vector<Answer>> reply_answers(std::string_view body) {
    auto& parser = scratch_parser(ParserSlot::Nested);
    // Owned copies are needed because the same parser reads each item id below, and a new parse
    // invalidates the strings of the previous document.
    struct Raw { std::string item_id, question, answer; };
    std::vector<Raw> raws;
    {
        auto parsed = parse_json_line(parser, body);
        if (!parsed || !cj::is_array(*parsed)) return std::nullopt;
        simdjson::dom::array arr = parsed->get_array().value_unsafe();
        for (auto el : arr) {
            auto id = cj::str(el, "questionItemId");
            auto q = cj::str(el, "question");
            auto a = cj::str(el, "answer");
            if (!id || !q || !a) return std::nullopt;
            raws.push_back({std::string(*id), std::string(*q), std::string(*a)});
        }
    }
    if (raws.empty()) return std::nullopt;
    std::vector<Answer> answers;
    std::set<std::pair<std::string, uint64_t>> seen;
    for (auto& raw : raws) {
        auto parsed = parse_json_line(parser, raw.item_id);
        if (!parsed || !cj::is_array(*parsed)) return std::nullopt;
        simdjson::dom::array arr = parsed->get_array().value_unsafe();
        // The unchecked element reads below depend on this count.
        if (arr.size() != 3) return std::nullopt;
        auto tool = cj::as_str(arr.at(0).value_unsafe());
        auto call = cj::as_str(arr.at(1).value_unsafe());
        auto index = as_u64(arr.at(2).value_unsafe());
        if (!tool || !call || !index) return std::nullopt;
        if (*tool != kQuestionTool || !is_reply_call_id(*call)) return std::nullopt;
        if (trim_white_space(raw.question).empty()) return std::nullopt;
        // Two answers to the same question of a call reject the whole reply.
        if (!seen.emplace(std::string(*call), *index).second) return std::nullopt;
        answers.push_back({std::string(*call), *index, std::move(raw.question), std::move(raw.answer)});
    }
    return answers;
}

// Turns the reply text of a user message at position r into its answers,
// each linked to the question it answers when one of the calls before asked it.
void link_reply(Msg& m, std::size_t r, const std::unordered_map<std::string, CallRecord>& calls) {
    if (m.role != "user" || m.metaKind || m.blocks.empty()) return;
    std::size_t text_index = 0, texts = 0;
    bool only_allowed = true;
    for (std::size_t i = 0; i < m.blocks.size(); ++i) {
        const auto& kind = m.blocks[i].kind;
        if (kind == "text") {
            ++texts;
            text_index = i;
        } else if (kind != "file" && kind != "image") {
            only_allowed = false;
        }
    }
    // Exactly one text may stand among files and images. Up to the answers being parsed nothing is
    // changed, so a message that fails a check stays as it was.
    if (!only_allowed || texts != 1 || !m.blocks[text_index].text) return;
    std::string_view t = trim_white_space(*m.blocks[text_index].text);
    // The length test keeps the two tags from overlapping and the body length below from wrapping
    // around.
    if (t.size() < kReplyOpen.size() + kReplyClose.size() || !t.starts_with(kReplyOpen) || !t.ends_with(kReplyClose))
        return;
    auto answers = reply_answers(t.substr(kReplyOpen.size(), t.size() - kReplyOpen.size() - kReplyClose.size()));
    if (!answers) return;
    std::vector<Block> replies;
    for (auto& a : *answers) {
        bool linked = false;
        // A link needs a call in an earlier message, an index within its titles and an identical
        // question text. It is worked out before the texts are moved into the block; an answer
        // that fails still becomes a reply block, with `linked` false.
        if (auto it = calls.find(a.call_id); it != calls.end() && it->second.position < r && it->second.questions &&
                                              a.index < it->second.questions->size())
            linked = (*it->second.questions)[a.index] == a.question;
        Block b;
        b.kind = "question_reply";
        b.rare().questionReply = QuestionReply{std::string(kQuestionTool), std::move(a.call_id), a.index,
                                        std::move(a.question), std::move(a.answer), linked};
        replies.push_back(std::move(b));
    }
    // The answers take the place of the text, so the other blocks keep their order: [image, text,
    // file] with two answers becomes [image, reply, reply, file].
    m.blocks.erase(m.blocks.begin() + std::ptrdiff_t(text_index));
    m.blocks.insert(m.blocks.begin() + std::ptrdiff_t(text_index), std::make_move_iterator(replies.begin()),
                    std::make_move_iterator(replies.end()));
}

}  // namespace

// The map is completed before any reply is looked at, and the ranges below then only read it.
void link_question_replies(std::vector<Msg>& messages) {
    std::unordered_map<std::string, CallRecord> calls;
    auto asks = [](const Msg& m) {
        for (const auto& b : m.blocks)
            if (b.kind == "tool_use" && b.toolName == kQuestionTool && b.toolId) return true;
        return false;
    };
    for (std::size_t p : positions_where(messages, asks)) {
        for (const auto& b : messages[p].blocks) {
            if (b.kind != "tool_use" || b.toolName != kQuestionTool || !b.toolId)
                continue;
            auto questions = question_titles(b.toolInput);
            auto [it, inserted] = calls.try_emplace(std::string(*b.toolId), CallRecord{p, questions});
            // A call id seen twice does not tell which questions were meant, so neither set is
            // used.
            if (!inserted) it->second.questions.reset();
        }
    }
    // Each reply changes only its own message and reads the calls before it.
    for_ranges(messages.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) link_reply(messages[r], r, calls);
    });
}

// Works in two rounds over the same positions: the first gathers every id before the single
// lookup, the second changes the blocks.
void attach_child_threads(const std::filesystem::path& codex_home, const std::string& thread_id,
                          std::vector<Msg>& messages, const CodexHomeSnapshot* snapshot) {
    std::set<std::string> wanted;
    std::unordered_map<std::string, std::set<std::string>> by_author;
    // Few messages of a long session name a child or an agent.
    auto names = [](const Msg& m) {
        for (const auto& b : m.blocks)
            if (!b.childThreadIds().empty() || b.agentAuthor()) return true;
        return false;
    };
    const std::vector<std::size_t> naming = positions_where(messages, names);
    for (std::size_t p : naming) {
        for (const auto& b : messages[p].blocks) {
            for (const auto& id : b.childThreadIds()) wanted.insert(id);
            // Only activity blocks tell which children belong to an author; their ids are in
            // `wanted` too, so an id filled in later has been looked up.
            if (b.agentAuthor() && b.agentActivity())
                by_author[*b.agentAuthor()].insert(b.childThreadIds().begin(), b.childThreadIds().end());
        }
    }
    // When nothing names a child the resolver reads nothing.
    auto resolved = snapshot ? resolve_thread_locator(*snapshot, thread_id, wanted)
                             : resolve_thread_locator(codex_home, thread_id, wanted);
    // Only a block that names a child or an agent changes.
    for (std::size_t p : naming) {
        for (auto& b : messages[p].blocks) {
            if (b.kind == "agent_event" && !b.agentActivity() && b.childThreadIds().empty() && b.agentAuthor()) {
                auto it = by_author.find(*b.agentAuthor());
                // An author with two or more children is ambiguous, and the block stays without an
                // id.
                if (it != by_author.end() && it->second.size() == 1) b.rare().childThreadIds = {*it->second.begin()};
            }
            // Runs after the fill above, so an id just taken from the author is dropped as well
            // when it was not resolved.
            if (!b.childThreadIds().empty())
                std::erase_if(b.rare().childThreadIds, [&](const std::string& id) { return !resolved.count(id); });
        }
    }
}

}  // namespace tallow
