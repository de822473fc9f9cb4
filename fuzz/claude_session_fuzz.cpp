// A Claude Code session file of any bytes, read by every command that reads
// one: the project and session listings, the transcript, usage, last prompt,
// and a search; and the rebuild of its model calls in both modes. Each must
// answer (an error is an answer), and a reply that succeeds must be JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_home.hpp"
#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/session_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& home = tmfuzz::Home::get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string path =
        home.write(".claude/projects/-fuzz-project/0a1b2c3d-0000-4000-8000-000000000001.jsonl", bytes).string();
    home.list("claude");
    home.read("claude", path);
    bool ok = false;
    const std::string r =
        home.call("search_sessions", nlohmann::json{{"agent", "claude"}, {"query", "the fix"}, {"requestId", 1}}, &ok);
    tmfuzz::require_json(r, ok);
    for (bool full : {false, true}) {
        auto reader = tallow::open_session_reader(path);
        if (!reader) continue;
        auto trace = tallow::rebuild_claude_requests(**reader, full);
        if (trace) tmfuzz::require_json(tallow::serialize_llm_trace(*trace), true);
    }
    return 0;
}
