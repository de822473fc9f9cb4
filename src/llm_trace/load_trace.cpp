#include "llm_trace/load_trace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "llm_trace/capture_files.hpp"
#include "llm_trace/claude_captures.hpp"
#include "llm_trace/claude_rebuild.hpp"
#include "llm_trace/codex_bundles.hpp"
#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace_follow.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr std::string_view kCodexScheme = "codex://";

// Guards hook_slot; both are function-local statics, so they are built on first use whatever the
// order of static initialization.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(const fs::path&)>& hook_slot() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// What counts as "unchanged": the size and both parts of the modification time, down to the
// nanoseconds. timespec has no equality operator, hence the one written out here.
struct Stamp {
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::expected<struct stat, std::string> stat_followed(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    return st;
}

std::expected<LlmTrace, std::string> load_codex_identity(std::string_view path, bool full) {
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    auto root = request_capture_root("codex");
    if (!root) return std::unexpected(root.error());
    auto trace = read_codex_native_trace(*root, path.substr(kCodexScheme.size()), std::nullopt, {}, full);
    // No trace for the identity is an answer, not a failure: the caller gets an empty trace that
    // still records the requested mode.
    if (!trace) {
        LlmTrace empty;
        empty.full = full;
        return empty;
    }
    return std::move(*trace);
}

}  // namespace

void set_trace_load_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

std::optional<LlmTrace> read_lineage_bundles(const fs::path& root, bool full, const ThreadLineage& lineage) {
    return read_codex_native_trace(root, lineage.threadId, lineage.parentThreadId, lineage.provenance, full);
}

std::expected<LlmTrace, std::string> load_llm_trace(std::string_view agent, std::string_view path, bool full) {
    if (agent == "codex" && path.size() >= kCodexScheme.size() && path.starts_with(kCodexScheme))
        return load_codex_identity(path, full);

    std::error_code ec;
    // Resolving comes before validation, so the history path rules judge the real file and not a
    // symlink or a path with ".." in it.
    const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return std::unexpected(os_error_text(ec));
    const std::string canonicalText = canonical.string();
    if (!is_valid_utf8(canonicalText)) return std::unexpected(std::string("Invalid history path"));
    if (auto ok = validate_history_path(agent, canonicalText); !ok) return std::unexpected(ok.error());
    // Taken before the first read, so that a write at any moment of the load falls between the two
    // stamps.
    auto before = stat_followed(canonical);
    if (!before) return std::unexpected(before.error());
    if (!S_ISREG(before->st_mode)) return std::unexpected(std::string("Expected a session history file"));
    const Stamp stamp{before->st_size, before->st_mtim};

    // From here on the agent is one of two, so each "not codex" branch below means claude.
    if (agent != "codex" && agent != "claude") return std::unexpected(std::string("Unsupported history source"));
    // The interface reads the calls of a followed session again after every
    // append: a plain file is read on from where the last read ended.
    LlmTrace trace;
    std::shared_ptr<FollowedTrace> followed;
    // Following applies to previews of uncompressed files only; a full load or a .zst file is read
    // from the start each time.
    if (!full && canonical.extension() != ".zst") {
        auto read = read_followed_trace(agent, canonical, full);
        if (!read) return std::unexpected(read.error());
        trace = std::move(read->trace);
        followed = std::move(read->state);
    } else {
        auto reader = open_session_reader(canonical);
        if (!reader) return std::unexpected(reader.error());
        auto rebuilt = agent == "codex" ? rebuild_codex_requests(**reader, full) : rebuild_claude_requests(**reader, full);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        trace = std::move(*rebuilt);
    }

    auto root = request_capture_root(agent);
    if (!root) return std::unexpected(root.error());
    // The error_code overload doesn't throw, and a root that can't be examined counts as absent,
    // leaving the rebuilt trace alone.
    if (fs::exists(*root, ec)) {
        // A new reader is needed since the rebuild has consumed its own, or the followed read
        // never opened one here. The claude branch gives this reader away.
        auto again = open_session_reader(canonical);
        if (!again) return std::unexpected(again.error());
        std::optional<LlmTrace> captured;
        if (agent == "codex") {
            // Without a lineage there is no thread to look up, so captured stays empty and nothing
            // is merged.
            if (auto lineage = codex_thread_lineage(**again)) captured = read_lineage_bundles(*root, full, *lineage);
        } else {
            captured = read_claude_captures(*root, std::move(*again), full);
        }
        if (captured) merge_trace_calls(trace, std::move(*captured));
    }

    {
        // The hook runs with the mutex held, so it must not call set_trace_load_hook itself:
        // std::mutex isn't recursive.
        std::lock_guard lock(hook_mutex());
        if (hook_slot()) hook_slot()(canonical);
    }
    auto after = stat_followed(canonical);
    if (!after) return std::unexpected(after.error());
    if (!(Stamp{after->st_size, after->st_mtim} == stamp))
        return std::unexpected(std::string("Session history changed while reading LLM requests"));
    // Comes after the stamp check so that the state of a refused load is dropped and can't serve
    // as the start of the next read.
    keep_followed_trace(std::move(followed));
    return trace;
}

}  // namespace tallow
