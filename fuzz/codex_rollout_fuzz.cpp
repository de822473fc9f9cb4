// A Codex rollout of any bytes, read by every command that reads one. The
// first byte chooses its form: 0 the rest as a plain rollout, 1 the rest
// compressed into a valid zstd rollout (so that fuzzed lines reach the reader
// through the decompressor), 2 the rest as a ".zst" file as it is (broken
// frames). Each command must answer, and a reply that succeeds must be JSON;
// so must the rebuild of the rollout's model calls, in both modes.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_home.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"

namespace {

constexpr const char* kName = "rollout-2026-01-02T03-04-05-019c0000-0000-7000-8000-000000000001.jsonl";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    auto& home = tmfuzz::Home::get();
    const int form = data[0] % 3;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string packed;
    if (form == 1) {
        packed.resize(ZSTD_compressBound(rest.size()));
        const size_t n = ZSTD_compress(packed.data(), packed.size(), rest.data(), rest.size(), 1);
        if (ZSTD_isError(n)) return -1;
        packed.resize(n);
        rest = packed;
    }
    std::error_code ec;
    std::filesystem::remove_all(home.codex(), ec);  // one form at a time
    const std::string rel = std::string(".codex/sessions/2026/01/02/") + kName + (form == 0 ? "" : ".zst");
    const std::string path = home.write(rel, rest).string();

    home.list("codex");
    home.read("codex", path);
    bool ok = false;
    const std::string r =
        home.call("search_sessions", nlohmann::json{{"agent", "codex"}, {"query", "the fix"}, {"requestId", 1}}, &ok);
    tmfuzz::require_json(r, ok);
    for (bool full : {false, true}) {
        auto reader = tallow::open_session_reader(path);
        if (!reader) continue;
        auto trace = tallow::rebuild_codex_requests(**reader, full);
        if (trace) tmfuzz::require_json(tallow::serialize_llm_trace(*trace), true);
    }
    return 0;
}
