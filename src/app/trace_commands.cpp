// read_llm_trace: only the program's own main window may inspect the model
// requests of a session; the loader checks the agent and the path itself and
// runs on the blocking pool (the command is registered as blocking). A page
// that follows the session names the reply it holds (`knownTrace`, the
// generation of that reply or "" for none, and `knownCalls`), and is answered
// with what changed since; without them the reply is the whole trace alone.
// `light` asks for the light form (no section texts, no tool arguments), and
// `call` (a position in the calls of the reply named by `knownTrace`) with
// `callId` for that one call whole, as its opened card shows it.
#include <memory>
#include <string>

#include "app/command_groups.hpp"
#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "llm_trace/load_trace.hpp"
#include "llm_trace/trace_replies.hpp"

namespace tallow {

namespace {

// One call of the reply the page holds, from the trace kept for it; when that
// is no longer kept, from the file read again, as long as the call at that
// position is still the one named.
Reply read_one_call(const std::string& agent, const std::string& path, const std::string& generation, uint64_t at,
                    const std::optional<std::string>& id) {
    std::shared_ptr<const LlmTrace> trace = kept_trace(agent, path, generation);
    if (!trace) {
        auto loaded = load_llm_trace(agent, path, false);
        if (!loaded) return Reply::error(std::move(loaded.error()));
        trace = std::make_shared<const LlmTrace>(std::move(*loaded));
    }
    if (at >= trace->calls.size() || (id && trace->calls[at].id != *id))
        return Reply::error("The model call is no longer in the session history");
    return Reply::value(serialize_llm_call(*trace, trace->calls[at]));
}

Reply read_llm_trace(CommandCall& call) {
    TM_TRY_ARG(window, call.window());
    TM_TRY_ARG(agent, call.arg<std::string>("agent"));
    TM_TRY_ARG(path, call.arg<std::string>("path"));
    TM_TRY_ARG(knownTrace, call.optional_arg<std::string>("knownTrace"));
    TM_TRY_ARG(knownCalls, call.optional_arg<uint64_t>("knownCalls"));
    TM_TRY_ARG(light, call.optional_arg<bool>("light"));
    TM_TRY_ARG(callAt, call.optional_arg<uint64_t>("call"));
    TM_TRY_ARG(callId, call.optional_arg<std::string>("callId"));
    if (!is_trusted_main_window(window)) return Reply::error("Only the local session reader can inspect LLM requests");
    if (callAt) return read_one_call(agent, path, knownTrace.value_or(""), *callAt, callId);
    auto trace = load_llm_trace(agent, path, false);
    if (!trace) return Reply::error(std::move(trace.error()));
    const TraceForm form = light.value_or(false) ? TraceForm::Light : TraceForm::Whole;
    if (!knownTrace) return Reply::value(serialize_llm_trace_from(*trace, {}, {}, form));
    return Reply::value(
        followed_trace_reply(agent, path, HeldTrace{std::move(*knownTrace), knownCalls}, std::move(*trace), form));
}

}  // namespace

void register_trace_commands(CommandTable& table) {
    table.add("read_llm_trace", CommandKind::Blocking, read_llm_trace);
}

}  // namespace tallow
