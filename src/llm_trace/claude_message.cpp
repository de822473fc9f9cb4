/*
 * Splits one message into trace sections, block by block, and answers their positions so that a
 * caller can tie them to a call. The block type picks the label and the part shown, while the
 * scope and role decide whether a section counts as input or output. Texts are previews, and
 * binary attachments are replaced by a fixed note.
 */
#include "llm_trace/claude_message.hpp"

#include <string>
#include <string_view>

#include "llm_trace/previews.hpp"
#include "util/json_member.hpp"

namespace tallow {

namespace {

// Blocks past this limit are replaced by a single note, so a message gives at most 65 sections.
constexpr std::size_t kMaxBlocks = 64;
constexpr std::string_view kUnknownRole = "未知角色";
constexpr std::string_view kAttachmentText = "记录包含附件，省略二进制内容";
constexpr std::string_view kTooManyBlocks = "单条消息的内容块过多，已限制预览";

// The member when present, else the whole block.
simdjson::dom::element member_or_block(simdjson::dom::element block, std::string_view key) {
    return json_member(block, key).value_or(block);
}

}  // namespace

std::vector<uint64_t> render_trace_message(LlmTrace& trace, uint64_t line, TraceScope scope,
                                           simdjson::dom::element message) {
    std::vector<uint64_t> out;
    auto content = json_member(message, "content");
    if (!content) return out;
    const auto roleMember = json_string_member(message, "role");
    const std::string role(roleMember.value_or(kUnknownRole));
    // Anything in the response scope is output whatever its role says; in the session scope the
    // role decides.
    const TraceKind kind =
        scope == TraceScope::Response || (scope == TraceScope::Session && role == "assistant") ? TraceKind::Output
                                                                                               : TraceKind::Input;
    auto add = [&](TraceKind k, std::string label, std::string text) {
        out.push_back(add_evidence(trace, line, scope, k, std::move(label), std::move(text)));
    };
    auto render_block = [&](simdjson::dom::element block) {
        const std::string_view type = json_string_member(block, "type").value_or("");
        if (type == "text") {
            add(kind, role, truncate_preview(member_or_block(block, "text")));
        } else if (type == "image" || type == "document") {
            add(kind, role, std::string(kAttachmentText));
        } else if (type == "tool_use") {
            add(kind, "工具调用", truncate_preview(block));
        } else if (type == "thinking" || type == "redacted_thinking") {
            add(kind, "推理记录", truncate_preview(member_or_block(block, "thinking")));
        } else if (type == "tool_result") {
            // Labelled with the tool call's id and marked as a tool result regardless of the
            // message's kind.
            add(TraceKind::ToolResult, std::string(json_string_member(block, "tool_use_id").value_or("")),
                truncate_preview(block));
        } else {
            add(kind, role, truncate_preview(block));
        }
    };
    // Content that is not an array, such as a plain string, is handled as a single block.
    if (!content->is_array()) {
        render_block(*content);
        return out;
    }
    std::size_t count = 0;
    for (simdjson::dom::element block : simdjson::dom::array(*content)) {
        // Blocks 0 to 63 are rendered; the 65th adds the note and ends the loop.
        if (count++ == kMaxBlocks) {
            add(kind, role, std::string(kTooManyBlocks));
            break;
        }
        render_block(block);
    }
    return out;
}

}  // namespace tallow
