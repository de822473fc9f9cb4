/*
 * Goes from a session to the files its sub-agents left beside it, building each path from the
 * session's own place instead of searching for it. A child transcript has to pass two tests before
 * it is read: a message of the parent must link its id, and the first conversation record of the
 * file found must name the parent's session and that id. The sidecar label and the test for a
 * description in the launching call are a separate path, which yields names and reads no
 * transcript. No state is kept between calls, so each one looks at the disk again.
 */
#include "agents/claude/claude_subagents.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "agents/claude/claude_record.hpp"
#include "agents/claude/claude_session.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/json_member.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The components of `path` below `root`, or none when it does not lie under it.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
    // Checked first, so that the relative path below has no ".." steps. With root /h, the path
    // /h/P/S.jsonl gives "P" and "S.jsonl".
    if (!is_path_inside(root, path)) return std::nullopt;
    std::vector<std::string> out;
    for (const fs::path& c : path.lexically_relative(root)) out.push_back(c.string());
    return out;
}

// A missing member gives an empty optional, which equals no text, so a record that lacks either id
// fails.
bool proves_parentage(simdjson::dom::element record, std::string_view sessionId, std::string_view agentId) {
    return json_string_member(record, "sessionId") == sessionId && json_string_member(record, "agentId") == agentId &&
           json_true_member(record, "isSidechain");
}

bool links_child(const std::vector<Msg>& msgs, const std::string& childThreadId) {
    for (const Msg& m : msgs)
        for (const Block& b : m.blocks)
            for (const std::string& id : b.childThreadIds())
                if (id == childThreadId) return true;
    return false;
}

// The member's text, trimmed, when it is a text that is not blank.
std::optional<std::string> nonblank_member(simdjson::dom::element value, std::string_view key) {
    auto text = json_string_member(value, key);
    if (!text) return std::nullopt;
    std::string_view t = trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    // Copied out, so that the label outlives the parser that the callers keep on their own stack.
    return std::string(t);
}

constexpr uint64_t kMaxSidecarBytes = 64 * 1024;

}  // namespace

