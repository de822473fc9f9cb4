#include "e2e/call_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace tme2e {

CallHome::CallHome() : home_(dir_.path() / "home"), data_(dir_.path() / "data") {
    fs::create_directories(home_);
    const char* path = std::getenv("PATH");
    env_["PATH"] = path ? path : "/usr/bin:/bin";
    env_["HOME"] = home_.string();
    env_["TALLOWMERE_TEST_HOME"] = home_.string();
    env_["TALLOWMERE_DATA_DIR"] = data_.string();
    env_["LANG"] = "C.UTF-8";
}

fs::path CallHome::write(const std::string& rel, const std::string& content) const {
    return dir_.write("home/" + rel, content);
}

CallReply CallHome::call(const std::string& command, const std::string& json,
                         const std::vector<std::string>& options) const {
    std::vector<std::string> args{TM_CALL_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(command);
    args.push_back(json);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_)
        if (v) env_text.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    static int counter = 0;
    const fs::path out = dir_.path() / ("out-" + std::to_string(++counter));
    const fs::path err = dir_.path() / ("err-" + std::to_string(counter));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start tallowmere-call");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }

    CallReply r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.stdout_text = tmtest::read_file(out);
    r.stderr_text = tmtest::read_file(err);
    auto parsed = nlohmann::json::parse(r.stdout_text, nullptr, false);
    if (parsed.is_object() && parsed.contains("ok")) {
        r.ok = parsed["ok"] == true;
        if (r.ok)
            r.value = parsed["value"];
        else if (parsed["error"].is_string())
            r.error = parsed["error"].get<std::string>();
    }
    return r;
}

}  // namespace tme2e
