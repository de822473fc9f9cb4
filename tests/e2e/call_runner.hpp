// Runs the real tallowmere-call binary (TM_CALL_BINARY) in a controlled
// environment and parses its one-line reply. The environment is built from
// nothing: HOME and TALLOWMERE_TEST_HOME name the test's home, the data folder is
// a folder inside the test's scratch space, and every variable that could point
// at a real agent folder (CLAUDE_CONFIG_DIR, CODEX_HOME, CODEX_ROLLOUT_TRACE_ROOT,
// OTEL_LOG_RAW_API_BODIES, XDG_DATA_HOME) is absent unless a test sets it; both
// price catalogues point at a closed loopback port unless a test sets them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tme2e {

struct CallReply {
    int exit_code = -1;
    std::string stdout_text;  // the raw output, line feed included
    std::string stderr_text;
    bool ok = false;
    nlohmann::json value;  // when ok
    std::string error;     // when not ok
    // The lines printed before the reply: the messages of the call's channel.
    std::vector<nlohmann::json> channel;
};

// A scratch home for end-to-end calls. Files written with write() land inside
// the home folder.
class CallHome {
public:
    CallHome();
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& data_dir() const { return data_; }
    std::filesystem::path write(const std::string& rel, const std::string& content) const;

    // Sets (a value) or removes (nullopt) a variable of the child's environment.
    void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

    // Runs `tallowmere-call [options...] command json`.
    CallReply call(const std::string& command, const std::string& json = "{}",
                   const std::vector<std::string>& options = {}) const;

    // The same call started and not waited for: its channel lines can be read
    // while it runs, and it can be killed.
    class Running;
    Running start(const std::string& command, const std::string& json = "{}",
                  const std::vector<std::string>& options = {}) const;

    // The child's environment, one "NAME=value" each.
    std::vector<std::string> env_lines() const;

private:
    struct Spawned {
        pid_t pid = -1;
        std::filesystem::path out, err;
    };
    Spawned spawn(const std::string& command, const std::string& json, const std::vector<std::string>& options) const;

    tmtest::TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path data_;
    std::map<std::string, std::optional<std::string>> env_;
};

CallReply parse_reply(int exit_code, std::string stdout_text, std::string stderr_text);

// A tallowmere-call under way. Its channel lines are printed (and flushed) one
// at a time before the reply, so they can be read as they come.
class CallHome::Running {
public:
    Running(pid_t pid, std::filesystem::path out, std::filesystem::path err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    Running(Running&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), out_(other.out_), err_(other.err_), status_(other.status_) {}
    Running& operator=(Running&&) = delete;
    ~Running();  // kills and reaps a call nobody waited for

    pid_t pid() const { return pid_; }
    // The complete lines printed so far, each parsed (a line that is not
    // JSON is a discarded value).
    std::vector<nlohmann::json> lines() const;
    // Waits until a printed line satisfies `test`; false after `limit`, or once
    // the call has ended without one.
    bool wait_line(const std::function<bool(const nlohmann::json&)>& test,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
    void kill(int signal);
    // Waits for the call to end and reads its reply.
    CallReply finish();

private:
    bool ended();
    pid_t pid_;
    std::filesystem::path out_, err_;
    std::optional<int> status_;
};

// The answer's value exactly as printed (its key order included), or the error.
inline std::string outcome(const CallReply& r) {
    if (!r.ok) return r.error;
    const std::string prefix = "{\"ok\":true,\"value\":";
    const size_t start = r.stdout_text.rfind(prefix);
    if (start == std::string::npos || !r.stdout_text.ends_with("}\n")) return "(unreadable) " + r.stdout_text;
    return r.stdout_text.substr(start + prefix.size(), r.stdout_text.size() - start - prefix.size() - 2);
}

// One `tallowmere-call --lines` process in a home, taking calls one at a time:
// what a call leaves in the process (a preview's ticket) reaches the next.
class CallSession {
public:
    explicit CallSession(const CallHome& home);
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;
    CallReply call(const std::string& command, const std::string& json);

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffered_;
};

// JSON Lines text of the records, one compact line each.
inline std::string lines_text(const std::vector<nlohmann::json>& records) {
    std::string out;
    for (const auto& r : records) out += r.dump() + "\n";
    return out;
}

// A read_session reply with its lean messages filled in, as the interface
// fills them in: the whole records, which the transcript reader takes back.
inline nlohmann::json filled_in_lean(nlohmann::json transcript) {
    const nlohmann::json* before = nullptr;
    for (auto& m : transcript["messages"]) {
        for (const char* k : {"uuid", "timestamp"})
            if (!m.contains(k)) m[k] = nullptr;
        if (!m.contains("sidechain")) m["sidechain"] = false;
        const bool hadLocator = m.contains("sourceLocator");
        if (before) {
            // What the message repeats of the one before it.
            if (!m.contains("role")) m["role"] = (*before)["role"];
            if (!m.contains("model")) m["model"] = m["role"] == (*before)["role"] ? (*before)["model"] : nullptr;
            if (!m.contains("turnId")) {
                if (before->contains("turnId")) m["turnId"] = (*before)["turnId"];
            } else if (m["turnId"].is_null()) {
                m.erase("turnId");
            }
            if (!hadLocator) {
                if (before->contains("sourceLocator")) {
                    const auto& l = (*before)["sourceLocator"];
                    if (l["kind"] == "jsonl" || l["kind"] == "zstdJsonl")
                        m["sourceLocator"] = {{"kind", l["kind"]}, {"path", l["path"]}, {"line", l["line"].get<uint64_t>() + 1}};
                }
            } else if (m["sourceLocator"].is_null()) {
                m.erase("sourceLocator");
            }
        }
        if (!m.contains("model")) m["model"] = nullptr;
        if (hadLocator && m.contains("sourceLocator") && !m["sourceLocator"].contains("path") &&
            (m["sourceLocator"]["kind"] == "jsonl" || m["sourceLocator"]["kind"] == "zstdJsonl"))
            m["sourceLocator"]["path"] = transcript["path"];
        size_t place = 0;
        for (auto& b : m["blocks"]) {
            ++place;
            if (!b.contains("blockId")) b["blockId"] = "B" + std::to_string(place);
            for (const char* k : {"text", "toolName", "toolInput", "toolId", "filePath", "diff", "imageSrc"})
                if (!b.contains(k)) b[k] = nullptr;
            if (!b.contains("isError")) b["isError"] = false;
        }
        before = &m;
    }
    return transcript;
}

// Runs SQL statements on a database file (made when missing); gives the error
// text, empty when every statement ran.
std::string run_sql(const std::filesystem::path& db, const std::string& statements);

}  // namespace tme2e
