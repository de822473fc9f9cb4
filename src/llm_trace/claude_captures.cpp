/*
 * Rebuilds the model calls of one Claude session from captured requests and answers.
 * read_claude_captures first reads the session once into a SessionIndex, then goes through the
 * rows of index.jsonl in the capture folder and keeps a row only if its ids agree with the
 * assistant record it names and its request file can be read. A kept row becomes an LlmCall with
 * the request's sections, the context texts the request carried, and the answer with the outcome
 * of its tools. The index must be complete and stay unchanged from the first row on, because
 * ContextChains holds references and views into it.
 */
#include "llm_trace/claude_captures.hpp"

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/previews.hpp"
#include "llm_trace/request_sections.hpp"
#include "util/json_member.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

using simdjson::dom::element;

constexpr std::string_view kSkillBasePrefix = "Base directory for this skill: ";
// The same refusal in two wordings: this one is compared with the record's toolUseResult, the
// tagged one below with the content of the tool_result. Both must match to the letter.
constexpr std::string_view kDeniedResult = "Error: File is in a directory that is denied by your permission settings.";
constexpr std::string_view kDeniedContent =
    "<tool_use_error>File is in a directory that is denied by your permission settings.</tool_use_error>";
constexpr std::string_view kRequestSuffix = ".request.json";
constexpr std::string_view kResponseSuffix = ".response.json";

// A text that the session says was given to the model. It is kept whole because request_carries
// compares whole texts; the label may be empty.
struct ContextItem {
    std::string text;
    TraceKind kind;
    std::string label;
};

enum class Outcome : uint8_t { Completed, Denied, Failed, Conflicting };

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Completed: return "completed";
        case Outcome::Denied: return "denied";
        case Outcome::Failed: return "failed";
        // Has no name: read_claude_captures clears the tool's status in this case instead of
        // asking for one.
        case Outcome::Conflicting: break;
    }
    return {};
}

// Held as text because a parsed element would be lost as soon as index_session parses the next
// line.
struct AssistantRecord {
    uint64_t line = 0;
    std::string json;  // the whole record, parsed again for the rows naming it
};

// What one pass over the session collects. Assistants, parents and contexts are keyed by a
// record's uuid, requestTimes by the id of an "api-request" record, and outcomes by joined_key of
// session id and tool id, so equal tool ids in different sessions stay apart.
struct SessionIndex {
    std::unordered_map<std::string, AssistantRecord> assistants;
    std::unordered_map<std::string, std::string> parents;
    std::unordered_map<std::string, std::string> requestTimes;
    std::unordered_map<std::string, Outcome> outcomes;
    std::unordered_map<std::string, std::vector<ContextItem>> contexts;
};

bool is_true(element value, std::string_view key) {
    auto m = json_member(value, key);
    return m && m->is_bool() && bool(*m);
}

std::optional<element> nested(element value, std::string_view outer, std::string_view inner) {
    auto o = json_member(value, outer);
    if (!o) return std::nullopt;
    return json_member(*o, inner);
}

// The last component of a Skill's base directory ("/" and "\" both separate).
std::string skill_folder_name(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    // Without a separator the path is the name itself. "/skills/pdf/" and "C:\skills\pdf" both
    // give "pdf"; a path of separators alone gives an empty label.
    const std::size_t cut = path.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name == "." || name == ".." || !is_valid_utf8(name)) return {};
    return std::string(name);
}

// Notes how each tool call answered by this user record ended. A result not marked as an error
// counts as completed, and an error counts as failed unless one of two forms of a permission
// refusal is recognised.
void record_outcomes(SessionIndex& index, element record) {
    auto content = nested(record, "message", "content");
    if (!content || !content->is_array()) return;
    auto session = json_str_at(record, "sessionId");
    for (element item : simdjson::dom::array(*content)) {
        if (json_string_member(item, "type") != std::optional<std::string_view>("tool_result")) continue;
        auto tool = json_str_at(item, "tool_use_id");
        if (!session || !tool) continue;
        Outcome outcome = Outcome::Completed;
        if (is_true(item, "is_error")) {
            outcome = Outcome::Failed;
            // This member belongs to the record, not to the item, so it is weighed for each failed
            // tool_result the record holds.
            auto result = json_member(record, "toolUseResult");
            if (result && json_string_member(*result, "type") == std::optional<std::string_view>("permission_denied"))
                outcome = Outcome::Denied;
            else if (json_str_at(record, "sourceToolAssistantUUID") && result && result->is_string() &&
                     std::string_view(*result) == kDeniedResult &&
                     json_string_member(item, "content") == std::optional<std::string_view>(kDeniedContent))
                outcome = Outcome::Denied;
        }
        // A repeated equal outcome changes nothing, a different one makes the entry Conflicting
        // for good: Completed, Failed, Completed ends as Conflicting, since no single result ever
        // equals that value.
        auto [it, added] = index.outcomes.try_emplace(joined_key(*session, *tool), outcome);
        if (!added && it->second != outcome) it->second = Outcome::Conflicting;
    }
}

