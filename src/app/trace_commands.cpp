// read_llm_trace: only the program's own main window may inspect the model
// requests of a session; the loader checks the agent and the path itself and
// runs on the blocking pool (the command is registered as blocking).
#include <string>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "llm_trace/load_trace.hpp"

namespace tallow {

namespace {

Reply read_llm_trace(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    if (!is_trusted_main_window(window)) return Reply::error("Only the local session reader can inspect LLM requests");
    auto trace = load_llm_trace(agent, path, false);
    if (!trace) return Reply::error(std::move(trace.error()));
    return Reply::value(serialize_llm_trace(*trace));
}

}  // namespace

void register_trace_commands(CommandTable& table) {
    table.add("read_llm_trace", CommandKind::Blocking, read_llm_trace);
}

}  // namespace tallow
