// Rebuilds the model calls of one session in one process, as the trace
// command will (open, rebuild, write the JSON text), for bench/run to time
// before that command exists and to compare beside it afterwards. A file whose
// name begins with "rollout-" is a Codex rollout (plain or .zst), any other a
// Claude Code session.
//
//     tm-trace-bench [--full] SESSION
//
// Prints one line in the shape of a command reply: {"ok":true,"value":{"calls",
// "evidence","events","replyBytes","rebuildSeconds","writeSeconds"}} or {"ok":false,"error":…}.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "util/huge_pages.hpp"
#include "util/json_writer.hpp"

int main(int argc, char** argv) {
    // The same allocator setting as the command worker (huge pages).
    tallow::restart_with_huge_page_malloc(argv);
    bool full = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full") full = true;
        else path = argv[i];
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: tm-trace-bench [--full] SESSION\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto fail = [](const std::string& error) {
        std::string out = "{\"ok\":false,\"error\":";
        tallow::append_json_string(out, error);
        std::printf("%s}\n", out.c_str());
        return 1;
    };
    auto reader = tallow::open_session_reader(path);
    if (!reader) return fail(reader.error());
    const bool codex = std::filesystem::path(path).filename().string().starts_with("rollout-");
    auto trace = codex ? tallow::rebuild_codex_requests(**reader, full) : tallow::rebuild_claude_requests(**reader, full);
    if (!trace) return fail(trace.error());
    const auto t1 = std::chrono::steady_clock::now();
    const std::string reply = tallow::serialize_llm_trace(*trace);
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("{\"ok\":true,\"value\":{\"calls\":%zu,\"evidence\":%zu,\"events\":%zu,\"replyBytes\":%zu,"
                "\"rebuildSeconds\":%.4f,\"writeSeconds\":%.4f}}\n",
                trace->calls.size(), trace->evidence.size(), trace->events.size(), reply.size(),
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    return 0;
}
