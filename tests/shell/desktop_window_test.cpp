// The desktop window under Xvfb: the window "main" opens on the embedded page,
// the page calls a command and its stylesheet applies, a second start hands
// over and ends with 0, closing the window ends the process with 0, local
// storage survives a restart, and a termination signal ends the window's
// program as closing does.
// GoogleTest and the HTTP library come before Xlib, whose macros (None, Bool,
// Success) would break them.
#include <gtest/gtest.h>

#include "support/fake_runtime.hpp"
#include <sqlite3.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "shell/shell_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::Process;

Window find_window(Display* dpy, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

// Bounded as a program's start is elsewhere: a sanitizer build on a busy
// machine can take well over ten seconds to map its first window.
Window wait_window(Display* dpy, const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + tmtest::kProgramBound;
    while (std::chrono::steady_clock::now() < until) {
        if (Window w = find_window(dpy, DefaultRootWindow(dpy), title)) return w;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// What the window manager does when the close button is pressed.
void request_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

// Starts Xvfb (kept in `xvfb`), puts its display into `env` and opens it;
// null when it did not start.
Display* open_display(std::map<std::string, std::string>& env, const fs::path& dir, std::optional<Process>& xvfb) {
    xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten",
                                          "tcp"},
                 env, dir, "xvfb");
    if (!xvfb->wait_output("\n", tmtest::kProgramBound)) return nullptr;
    env["DISPLAY"] = ":" + xvfb->out().substr(0, xvfb->out().find('\n'));
    // A window that goes while the tree is walked (the program before ending)
    // is no error of the test's: Xlib's default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(env["DISPLAY"].c_str());
}

// A scratch environment whose display is an Xvfb of its own, opened.
struct Screen {
    tmtest::TempDir dir;
    std::map<std::string, std::string> env = tmtest::scratch_env(dir.path());
    std::optional<Process> xvfb;
    Display* dpy = open_display(env, dir.path(), xvfb);
    ~Screen() {
        if (dpy) XCloseDisplay(dpy);
    }
};

// A value the page stored in local storage (WebKit keeps it as UTF-16). Opened
// for writing so that SQLite can take in the write-ahead log WebKit left.
std::string local_storage_value(const std::filesystem::path& db, const std::string& key) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT value FROM ItemTable WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
                int n = sqlite3_column_bytes(st, 0);
                for (int i = 0; i + 1 < n; i += 2) out += static_cast<char>(p[i]);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

TEST(DesktopWindow, OpensHandsOverClosesAndKeepsLocalStorage) {
    if (tmtest::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    Screen screen;
    ASSERT_NE(screen.dpy, nullptr) << (screen.xvfb ? screen.xvfb->err() : "");
    auto& [dir, env, xvfb, dpy] = screen;

    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        Process first({TM_SHELL_BINARY}, env, dir.path(), "first" + std::to_string(launch));
        ASSERT_TRUE(first.wait_output("ipc list_projects", tmtest::kProgramBound, true)) << first.err();
        Window w = wait_window(dpy, "Tallowmere");
        ASSERT_NE(w, 0u);
        XWindowAttributes attrs;
        ASSERT_TRUE(XGetWindowAttributes(dpy, w, &attrs));
        EXPECT_EQ(attrs.width, 1360);
        EXPECT_EQ(attrs.height, 850);
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(dpy, w, &hints, &supplied));
        EXPECT_TRUE(hints.flags & PMinSize);
        EXPECT_EQ(hints.min_width, 880);
        EXPECT_EQ(hints.min_height, 560);

        if (launch == 1) {
            Process second({TM_SHELL_BINARY, "--some-arg", "file.jsonl"}, env, dir.path(), "second");
            EXPECT_EQ(second.wait_exit(tmtest::kProgramBound), std::optional<int>(0)) << second.err();
            EXPECT_TRUE(first.wait_output("a later start handed over", tmtest::kProgramBound, true));
        }

        request_close(dpy, w);
        EXPECT_EQ(first.wait_exit(tmtest::kProgramBound), std::optional<int>(0)) << first.err();

        const auto db = dir.path() / "data" / "webview" / "localstorage" / "tallowmere_localhost_0.localstorage";
        EXPECT_EQ(local_storage_value(db, "tallowmere:launches"), std::to_string(launch));
        EXPECT_EQ(local_storage_value(db, "tallowmere:capabilities"), "crypto.subtle randomUUID localStorage");
        // The stylesheet applied (WebKit refuses one whose response lacks its type).
        EXPECT_EQ(local_storage_value(db, "tallowmere:body-background"), "rgb(250, 250, 247)");
    }
}