void record_skill_texts(SessionIndex& index, element record, std::string_view uuid) {
    // Views into the parsed record, copied into the index below before the parser moves on to the
    // next line.
    std::vector<std::string_view> texts;
    if (auto content = nested(record, "message", "content")) {
        if (content->is_string()) {
            texts.push_back(std::string_view(*content));
        } else if (content->is_array()) {
            for (element item : simdjson::dom::array(*content))
                if (auto text = json_string_member(item, "text")) texts.push_back(*text);
        }
    }
    for (std::string_view text : texts) {
        // Only the first line decides whether a text is a Skill's, and it alone gives the label;
        // the whole text is stored. A line ending in CR LF is handled by dropping the CR.
        std::string_view first = text.substr(0, text.find('\n'));
        if (first.ends_with('\r')) first.remove_suffix(1);
        if (!first.starts_with(kSkillBasePrefix)) continue;
        index.contexts[std::string(uuid)].push_back(
            ContextItem{std::string(text), TraceKind::Skill, skill_folder_name(first.substr(kSkillBasePrefix.size()))});
    }
}

void index_record(SessionIndex& index, uint64_t line, element record, std::string_view raw) {
    auto uuid = json_str_at(record, "uuid");
    // Done before the type is looked at, so a record of whatever type, or of none, still links its
    // children to its ancestors. Leaving such a record out would cut the chain there.
    if (auto parent = json_str_at(record, "parentUuid"); uuid && parent)
        index.parents[std::string(*uuid)] = std::string(*parent);
    auto type = json_string_member(record, "type");
    if (!type) return;
    if (*type == "user") {
        record_outcomes(index, record);
        if (uuid && is_true(record, "isMeta")) record_skill_texts(index, record, *uuid);
    } else if (*type == "assistant") {
        auto model = nested(record, "message", "model");
        // Synthetic messages and API error messages are not indexed, so a capture row that names
        // one finds no assistant and is dropped.
        if (model && model->is_string() && std::string_view(*model) == "<synthetic>") return;
        if (is_true(record, "isApiErrorMessage") || !uuid) return;
        // A later record with the same uuid replaces the earlier one, whereas context items of the
        // same uuid are added up.
        index.assistants[std::string(*uuid)] = AssistantRecord{line, std::string(raw)};
    } else if (*type == "attachment") {
        auto attachment = json_member(record, "attachment");
        if (!attachment) return;
        auto kind = classify_context_item(*attachment);
        auto rendered = json_str_at(record, "rendered");
        // Without the rendered text there would be nothing to look for in the request, so such an
        // attachment is left out.
        if (!kind || !uuid || !rendered) return;
        index.contexts[std::string(*uuid)].push_back(ContextItem{
            std::string(*rendered), *kind, std::string(json_string_member(*attachment, "name").value_or(""))});
    } else if (*type == "api-request") {
        auto id = json_str_at(record, "id");
        auto time = json_str_at(record, "timestamp");
        if (id && time) index.requestTimes[std::string(*id)] = std::string(*time);
    }
}

// A read failure ends the session: nothing further can be relied on.
SessionIndex index_session(SessionReader& reader) {
    SessionIndex index;
    simdjson::dom::parser parser;
    for (uint64_t at = 0;; ++at) {
        auto line = reader.next_line();
        // The end of the file and a read failure both stop here, and what was indexed up to then
        // is still used.
        if (!line || !*line) break;
        // The position also advances over lines that do not parse, so the numbers stay those of
        // the file.
        if (auto rec = parse_trace_line(parser, at, **line)) index_record(index, rec->number, rec->value, **line);
    }
    return index;
}

// Tells whether a user message of the request has exactly this text, either as its whole content
// or as one of its parts. A text that is only a piece of a longer one is not found.
bool request_carries(element body, std::string_view text) {
    auto messages = json_member(body, "messages");
    if (!messages || !messages->is_array()) return false;
    for (element message : simdjson::dom::array(*messages)) {
        if (json_string_member(message, "role") != std::optional<std::string_view>("user")) continue;
        auto content = json_member(message, "content");
        if (!content) continue;
        if (content->is_string()) {
            if (std::string_view(*content) == text) return true;
        } else if (content->is_array()) {
            for (element part : simdjson::dom::array(*content))
                if (json_string_member(part, "text") == std::optional<std::string_view>(text)) return true;
        }
    }
    return false;
}

