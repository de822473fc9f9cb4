// read_llm_trace: only the program's own main window may inspect the model
// requests of a session; the loader checks the agent and the path itself and
// runs on the blocking pool (the command is registered as blocking). A page
// that follows the session names the reply it holds (`knownTrace`, the
// generation of that reply or "" for none, and `knownCalls`), and is answered
// with what changed since; without them the reply is the whole trace alone.
#include <string>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "llm_trace/load_trace.hpp"
#include "llm_trace/trace_replies.hpp"

namespace tallow {

namespace {

Reply read_llm_trace(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    TM_TRY_ARG(knownTrace, call.optional_arg<std::string>("knownTrace"));
    TM_TRY_ARG(knownCalls, call.optional_arg<uint64_t>("knownCalls"));
    if (!is_trusted_main_window(window)) return Reply::error("Only the local session reader can inspect LLM requests");
    auto trace = load_llm_trace(agent, path, false);
    if (!trace) return Reply::error(std::move(trace.error()));
    if (!knownTrace) return Reply::value(serialize_llm_trace(*trace));
    return Reply::value(followed_trace_reply(agent, path, HeldTrace{std::move(*knownTrace), knownCalls}, std::move(*trace)));
}

}  // namespace

void register_trace_commands(CommandTable& table) {
    table.add("read_llm_trace", CommandKind::Blocking, read_llm_trace);
}

}  // namespace tallow
