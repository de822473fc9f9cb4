/*
 * Describes a `codex exec` run as an argument list, turns its JSON output into run events line by
 * line, and looks up Skills, titles and lost-history notices. codex_stream_event parses a line,
 * then passes a completed item to exec_item_blocks and a usage object to exec_usage. No run state
 * is kept between lines, so a caller must join events itself. Parsed elements point into a reused
 * scratch parser, so text is copied into owned strings before it leaves these functions.
 */
#include "agents/codex/codex_live.hpp"

#include <cstdio>
#include <set>

#include "agents/claude/claude_commands.hpp"
#include "agents/codex/items/json_access.hpp"
#include "agents/codex/items/json_parse.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/codex/storage/trash_preview.hpp"
#include "util/dirs.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

// Limits only the input of item types without a case of their own. The space and ellipsis are
// added after the cut, so a cut input is two characters longer than this.
constexpr size_t kItemInputChars = 1200;
constexpr std::string_view kUntitled = "(untitled session)";

// A missing key, a negative number or a value that is no integer counts as 0, so an odd usage
// object still gives a result.
uint64_t count_member(simdjson::dom::element v, std::string_view key) {
    auto m = cj::member(v, key);
    if (!m) return 0;
    uint64_t u = 0;
    if (m->is_uint64() && m->get(u) == simdjson::SUCCESS) return u;
    int64_t i = 0;
    if (m->is_int64() && m->get(i) == simdjson::SUCCESS && i >= 0) return static_cast<uint64_t>(i);
    return 0;
}