// The ancestors of each message that hold context items, nearest first, as
// shared lists: a message's list is its parent's list, headed by the parent
// when that holds items. Rows of a long session each walk up to its first
// message; sharing the walk keeps that linear in the session.
class ContextChains {
public:
    // One link of a shared list. It points at a uuid string owned by the index, and a null next
    // marks the farthest ancestor.
    struct Cell {
        const std::string* uuid;
        const Cell* next;
    };
    explicit ContextChains(const SessionIndex& index) : index_(index) {}

    // The list of `uuid`, or none when its parent links run in a circle.
    std::optional<const Cell*> of(const std::string& uuid) {
        // The messages climbed through so far, nearest first, whose lists are not known yet.
        std::vector<const std::string*> path;
        std::unordered_set<std::string_view> onPath;
        const std::string* cur = &uuid;
        while (!memo_.contains(*cur)) {
            // A uuid met twice on the way up means a circle. Nothing has been written to memo_ by
            // then, so no half-built list stays behind.
            if (!onPath.insert(*cur).second) return std::nullopt;
            auto parent = index_.parents.find(*cur);
            if (parent == index_.parents.end()) {
                // A message without a parent has the empty list, stored as null; a uuid missing
                // from memo_ is one not worked out yet.
                memo_.emplace(*cur, nullptr);
                break;
            }
            path.push_back(cur);
            cur = &parent->second;
        }
        // Goes from the top down, so the parent's list is ready when its child needs it. With A
        // above B above C and items in A and B, B gets the list A and C gets B, A. If only A holds
        // items, C shares B's list as it is.
        for (auto node = path.rbegin(); node != path.rend(); ++node) {
            const std::string& parent = index_.parents.at(**node);
            const Cell* chain = memo_.at(parent);
            if (index_.contexts.contains(parent)) chain = &cells_.emplace_back(Cell{&parent, chain});
            memo_.emplace(**node, chain);
        }
        return memo_.at(uuid);
    }

private:
    const SessionIndex& index_;
    // The keys are views of strings in the index or of the uuid given to of(), so both must
    // outlive this object. A temporary string passed there would leave a dangling key.
    std::unordered_map<std::string_view, const Cell*> memo_;
    // A deque, because adding at its end does not move the cells that next and memo_ already point
    // to.
    std::deque<Cell> cells_;
};

// The context items of the message's ancestors, farthest first, that the
// request really carried.
void add_context_evidence(LlmTrace& trace, LlmCall& call, const SessionIndex& index, ContextChains& chains,
                          const std::string& uuid, element body) {
    std::vector<const std::string*> chain;
    if (auto shared = chains.of(uuid)) {
        for (const ContextChains::Cell* c = *shared; c != nullptr; c = c->next) chain.push_back(c->uuid);
    } else {
        // Parent links in a circle: walk it once, up to the first repeat.
        std::unordered_set<std::string_view> seen{uuid};
        // Also ends at a message without a parent. With A above itself by way of B, starting at A
        // collects B and stops when A comes up again. Unlike the shared list, this one includes
        // ancestors without items, which the lookup below skips.
        for (auto it = index.parents.find(uuid); it != index.parents.end(); it = index.parents.find(it->second)) {
            if (!seen.insert(it->second).second) break;
            chain.push_back(&it->second);
        }
    }
    for (auto a = chain.rbegin(); a != chain.rend(); ++a) {
        auto items = index.contexts.find(**a);
        if (items == index.contexts.end()) continue;
        for (const ContextItem& item : items->second) {
            // An ancestor's text recorded in the session may be absent from this request; then it
            // gives no evidence.
            if (!request_carries(body, item.text)) continue;
            call.evidence.push_back(add_evidence(trace, call.line, TraceScope::Request, item.kind, item.label,
                                                 evidence_text(trace, std::string_view(item.text))));
        }
    }
}

}  // namespace