bool is_real_folder(const fs::path& p) {
    struct stat st;
    // lstat looks at the entry itself: a link to a folder is reported as a link and fails the
    // test.
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> subagent_sidecar_label(const std::string& sessionPath, std::string_view agentId) {
    // The id becomes part of a file name below; the letters it may hold include neither "/" nor
    // ".", so it cannot lead out of the folder.
    if (!is_valid_agent_id(agentId)) return std::nullopt;
    const fs::path session(sessionPath);
    // P/S.jsonl keeps its sub-agents in P/S/subagents; P/S/subagents/agent-Y.jsonl
    // is one of them, beside its siblings.
    fs::path folder = session.parent_path();
    // For P/S.jsonl the parent folder is P, so the path is rebuilt as P/S/subagents; for
    // P/S/subagents/agent-Y.jsonl the parent folder is already the right one.
    if (folder.filename() != "subagents") {
        folder = session;
        folder.replace_extension();
        folder /= "subagents";
    }
    // O_NOFOLLOW below refuses a link only as the last part of the path, so the two folders above
    // the file are tested here.
    if (!is_real_folder(folder.parent_path()) || !is_real_folder(folder)) return std::nullopt;
    const fs::path file = folder / ("agent-" + std::string(agentId) + ".meta.json");
    auto opened = open_regular_file(file, O_RDONLY | O_NOFOLLOW);
    // The size is limited before it decides how much memory is allocated.
    if (!opened || static_cast<uint64_t>(opened->st.st_size) > kMaxSidecarBytes) return std::nullopt;
    std::string bytes(static_cast<size_t>(opened->st.st_size), '\0');
    uint64_t got = 0;
    // A file that shrank since it was opened gives fewer bytes than its size and yields no label,
    // rather than a text padded with zeros.
    if (!pread_fully(opened->fd.get(), bytes.data(), bytes.size(), 0, got) || got != bytes.size()) return std::nullopt;
    simdjson::dom::parser parser;
    auto parsed = parser.parse(bytes);
    if (parsed.error() || !parsed.value_unsafe().is_object()) return std::nullopt;
    if (auto d = nonblank_member(parsed.value_unsafe(), "description")) return d;
    return nonblank_member(parsed.value_unsafe(), "agentType");
}

bool task_call_has_description(const Block& call) {
    // The plain text search spares calls without the key a JSON parse; a match may still lie in a
    // nested value, so the parse decides.
    if (!call.toolInput || call.toolInput->find("\"description\"") == std::string::npos) return false;
    simdjson::dom::parser parser;
    auto parsed = parser.parse(*call.toolInput);
    return !parsed.error() && nonblank_member(parsed.value_unsafe(), "description").has_value();
}

std::optional<simdjson::dom::element> first_conversation_record(JsonlLineReader& reader,
                                                                 simdjson::dom::parser& parser) {
    while (auto line = reader.next()) {
        auto parsed = parse_record_line(parser, *line);
        if (parsed.error()) continue;
        simdjson::dom::element record = parsed.value_unsafe();
        auto type = json_string_member(record, "type");
        // Returned at once, because parsing another line with the same parser would overwrite the
        // record.
        if (type == "user" || type == "assistant") return record;
    }
    return std::nullopt;
}

std::optional<std::string> find_subagent_transcript(const std::string& parentPath, const std::string& agentId) {
    auto rootFormed = agent_history_root("claude");
    if (!rootFormed) return std::nullopt;
    if (!is_valid_agent_id(agentId)) return std::nullopt;
    auto root = canonical_of(*rootFormed);
    auto parent = canonical_of(parentPath);
    if (!root || !parent) return std::nullopt;
    auto below = components_below(*root, *parent);
    if (!below) return std::nullopt;

    std::string sessionId;
    fs::path folder;
    // Two components are a session, P/S.jsonl; four are a sub-agent transcript,
    // P/S/subagents/agent-Y.jsonl. Any other depth has no sub-agent folder.
    if (below->size() == 2) {
        sessionId = fs::path((*below)[1]).stem().string();
        if (!is_valid_utf8(sessionId)) return std::nullopt;
        folder = *root / (*below)[0] / sessionId / "subagents";
    } else if (below->size() == 4) {
        const auto& c = *below;
        if (c[2] != "subagents" || !is_valid_utf8(c[3]) || !c[3].starts_with("agent-") || !is_valid_utf8(c[1]))
            return std::nullopt;
        // The session is the folder's name, not the sub-agent's own file name: a child launched by
        // a sub-agent lies beside it and must name the same session.
        sessionId = c[1];
        folder = *root / c[0] / c[1] / "subagents";
    } else {
        return std::nullopt;
    }
    fs::path candidate = folder / ("agent-" + agentId + ".jsonl");
    // A transcript is never its own child.
    if (candidate == *parent) return std::nullopt;
    auto resolved = canonical_of(candidate);
    // The candidate is built on the canonical root, so a canonical path that differs from it means
    // a link on the way; a missing file has none and ends here too.
    if (!resolved || *resolved != candidate) return std::nullopt;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    auto reader = JsonlLineReader::open(candidate.string());
    if (!reader) return std::nullopt;
    simdjson::dom::parser parser;
    auto record = first_conversation_record(*reader, parser);
    if (!record || !proves_parentage(*record, sessionId, agentId)) return std::nullopt;
    return candidate.string();
}

Result<SessionTranscript> read_claude_child_session(const std::string& parentPath, const std::string& childThreadId) {
    auto parent = read_claude_session(parentPath);
    if (!parent) return std::unexpected(parent.error());
    // Tested before the disk is searched, so a file that merely lies in the right folder is not
    // enough.
    if (!links_child(*parent, childThreadId))
        return std::unexpected(std::string("No linked Claude Code child transcript for this parent"));
    auto childPath = find_subagent_transcript(parentPath, childThreadId);
    if (!childPath) return std::unexpected(std::string("No verified Claude Code child transcript for this parent"));
    // The search checks the session id and the agent id but not the project folder's name, which
    // may still hold invalid bytes.
    if (!is_valid_utf8(*childPath)) return std::unexpected(std::string("Invalid Claude Code child history path"));
    auto child = read_claude_session(*childPath);
    if (!child) return std::unexpected(child.error());
    SessionTranscript t;
    t.schemaVersion = 1;
    t.agent = "claude";
    t.path = std::move(*childPath);
    t.messages = std::move(*child);
    return t;
}

}  // namespace tallow
