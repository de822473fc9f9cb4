// A Secret Service of the test's own: a private D-Bus session bus (no service
// activation, so nothing starts behind the test's back) and, unless asked not
// to, GNOME Keyring on it with a fresh keyring unlocked, everything under a
// temp folder. The user's own bus and keyring are never reached: the runtime
// is handed this bus's address only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tmtest {

class SecretService {
public:
    // The schema and attribute under which the runtime keeps a data folder's key.
    static constexpr const char* kSchema = "dev.tallowmere.desktop.ReviewModelKey";

    explicit SecretService(bool with_keyring = true) {
        namespace fs = std::filesystem;
        home_ = dir_.path() / "home";
        run_ = dir_.path() / "run";
        fs::create_directories(home_);
        fs::create_directories(run_);
        ::chmod(run_.c_str(), 0700);
        address_ = "unix:path=" + (run_ / "bus").string();
        const fs::path conf = dir_.path() / "bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>"
                            << address_
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork"}, env(), std::nullopt);
        for (int i = 0; i < 500 && !fs::exists(run_ / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (with_keyring) start_keyring();
    }
    ~SecretService() {
        stop_keyring();
        end(bus_);
    }
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    // The bus address to hand to the runtime ("DBUS_SESSION_BUS_ADDRESS").
    const std::string& address() const { return address_; }
    const std::filesystem::path& runtime_dir() const { return run_; }
    // Whether the keyring answered and its default collection is unlocked.
    bool ready() const { return ready_; }

    // GNOME Keyring goes away; the bus stays, so that a caller gets "no such
    // service" at once.
    void stop_keyring() { end(keyring_); }

    // The key kept for `data_folder`, read as another client of the keyring
    // reads it; none when there is none (or no keyring answers).
    std::optional<std::string> lookup(const std::string& data_folder) const {
        auto r = run({"/usr/bin/secret-tool", "lookup", "xdg:schema", kSchema, "data-folder", data_folder});
        if (!r || r->first != 0) return std::nullopt;
        return r->second;
    }
    // Puts a key into the keyring as another client would (the runtime's own
    // item when `data_folder` is its folder).
    bool store(const std::string& data_folder, const std::string& key) const {
        auto r = run({"/usr/bin/secret-tool", "store", "--label=test", "xdg:schema", kSchema, "data-folder",
                      data_folder},
                     key);
        return r && r->first == 0;
    }

private:
    std::vector<std::string> env() const {
        return {"HOME=" + home_.string(),
                "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                "XDG_RUNTIME_DIR=" + run_.string(),
                "DBUS_SESSION_BUS_ADDRESS=" + address_,
                "PATH=/usr/bin:/bin"};
    }

    void start_keyring() {
        // The password of this throw-away keyring only, which the test never needs again.
        keyring_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, env(),
                         std::string("test-keyring"));
        // Ready once the default collection answers unlocked.
        for (int i = 0; i < 200 && !ready_; ++i) {
            auto r = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                          "string:org.freedesktop.Secret.Collection", "string:Locked"});
            ready_ = r && r->first == 0 && r->second.find("boolean false") != std::string::npos;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Starts a program with exactly `env`; its standard input is `input`
    // (then closed) or nothing, its output goes to `out` or nowhere.
    pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_lines,
                const std::optional<std::string>& input, const std::string* out = nullptr) const {
        int in[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out ? out->c_str() : "/dev/null",
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv, envp;
        // Ended with the test however it ends, so that no bus or keyring
        // daemon outlives a test that was killed.
        std::vector<std::string> a = ended_with_this_process(args), e = env_lines;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        if (input) (void)!::write(in[1], input->data(), input->size());
        ::close(in[1]);
        return pid;
    }

    // Runs a client of the bus to its end (at most 10 s): exit code and output.
    std::optional<std::pair<int, std::string>> run(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input = std::nullopt) const {
        const std::string out = (dir_.path() / ("out-" + std::to_string(++runs_))).string();
        const pid_t pid = spawn(args, env(), input ? input : std::optional<std::string>(""), &out);
        if (pid <= 0) return std::nullopt;
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::string text = read_file(out);
                std::filesystem::remove(out);
                return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }

    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    TempDir dir_;
    std::filesystem::path home_, run_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    bool ready_ = false;
    mutable int runs_ = 0;
};

}  // namespace tmtest
