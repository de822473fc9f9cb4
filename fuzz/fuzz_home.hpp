// What the fuzz targets share: a scratch home of their own (never the user's),
// files written into it with a fresh modification time each, so that no cache
// answers for the previous input, and commands run through the dispatcher the
// program itself uses, one after another on the calling thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace tmfuzz {

namespace fs = std::filesystem;

class FuzzApp : public tallow::AppHandle {
public:
    void request_exit(int) override {}
    void emit(std::string_view, std::string_view, std::string) override {}
};

// The scratch home: a fresh folder under TMPDIR (fuzz/run points it at a
// folder it removes), HOME and the program's own variables pointing into it,
// the agents' variables cleared. Removed when the process ends normally.
class Home {
public:
    static Home& get() {
        static Home home;
        return home;
    }
    const fs::path& path() const { return home_; }
    fs::path claude() const { return home_ / ".claude"; }
    fs::path codex() const { return home_ / ".codex"; }

    // Writes `bytes` to `rel` under the home (folders made) with a modification
    // time never used before by this process.
    fs::path write(const std::string& rel, std::string_view bytes) {
        const fs::path p = home_ / rel;
        fs::create_directories(p.parent_path());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        const timespec times[2] = {{1'700'000'000 + static_cast<time_t>(++stamp_), 0},
                                   {1'700'000'000 + static_cast<time_t>(stamp_), 0}};
        ::futimens(fd, times);
        ::close(fd);
        return p;
    }

    // The reply body of one command (a JSON value, or the error text).
    std::string call(const std::string& command, const nlohmann::json& args, bool* ok = nullptr) {
        std::promise<tallow::Reply> answered;
        tallow::Call c;
        c.command = command;
        c.payload = args.dump();
        c.window = tallow::CallingWindow{std::string(tallow::kMainWindowLabel),
                                         std::string(tallow::kAppScheme) + "://" +
                                             std::string(tallow::kAppHost) + "/"};
        c.app = &app_;
        c.respond = [&answered](tallow::Reply r) { answered.set_value(std::move(r)); };
        if (!tallow::command_dispatcher(std::move(c))) std::abort();  // the command must exist
        tallow::Reply reply = answered.get_future().get();
        if (ok) *ok = reply.ok;
        return std::move(reply.body);
    }

    // list_projects, then list_sessions of the first project; with `all`,
    // archived and internal Codex threads too. Replies that succeed are JSON.
    void list(const std::string& agent, bool all = false);
    // read_session, session_usage and session_last_prompt of one session.
    void read(const std::string& agent, const std::string& path);

private:
    Home() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tm-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        root_ = templ;
        home_ = root_ / "home";
        fs::create_directories(home_);
        fs::create_directories(root_ / "data");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("TALLOWMERE_TEST_HOME", home_.c_str(), 1);
        ::setenv("TALLOWMERE_DATA_DIR", (root_ / "data").c_str(), 1);
        for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT", "OTEL_LOG_RAW_API_BODIES"})
            ::unsetenv(v);
        tallow::set_task_runner([](tallow::CommandKind, std::function<void()> task) { task(); });
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(get().root_, ec);
        });
    }

    fs::path root_, home_;
    uint64_t stamp_ = 0;
    FuzzApp app_;
};

// The first "dirName" of a list_projects reply, or empty.
inline std::string first_project_key(const std::string& reply) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (!j.is_array() || j.empty() || !j[0].is_object() || !j[0].contains("dirName")) return {};
    const auto& k = j[0]["dirName"];
    return k.is_string() ? k.get<std::string>() : std::string();
}

// A reply the program sends must be JSON whenever the command succeeded.
inline void require_json(const std::string& body, bool ok) {
    if (ok && !nlohmann::json::accept(body)) {
        std::fprintf(stderr, "reply is not JSON: %.200s\n", body.c_str());
        std::abort();
    }
}

inline void Home::list(const std::string& agent, bool all) {
    nlohmann::json args{{"agent", agent}};
    if (all) args["includeCodexArchived"] = args["includeCodexInternal"] = true;
    bool ok = false;
    std::string r = call("list_projects", args, &ok);
    require_json(r, ok);
    if (!ok) return;
    args["projectKey"] = first_project_key(r);
    args["offset"] = 0;
    args["limit"] = 50;
    r = call("list_sessions", args, &ok);
    require_json(r, ok);
}

inline void Home::read(const std::string& agent, const std::string& path) {
    for (const char* command : {"read_session", "session_usage", "session_last_prompt"}) {
        bool ok = false;
        const std::string r = call(command, nlohmann::json{{"agent", agent}, {"path", path}}, &ok);
        require_json(r, ok);
    }
}

}  // namespace tmfuzz