// Gives nothing when the folder cannot be resolved, the session has no usable assistant record,
// index.jsonl cannot be opened, or no row passes the checks. A bad row is skipped without ending
// the pass.
std::optional<LlmTrace> read_claude_captures(const fs::path& root, std::unique_ptr<SessionReader> session,
                                             bool full) {
    std::error_code ec;
    // open_within_root, behind the readers used below, expects a canonical root.
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    SessionIndex index = index_session(*session);
    // The index holds copies of all it needs, so the reader can be let go before the captures are
    // read.
    session.reset();
    if (index.assistants.empty()) return std::nullopt;

    auto rows = open_bounded_reader(canonicalRoot, "index.jsonl");
    if (!rows) return std::nullopt;
    LlmTrace trace;
    trace.full = full;
    std::unordered_set<std::string> taken;
    ContextChains chains(index);
    // Two parsers, because row and record are in use at the same time and parsing again with one
    // parser would invalidate its earlier value.
    simdjson::dom::parser rowParser, recordParser;
    for (uint64_t at = 0;; ++at) {
        auto line = rows->next_line();
        // A read failure in the middle ends the rows but keeps the calls gathered so far.
        if (!line || !*line) break;
        auto parsed = parse_trace_line(rowParser, at, **line);
        if (!parsed) continue;
        const element row = parsed->value;
        auto messageUuid = json_str_at(row, "message_uuid");
        if (!messageUuid) continue;
        auto assistant = index.assistants.find(std::string(*messageUuid));
        if (assistant == index.assistants.end()) continue;
        auto recordParsed = recordParser.parse(assistant->second.json);
        if (recordParsed.error()) continue;
        const element record = recordParsed.value_unsafe();
        auto sessionId = json_str_at(row, "session_id");
        // The row's id is known to be present here, so a record that lacks its own compares as
        // unequal and the row is dropped. The request and message ids below are tested the same
        // way.
        if (!sessionId || json_str_at(record, "sessionId") != sessionId) continue;
        auto requestId = json_str_at(row, "request_id");
        if (!requestId || json_str_at(record, "requestId") != requestId) continue;
        auto messageId = json_str_at(row, "message_id");
        auto recordMessage = json_member(record, "message");
        if (!messageId || !recordMessage || json_str_at(*recordMessage, "id") != messageId) continue;
        auto requestFile = json_str_at(row, "request_file");
        if (!requestFile || !requestFile->ends_with(kRequestSuffix)) continue;
        auto body = read_json_within(canonicalRoot, *requestFile);
        // The first usable row of a request id wins. The id is marked as taken only after its body
        // was read, so a row whose request file is missing does not block a later one for the same
        // request.
        if (!body || taken.contains(std::string(*requestId))) continue;
        taken.insert(std::string(*requestId));

        LlmCall call;
        call.id = std::string(*requestId);
        call.line = assistant->second.line;
        call.anchorLines.push_back(call.line);
        call.anchorIds.emplace_back(*messageUuid);
        if (auto model = json_str_at(row, "model")) call.model = std::string(*model);
        if (auto ref = json_str_at(record, "requestRef")) {
            // The start time stays unset when no record gives it, when it cannot be parsed, or
            // when it lies before 1970, as the field is unsigned.
            if (auto time = index.requestTimes.find(std::string(*ref)); time != index.requestTimes.end())
                if (auto ms = parse_rfc3339_ms(time->second); ms && *ms >= 0) call.startedAtMs = uint64_t(*ms);
        }
        // The row's line number in index.jsonl, unlike call.line, which is the assistant record's
        // line in the session.
        call.sequence = parsed->number;
        add_captured_request_sections(trace, call, body->root());
        // Passes the key stored in the index, not a copy, since ContextChains keeps a view of it
        // beyond this row.
        add_context_evidence(trace, call, index, chains, assistant->first, body->root());

        // Declared out here because content may point into this document and is read after the
        // block that opens it.
        std::unique_ptr<JsonDocument> answer;
        std::optional<element> content;
        if (auto responseFile = json_str_at(row, "response_file");
            responseFile && responseFile->size() >= kResponseSuffix.size() + 1 &&
            responseFile->ends_with(kResponseSuffix)) {
            answer = read_json_within(canonicalRoot, *responseFile);
            // An answer file is used only if it carries the same message id. Otherwise the content
            // recorded in the session takes its place, and if that is missing too, a JSON null.
            if (answer && json_str_at(answer->root(), "id") == messageId)
                content = json_member(answer->root(), "content");
        }
        if (!content) content = json_member(*recordMessage, "content");
        LlmResponse response = response_from_content(content ? *content : json_null());
        for (LlmToolCall& tool : response.tools) {
            auto outcome = index.outcomes.find(joined_key(*sessionId, tool.id));
            // A tool with no recorded result, or with results that disagree, is left without a
            // status rather than given a guessed one.
            if (outcome == index.outcomes.end() || outcome->second == Outcome::Conflicting)
                tool.status.reset();
            else
                tool.status = std::string(outcome_name(outcome->second));
        }
        call.response = std::move(response);
        trace.calls.push_back(std::move(call));
    }
    if (trace.calls.empty()) return std::nullopt;
    return trace;
}

}  // namespace tallow