Msg assistant_message(std::vector<Block> blocks) {
    Msg m;
    m.role = "assistant";
    m.blocks = std::move(blocks);
    return m;
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20`
        // test below; as unsigned it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<CliCommand> codex_exec_args(const std::optional<std::string>& resumeId, const std::string& prompt,
                                          const std::string& mode, const std::optional<std::string>& model,
                                          const std::optional<std::string>& effort) {
    // The id stands where Codex reads options too, and nothing can mark it
    // as a value there.
    if (resumeId && resumeId->starts_with('-')) return std::nullopt;
    CliCommand c{"codex", {}, {}};
    c = std::move(c).arg("exec");
    if (resumeId) c = std::move(c).arg("resume").arg(*resumeId);
    c = std::move(c).arg("--json").arg("--skip-git-repo-check");
    if (model) c = std::move(c).arg("-m").arg(*model);
    // Codex parses the value after "=" as TOML, so the quotes belong to the argument: high is
    // passed as model_reasoning_effort="high".
    if (effort) c = std::move(c).arg("-c").arg("model_reasoning_effort=" + toml_basic_string(*effort));
    // A mode named in none of these branches adds no argument, which leaves the sandbox to Codex's
    // own configuration.
    if (mode == "ask" || mode == "plan")
        c = std::move(c).arg("-c").arg("sandbox_mode=\"read-only\"");
    else if (mode == "approve" || mode == "default" || mode == "acceptEdits")
        c = std::move(c).arg("-c").arg("sandbox_mode=\"workspace-write\"");
    else if (mode == "fullAccess" || mode == "bypassPermissions")
        c = std::move(c).arg("--dangerously-bypass-approvals-and-sandbox");
    if (prompt.starts_with('-')) c = std::move(c).arg("--");
    return std::move(c).arg(prompt);
}

TokenUsage exec_usage(simdjson::dom::element usage) {
    TokenUsage u;
    if (!cj::is_object(usage)) return u;
    u.inputTokens = count_member(usage, "input_tokens");
    u.outputTokens = count_member(usage, "output_tokens");
    u.cacheReadInputTokens = count_member(usage, "cached_input_tokens");
    u.reasoningOutputTokens = count_member(usage, "reasoning_output_tokens");
    // Cached input is already part of the input count and reasoning part of the output count. With
    // 100 input (80 cached) and 20 output (5 reasoning) the total is 120, not 205.
    u.total = u.inputTokens + u.outputTokens;
    return u;
}

std::optional<Msg> exec_item_blocks(simdjson::dom::element item) {
    const auto type = cj::str(item, "type");
    if (!type || type->empty() || *type == "reasoning") return std::nullopt;
    if (*type == "error") {
        const auto message = cj::str(item, "message");
        // Deprecation notices are dropped; other error items become a system event in the
        // conversation and do not end the run.
        if (!message || message->empty() || message->find("is deprecated") != std::string_view::npos)
            return std::nullopt;
        return new_message("assistant", std::nullopt, new_block("system_event", std::string(*message)));
    }
    if (*type == "agent_message") {
        const std::string_view text = cj::str(item, "text").value_or("");
        if (trim_white_space(text).empty()) return std::nullopt;
        std::vector<Block> blocks = split_thinking(text);
        if (blocks.empty()) return std::nullopt;
        return assistant_message(std::move(blocks));
    }
    if (*type == "command_execution") {
        const std::string_view command = cj::str(item, "command").value_or("");
        const std::string_view output = cj::str(item, "aggregated_output").value_or("");
        // Stays empty when the item has no exit code, which the test below tells apart from an
        // exit code of 0.
        std::optional<int64_t> exit_code;
        if (auto m = cj::member(item, "exit_code")) exit_code = cj::as_i64(*m);
        const auto id = cj::owned(cj::str(item, "id"));
        std::vector<Block> blocks;
        Block use;
        use.kind = "tool_use";
        use.toolName = "shell";
        use.toolInput = std::string(command);
        use.toolId = id;
        blocks.push_back(std::move(use));
        // A silent command that exits with 0 still gets an empty result, which shows that it
        // finished. With neither an exit code nor visible output, only the call is given.
        if (exit_code || !trim_white_space(output).empty()) {
            Block result;
            result.kind = "tool_result";
            result.text = std::string(output);
            result.toolId = id;
            // Output without an exit code is not marked as an error.
            result.isError = exit_code && *exit_code != 0;
            blocks.push_back(std::move(result));
        }
        return assistant_message(std::move(blocks));
    }
    // Any other item type is shown as a tool call named after the type, with the whole item as its
    // input.
    std::string input = json_compact_sorted(item);
    if (scalar_count(input) > kItemInputChars) input = std::string(first_chars(input, kItemInputChars)) + " \u2026";
    Block use;
    use.kind = "tool_use";
    use.toolName = std::string(*type);
    use.toolInput = std::move(input);
    return assistant_message({std::move(use)});
}

LiveRunEvent codex_stream_event(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return RunIgnored{};
    auto value = parse_json_line(scratch_parser(ParserSlot::Line), trimmed);
    // Output that is not JSON is skipped and does not fail the run.
    if (!value) return RunIgnored{};
    const auto type = cj::str(*value, "type");
    if (!type) return RunIgnored{};
    if (*type == "thread.started") return RunInit{cj::owned(cj::str(*value, "thread_id")), std::nullopt};
    if (*type == "item.completed") {
        auto item = cj::member(*value, "item");
        if (!item) return RunIgnored{};
        if (auto msg = exec_item_blocks(*item)) return RunMessage{std::move(*msg)};
        return RunIgnored{};
    }
    if (*type == "turn.completed") {
        RunResult r{true, std::nullopt};
        // Without a usage member the result has no usage at all; a usage that is not an object
        // gives zero counts.
        if (auto usage = cj::member(*value, "usage")) r.usage = exec_usage(*usage);
        return r;
    }
    // A top-level error ends the run as failed, unlike an error item inside "item.completed",
    // which is only a message.
    if (*type == "turn.failed" || *type == "error") return RunResult{false, std::nullopt};
    return RunIgnored{};
}

std::vector<CommandEntry> codex_list_commands(const std::string& cwd) {
    std::vector<CommandEntry> entries;
    // Shared by all the scans below, so their order decides which Skill wins: a project's comes
    // before the user's of the same name.
    std::set<std::string> seen;
    const fs::path project(cwd);
    const std::optional<std::string> project_name = file_name_string(project);
    scan_skill_dir(project / ".codex" / "skills", "project", project_name, std::nullopt, entries, seen);
    scan_skill_dir(project / ".agents" / "skills", "project", project_name, std::nullopt, entries, seen);
    // Without a Codex home or a home folder, those folders add nothing.
    if (auto root = codex_home()) scan_skill_dir(*root / "skills", "user", std::nullopt, std::nullopt, entries, seen);
    if (auto home = home_dir())
        scan_skill_dir(*home / ".agents" / "skills", "user", std::nullopt, std::nullopt, entries, seen);
    return entries;
}

std::string rollout_title(const fs::path& path) {
    auto reader = open_codex_rollout(path);
    if (!reader) return std::string(kUntitled);
    std::string buffer;
    while (true) {
        auto more = (*reader)->read_line(buffer);
        // A read failure ends the search just like the end of the file.
        if (!more || !*more) break;
        const std::string_view text = strip_line_ending(buffer);
        // Invalid UTF-8 stops the search for good, whereas a valid line that is not JSON is passed
        // over.
        if (!is_valid_utf8(text)) break;
        auto record = parse_json_in(scratch_parser(ParserSlot::Meta), buffer, text);
        if (!record) continue;
        if (auto prompt = user_text_of_record(*record)) {
            std::string title = prompt_title(*prompt);
            // A prompt that leaves no title lets a later one supply it.
            if (!title.empty()) return title;
        }
    }
    return std::string(kUntitled);
}

std::string codex_display_title(const std::string& path) {
    // A preview that cannot be read is treated like a path that is no trash bundle.
    if (auto preview = read_trash_preview(path); preview && *preview) return (*preview)->title;
    return rollout_title(path);
}

std::optional<std::string> codex_missing_history_notice(const std::string& threadId, const std::string& path) {
    auto root = codex_home();
    if (!root) return root.error();
    auto rows = read_state_threads(*root);
    if (!rows) return rows.error();
    for (const CodexThreadRow& row : *rows) {
        // The first row with this id decides; later rows are not looked at.
        if (row.id != threadId) continue;
        if (resolve_rollout_path(row.rollout_path)) return std::nullopt;
        return std::string(kMissingRolloutNotice);
    }
    // Reached only when no row has the id.
    if (path.starts_with("codex://")) return std::string(kMissingRolloutNotice);
    return std::nullopt;
}

}  // namespace tallow
