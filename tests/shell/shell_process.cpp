#include "shell/shell_process.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace tmtest {

std::map<std::string, std::string> scratch_env(const fs::path& root) {
    for (const char* d : {"home", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"TALLOWMERE_TEST_HOME", (root / "home").string()},
        {"TALLOWMERE_DATA_DIR", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"TALLOWMERE_LOG", "debug"},
        // No review runtime is started unless a test asks for one on a port of its own.
        {"TALLOWMERE_API_PORT", "0"},
        {"TALLOWMERE_PRICING_PRIMARY_BASE", tmtest::kClosedCatalogBase},
        {"TALLOWMERE_PRICING_SECONDARY_BASE", tmtest::kClosedCatalogBase},
    };
    // A sanitizer build's programs check what the tests check, with the same
    // suppressions.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"})
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const fs::path& out_dir, const std::string& name)
    : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An X server or a backend is ended with the test however the test
    // ends, a kill from outside included.
    argv = ended_with_this_process(std::move(argv));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
    // Asked to end first, so that a server such as Xvfb removes its lock files.
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

bool Process::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

bool Process::wait_output(const std::string& text, std::chrono::milliseconds limit, bool from_stderr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Whether it ended is asked first: its output is then complete.
        const bool ended = !running();
        if ((from_stderr ? err() : out()).find(text) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string Process::out() const { return read_file(out_); }
std::string Process::err() const { return read_file(err_); }

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path candidate = fs::path(p.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

std::string write_long_session(const fs::path& home, const std::string& id, int count) {
    const fs::path session = home / ".claude/projects/-work-long" / (id + ".jsonl");
    fs::create_directories(session.parent_path());
    std::ofstream out(session);
    const std::string output(4000, 'x');
    std::string parent = "null";
    for (int i = 0; i < count; ++i) {
        const std::string uuid = "\"u" + std::to_string(i) + "\"";
        out << R"({"type":"user","uuid":)" << uuid << R"(,"parentUuid":)" << parent << R"(,"sessionId":")" << id
            << R"(","timestamp":"2026-02-04T00:00:00.000Z","cwd":"/work/long","isSidechain":false,"message":{"role":"user","content":"é )"
            << i << " " << output << "\"}}\n";
        parent = uuid;
    }
    return nlohmann::json{{"agent", "claude"}, {"path", session.string()}}.dump();
}

std::string call_value(const std::map<std::string, std::string>& env, const fs::path& out_dir,
                       const std::string& command, const std::string& args) {
    Process call({TM_CALL_BINARY, command, args}, env, out_dir, "call-" + command);
    if (call.wait_exit(std::chrono::seconds(120)) != std::optional<int>(0)) return {};
    const std::string out = call.out();
    const std::string_view head = R"({"ok":true,"value":)";
    if (!out.starts_with(head) || !out.ends_with("}\n")) return {};
    return out.substr(head.size(), out.size() - head.size() - 2);
}

}  // namespace tmtest
