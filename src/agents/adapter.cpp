/*
 * Gives agents their fallback behaviour and turns an agent name into its adapter. The fallbacks
 * build on calls each agent must supply: search texts come from a full session read, and the
 * complete session list from one unbounded page. Where nothing can be derived, an operation either
 * fails with a fixed message or returns an empty value, so a caller must tell "not supported" from
 * "nothing found" by the return type. Nothing here keeps state apart from the two adapter objects
 * behind the lookup.
 */
#include "agents/adapter.hpp"

#include <filesystem>
#include <limits>

#include "agents/claude/claude_adapter.hpp"
#include "agents/codex/codex_adapter.hpp"

namespace tallow {

Result<std::vector<Msg>> AgentAdapter::read_session_at(const std::string& path,
                                                       const std::optional<std::string>&) const {
    return read_session(path);
}
Result<std::vector<SearchTextEntry>> AgentAdapter::read_search_texts(const std::string& path) const {
    auto messages = read_session(path);
    if (!messages) return std::unexpected(messages.error());
    return search_text_entries(*messages);
}
// The query is ignored and every text is returned, so the list is marked complete and can answer
// other queries too. Going through the virtual read_search_texts lets an agent that overrides only
// that one speed up this path as well.
Result<SearchTexts> AgentAdapter::read_search_hit_texts(const std::string& path, std::string_view) const {
    auto texts = read_search_texts(path);
    if (!texts) return std::unexpected(texts.error());
    return SearchTexts{std::move(*texts), true};
}
Result<std::string> AgentAdapter::session_tree(const std::string&) const {
    return std::unexpected<std::string>("此 agent 不支持会话树");
}
Result<std::string> AgentAdapter::export_raw_session() const {
    return std::unexpected<std::string>("此 agent 不支持原始会话导出");
}
Result<std::string> AgentAdapter::fork_session(const std::string&, const std::string&, const std::string&) const {
    return std::unexpected<std::string>("此 agent 不支持 fork 会话");
}
Result<std::string> AgentAdapter::fork_at_prompt(const std::string&, const std::string&, const std::string&,
                                                 uint64_t) const {
    return std::unexpected<std::string>("此 agent 不支持按用户轮次 fork 会话");
}
Status AgentAdapter::rename_session(const std::string&, const std::string&) const {
    return std::unexpected(std::string(kNoSessionEditing));
}
Status AgentAdapter::check_editable(const std::string&) const { return std::unexpected(std::string(kNoSessionEditing)); }
Result<DeletePlan> AgentAdapter::delete_plan(const std::string&) const {
    return std::unexpected(std::string(kNoSessionEditing));
}
Status AgentAdapter::delete_session(const std::string&) const { return std::unexpected(std::string(kNoSessionEditing)); }
std::string AgentAdapter::display_title(const std::string&) const { return {}; }
// The session id is dropped: unless overridden, this starts the bare program, named after
// agent_id().
CliCommand AgentAdapter::resume_command(const std::string&) const { return cli_program(); }
CliCommand AgentAdapter::cli_program() const { return CliCommand{agent_id(), {}, {}}; }
Result<std::vector<CommandEntry>> AgentAdapter::list_commands(const std::string&) const {
    return std::vector<CommandEntry>{};
}
std::optional<std::string> AgentAdapter::image_block(simdjson::dom::element) const { return std::nullopt; }
LiveRunEvent AgentAdapter::parse_stream_event(const std::string&) const { return RunIgnored{}; }
std::optional<std::string> AgentAdapter::missing_history_notice(const std::string&, const std::string&) const {
    return std::nullopt;
}
std::optional<CliCommand> AgentAdapter::live_run_args(const std::optional<std::string>&, const std::string&,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&, bool) const {
    return std::nullopt;
}
std::optional<CliCommand> AgentAdapter::exec_args(const std::optional<std::string>&, const std::string&,
                                                  const std::string&, const std::optional<std::string>&,
                                                  const std::optional<std::string>&) const {
    return std::nullopt;
}
std::string AgentAdapter::user_input_line(const std::string& text, const std::vector<InputImage>& images) const {
    // The namespace qualifier is needed: inside this method the plain name finds the method
    // itself, which would call itself without end.
    return tallow::user_input_line(text, images);
}
TokenUsage AgentAdapter::message_usage(const std::string&) const { return {}; }

Result<std::vector<SessionSummary>> AgentAdapter::list_all_sessions(const std::string& projectKey) const {
    // Offset 0 with the largest limit asks for everything in one page, and an offset plus limit
    // sum still fits in 64 bits. Internal and archived sessions are left out.
    auto list = list_sessions(projectKey, 0, std::numeric_limits<uint64_t>::max(), false, false);
    if (!list) return std::unexpected(list.error());
    return std::move(list->sessions);
}
std::vector<SessionSummary> AgentAdapter::list_subagent_summaries(const std::string&) const { return {}; }

// Purely a check on the path text; the disk is not touched. With "/h/s.jsonl" expected,
// "/h//s.jsonl" passes but "/h/./s.jsonl" fails, since "." counts as a component. A true flag
// refuses every target.
Status AgentAdapter::validate_restore_target(const std::string& target, const std::string& expected,
                                             bool flag) const {
    const std::filesystem::path t(target);
    const std::filesystem::path e(expected);
    if (!t.is_absolute() || !e.is_absolute()) return std::unexpected<std::string>("Restore target must be an absolute path");
    // Paths compare component by component ("/a//b" equals "/a/b").
    if (flag || t != e) return std::unexpected<std::string>("Invalid file-backed session restore target");
    // The match is case-sensitive, and a file named just ".jsonl" has no extension, so it is
    // refused.
    if (t.extension() != ".jsonl") return std::unexpected<std::string>("Restore target is not a JSONL file");
    return {};
}

// Both adapters are built once, on the first call, which the language makes thread-safe. The
// returned pointer refers to a static object, so callers must not delete it.
Result<const AgentAdapter*> agent_for(const std::string& name) {
    static const ClaudeAdapter claude;
    static const CodexAdapter codex;
    if (name == "claude") return &claude;
    if (name == "codex") return &codex;
    return std::unexpected("Unknown agent: " + name);
}

}  // namespace tallow