// Whether anything accepts connections on the Unix socket `path`.
bool listened_on(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    const std::string stat = tmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// SIGTERM, SIGINT and SIGHUP end the window's program the way closing the
// window does: the review runtime it started is stopped and logged, nothing
// of it is left, and the status is 0.
TEST(DesktopWindow, ATerminationSignalEndsItAsClosingDoes) {
    if (tmtest::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    Screen screen;
    ASSERT_NE(screen.dpy, nullptr) << (screen.xvfb ? screen.xvfb->err() : "");
    auto& [dir, env, xvfb, dpy] = screen;

    // A review runtime of the test's own: a script that notes its process id
    // and waits on its standard input; the port answers once it has run.
    const fs::path resource = dir.path() / "resources";
    const fs::path exe = resource / "review-runtime/bin/tallowmere-review-runtime";
    tmtest::write_bytes(exe, "#!/bin/sh\necho $$ > \"$TALLOWMERE_DATA_DIR/started\"\nexec /bin/cat\n");
    fs::permissions(exe, fs::perms::owner_all);
    env["TALLOWMERE_RESOURCE_DIR"] = resource.string();
    const fs::path data = env.at("TALLOWMERE_DATA_DIR");
    const fs::path log = data / "evidence/desktop-diagnostics.log";

    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signum));
        fs::remove(log);
        fs::remove(data / "started");
        const int port = tmtest::free_loopback_port();
        env["TALLOWMERE_API_PORT"] = std::to_string(port);
        tmtest::FakeRuntime runtime(data / "evidence", port);
        runtime.start_when(data / "started");
        Process program({TM_SHELL_BINARY}, env, dir.path(), std::string("program-") + sigabbrev_np(signum));
        ASSERT_NE(wait_window(dpy, "Tallowmere"), 0u) << program.err();
        const fs::path guard = fs::path(env.at("XDG_RUNTIME_DIR")) / "dev.tallowmere.desktop.sock";
        EXPECT_TRUE(listened_on(guard));
        const auto ready_by = std::chrono::steady_clock::now() + tmtest::kProgramBound;
        while (std::chrono::steady_clock::now() < ready_by &&
               tmtest::read_file(log).find(" DESKTOP_RUNTIME_READY\n") == std::string::npos)
            std::this_thread::sleep_for(50ms);
        const pid_t runtime_pid = std::stoi(tmtest::read_file(data / "started"));

        ASSERT_EQ(::kill(program.pid(), signum), 0);
        EXPECT_EQ(program.wait_exit(tmtest::kProgramBound), std::optional<int>(0)) << program.err();
        std::vector<std::string> codes;
        const std::string lines = tmtest::read_file(log);
        for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
            codes.push_back(lines.substr(at + 25, lines.find('\n', at) - at - 25));
        EXPECT_EQ(codes, (std::vector<std::string>{"DESKTOP_RUNTIME_LAUNCH", "DESKTOP_RUNTIME_READY",
                                                   "DESKTOP_RUNTIME_EXITED"}));
        EXPECT_TRUE(ended(runtime_pid));
        EXPECT_FALSE(listened_on(guard)) << "the single-instance socket still answers";
    }
}

}  // namespace
