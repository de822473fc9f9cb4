// The desktop window under Xvfb: the window "main" opens on the embedded page,
// the page calls a command and its stylesheet applies, a second start hands
// over and ends with 0, closing the window ends the process with 0, and local
// storage survives a restart.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <thread>

#include "shell/shell_process.hpp"

namespace {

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

Window wait_window(Display* dpy, const std::string& title) {
    for (int i = 0; i < 200; ++i) {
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
    tmtest::TempDir dir;
    auto env = tmtest::scratch_env(dir.path());
    Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, env, dir.path(),
                 "xvfb");
    ASSERT_TRUE(xvfb.wait_output("\n", tmtest::kProgramBound)) << xvfb.err();
    const std::string display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    env["DISPLAY"] = display;
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);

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
    XCloseDisplay(dpy);
}

}  // namespace
