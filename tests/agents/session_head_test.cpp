// The start of a session, read for the first screen while the whole session
// is read: for every agent it is exactly the whole read of the session's file
// cut after the lines that begin before the asked byte, whatever the later
// lines would change (results joined to their calls, sub-agent links, turns,
// identities, a title reminder, a held-back prompt).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agents/adapter.hpp"
#include "agents/model/transcript_json.hpp"
#include "support/test_support.hpp"
#include "util/json_writer.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

std::string head_json_of(const Result<std::vector<Msg>>& messages) {
    if (!messages) return "error: " + messages.error();
    JsonWriter w;
    w.begin_array();
    for (const Msg& m : *messages) write_json(w, m);
    w.end_array();
    return w.take();
}

void overwrite_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where a file cut before byte `at` ends: after the last line that begins
// before it.
size_t head_cut_end(std::string_view bytes, size_t at) {
    if (at == 0) return 0;
    const size_t feed = bytes.find('\n', at - 1);
    return feed == std::string_view::npos ? bytes.size() : feed + 1;
}

// Cuts at every line start and the middle of every line of a short file, and
// at about 24 places spread over a longer one (each also one byte on).
std::vector<size_t> head_cuts(std::string_view bytes) {
    std::vector<size_t> starts{0};
    for (size_t i = bytes.find('\n'); i != std::string_view::npos && i + 1 < bytes.size(); i = bytes.find('\n', i + 1))
        starts.push_back(i + 1);
    std::vector<size_t> cuts;
    const size_t stride = std::max<size_t>(1, starts.size() / 12);
    for (size_t k = 0; k < starts.size(); k += stride) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        for (size_t at : {starts[k], starts[k] + 1, (starts[k] + end) / 2})
            if (at > 0 && at <= bytes.size()) cuts.push_back(at);
    }
    cuts.push_back(bytes.size() + 100);
    return cuts;
}

// Checks every cut of every session file of `agent` under `root`; the count of
// files checked.
size_t check_heads_under(const std::string& agent, const fs::path& root) {
    const AgentAdapter& adapter = **agent_for(agent);
    size_t files = 0;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() == ".jsonl") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& file : paths) {
        const std::string path = file.string();
        // A thread kept in several files starts in its first; the cut of one
        // file is checked where the thread has only that one.
        if (adapter.storage_files(path).size() > 1) continue;
        const std::string bytes = tmtest::read_file(file);
        const auto full = adapter.read_session(path);
        if (!full) {
            ADD_FAILURE() << path << ": " << full.error();
            return files;
        }
        ++files;
        for (size_t at : head_cuts(bytes)) {
            const std::string head = head_json_of(adapter.read_session_head(path, at));
            overwrite_file(file, std::string_view(bytes).substr(0, head_cut_end(bytes, std::min(at, bytes.size()))));
            const std::string whole = head_json_of(adapter.read_session(path));
            overwrite_file(file, bytes);
            if (head != whole) {
                EXPECT_EQ(head, whole) << path << " cut before byte " << at;
                return files;
            }
        }
    }
    return files;
}

std::string codex_line(const std::string& ts, const std::string& type, const std::string& payload) {
    return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

}  // namespace

// A written Claude Code home with turns, tool results after their calls, a
// sub-agent launch and a compaction; and a Codex rollout with a prompt whose
// image comes before its text, a call whose output comes later, and a title
// given later in the title index.
TEST(SessionHead, IsTheWholeReadOfTheCutFile) {
    tmtest::IsolatedEnv env;
    fs::copy(fs::path(TM_SOURCE_DIR) / "tests" / "fixtures" / "claude-home", env.home(), fs::copy_options::recursive);
    const fs::path sessions = env.home() / ".codex" / "sessions" / "2025" / "01" / "01";
    fs::create_directories(sessions);
    const std::string id = "019b0000-0000-7000-8000-00000000aaaa";
    std::string rollout =
        codex_line("2025-01-01T00:00:00Z", "session_meta", R"({"id":")" + id + R"(","timestamp":"2025-01-01T00:00:00Z","cwd":"/w"})") +
        codex_line("2025-01-01T00:00:01Z", "turn_context", R"({"turn_id":"t1","model":"gpt-5"})") +
        codex_line("2025-01-01T00:00:02Z", "response_item",
                   R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]})") +
        codex_line("2025-01-01T00:00:03Z", "event_msg", R"({"type":"user_message","message":"look at this","images":["data:image/png;base64,AAAA"]})") +
        codex_line("2025-01-01T00:00:04Z", "response_item", R"({"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}]})") +
        codex_line("2025-01-01T00:00:05Z", "response_item",
                   R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"})") +
        codex_line("2025-01-01T00:00:06Z", "response_item", R"({"type":"function_call_output","call_id":"c1","output":"a.txt"})") +
        codex_line("2025-01-01T00:00:07Z", "event_msg", R"({"type":"agent_message","message":"one file"})") +
        codex_line("2025-01-01T00:00:08Z", "event_msg", R"({"type":"task_complete","turn_id":"t1"})") +
        codex_line("2025-01-01T00:10:00Z", "event_msg", R"({"type":"user_message","message":"and now?"})") +
        codex_line("2025-01-01T00:10:01Z", "event_msg", R"({"type":"agent_message","message":"done"})");
    overwrite_file(sessions / ("rollout-2025-01-01T00-00-00-" + id + ".jsonl"), rollout);
    overwrite_file(env.home() / ".codex" / "session_index.jsonl",
                   R"({"id":")" + id + R"(","thread_name":"Renamed","updated_at":"2025-01-01T00:05:00Z"})" "\n");
    EXPECT_GT(check_heads_under("claude", env.home() / ".claude" / "projects"), 0u);
    EXPECT_EQ(check_heads_under("codex", env.home() / ".codex" / "sessions"), 1u);
}

TEST(SessionHead, IsTheWholeReadOfTheCutFileInRealHomes) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home())) GTEST_SKIP() << "real homes not present";
    EXPECT_GT(check_heads_under("claude", env.home() / ".claude" / "projects"), 0u);
    EXPECT_GT(check_heads_under("codex", env.home() / ".codex" / "sessions"), 0u);
}
