/*
 * Builds the command line for a streamed run and turns each line of its output into one
 * LiveRunEvent. claude_stream_event parses the line and branches on its top-level "type"; the
 * nested objects of "stream_event" and "control_request" lines go on to the two helpers above it.
 * A line that is blank, does not parse, has another type or lacks a needed member becomes
 * RunIgnored, not an error. No state but a parser per thread outlives a line, so events are tied
 * together only by what they carry, such as a block index or request id.
 */
#include "agents/claude/claude_live.hpp"

#include <simdjson.h>

#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_usage.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/jsonl_reader.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

using simdjson::dom::element;

// Copies the text out, so that it outlives the parsed document, whose storage the next line
// reuses.
std::optional<std::string> text_member(element v, std::string_view key) {
    auto s = json_string_member(v, key);
    if (!s) return std::nullopt;
    return std::string(*s);
}

LiveRunEvent block_event(element event) {
    RunBlock block;
    // A missing, negative or fractional index (-1, 1.5) is not stored, and the event is still
    // reported.
    if (auto index = json_member(event, "index")) {
        uint64_t u = 0;
        int64_t i = 0;
        if (index->get(u) == simdjson::SUCCESS)
            block.index = u;
        else if (index->get(i) == simdjson::SUCCESS && i >= 0)
            block.index = static_cast<uint64_t>(i);
    }
    const auto type = json_string_member(event, "type");
    if (type == "content_block_start") {
        block.kind = "start";
        // In a start event fieldName holds the content block's own type; in a delta it names the
        // member the text came from.
        if (auto cb = json_member(event, "content_block")) block.fieldName = text_member(*cb, "type");
        return block;
    }
    if (type == "content_block_stop") {
        block.kind = "stop";
        return block;
    }
    if (type != "content_block_delta") return RunIgnored{};
    auto delta = json_member(event, "delta");
    if (!delta) return RunIgnored{};
    const auto delta_type = json_string_member(*delta, "type");
    // A "text_delta" with text "Hi" gives fieldName "text" and text "Hi"; other kinds of delta,
    // such as pieces of tool input, are dropped.
    const char* field = delta_type == "text_delta"       ? "text"
                        : delta_type == "thinking_delta" ? "thinking"
                                                         : nullptr;
    if (!field) return RunIgnored{};
    auto text = text_member(*delta, field);
    if (!text) return RunIgnored{};
    block.kind = "delta";
    block.fieldName = field;
    block.text = std::move(text);
    return block;
}

// The request id is read from the outer record, the tool's details from the nested "request". The
// id and the tool name are both required; the other members may be absent.
LiveRunEvent control_request(element value) {
    auto request = json_member(value, "request");
    if (!request || json_string_member(*request, "subtype") != "can_use_tool") return RunIgnored{};
    auto id = text_member(value, "request_id");
    auto tool = text_member(*request, "tool_name");
    if (!id || !tool) return RunIgnored{};
    auto input = json_member(*request, "input");
    // Questions to the user arrive as a tool permission request too, told apart only by the tool's
    // name.
    if (*tool == "AskUserQuestion") {
        RunQuestionRequest q;
        q.requestId = std::move(*id);
        if (input)
            if (auto questions = json_member(*input, "questions")) q.questions = json_compact_sorted(*questions);
        return q;
    }
    RunPermissionRequest p;
    p.requestId = std::move(*id);
    p.toolName = std::move(*tool);
    if (input) p.toolInput = json_compact_sorted(*input);
    p.description = text_member(*request, "description");
    if (auto suggestions = json_member(*request, "permission_suggestions"))
        p.permissionSuggestions = json_compact_sorted(*suggestions);
    return p;
}

}  // namespace

CliCommand claude_live_run_args(const std::optional<std::string>& sessionId, const std::string& permissionMode,
                                const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                bool fork) {
    CliCommand c = CliCommand{"claude", {}, {}}
                       .arg("--print")
                       .arg("--input-format")
                       .arg("stream-json")
                       .arg("--output-format")
                       .arg("stream-json")
                       .arg("--verbose")
                       .arg("--include-partial-messages")
                       .arg("--permission-prompt-tool")
                       .arg("stdio")
                       .arg("--permission-mode")
                       .arg(permissionMode);
    if (model) c = std::move(c).arg("--model").arg(*model);
    if (effort) c = std::move(c).arg("--effort").arg(*effort);
    // Forking needs a session to resume: without an id, `fork` has no effect.
    if (sessionId) {
        c = std::move(c).arg("--resume").arg(*sessionId);
        if (fork) c = std::move(c).arg("--fork-session");
    }
    return c;
}

LiveRunEvent claude_stream_event(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return RunIgnored{};
    // `value` and the elements taken from it point into this parser and end with its next parse on
    // the thread, so an event must not hold them.
    thread_local simdjson::dom::parser parser;
    auto parsed = parse_record_line(parser, trimmed, false);
    if (parsed.error()) return RunIgnored{};
    const element value = parsed.value_unsafe();
    const auto type = json_string_member(value, "type");
    if (!type) return RunIgnored{};
    if (*type == "user" || *type == "assistant") {
        if (auto msg = claude_record_to_msg(value)) return RunMessage{std::move(*msg)};
        return RunIgnored{};
    }
    if (*type == "system") {
        if (json_string_member(value, "subtype") != "init") return RunIgnored{};
        return RunInit{text_member(value, "session_id"), text_member(value, "apiKeySource")};
    }
    if (*type == "result") {
        RunResult r;
        // Both members must agree: subtype "success" with is_error true counts as failed. Usage is
        // read either way.
        r.success = !json_true_member(value, "is_error") && json_string_member(value, "subtype") == "success";
        if (auto usage = json_member(value, "usage")) r.usage = token_usage_from_object(*usage);
        return r;
    }
    if (*type == "stream_event") {
        auto event = json_member(value, "event");
        if (!event) return RunIgnored{};
        return block_event(*event);
    }
    if (*type == "control_request") return control_request(value);
    return RunIgnored{};
}

}  // namespace tallow
