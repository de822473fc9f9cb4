// A reply longer than one part reaches the page in the window whole: its
// first part leaves as soon as it is written (compressed where the page can
// inflate it, plain where it cannot), the page asks for the rest part by part
// through the window's message handler, as text cut between characters, and
// gets every message, the last member after them included, in exactly the
// bytes tallowmere-call prints. Runs the real window in this process under an Xvfb of
// its own (each test runs in a process of its own).
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_window.hpp"
#include "shell/lifecycle.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_process.hpp"
#include "util/dirs.hpp"
#include "util/sha256.hpp"

namespace tallow {
namespace {

using namespace std::chrono_literals;

// The value of a script in the page, as JSON text, once it is not "null".
std::string wait_value(DesktopWindow& window, const std::string& script, std::chrono::seconds limit) {
    const gint64 until = g_get_monotonic_time() + std::chrono::microseconds(limit).count();
    std::string value = "null";
    while (value == "null" && g_get_monotonic_time() < until) {
        bool done = false;
        window.evaluate(script, [&](std::string v) {
            value = v.empty() ? "null" : v;
            done = true;
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        if (value == "null") {
            const gint64 pause = g_get_monotonic_time() + 50000;
            while (g_get_monotonic_time() < pause) g_main_context_iteration(nullptr, FALSE);
        }
    }
    return value;
}

TEST(WindowLongReply, ArrivesWholeInParts) {
    if (tmtest::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    tmtest::TempDir dir;
    auto env = tmtest::scratch_env(dir.path());
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    for (const char* k : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT", "OTEL_LOG_RAW_API_BODIES"})
        ::unsetenv(k);
    tmtest::Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, env,
                         dir.path(), "xvfb");
    ASSERT_TRUE(xvfb.wait_output("\n", tmtest::kProgramBound)) << xvfb.err();
    ::setenv("DISPLAY", (":" + xvfb.out().substr(0, xvfb.out().find('\n'))).c_str(), 1);

    // About 20 MB of session (a reply of more than two parts), and one of
    // about 250 KB (a reply in one piece, long enough to go compressed).
    const std::pair<nlohmann::json, int> sessions[] = {
        {nlohmann::json::parse(tmtest::write_long_session(dir.path() / "home", "77777777-7777-4777-8777-777777777777", 5000)), 5000},
        {nlohmann::json::parse(tmtest::write_long_session(dir.path() / "home", "77777777-7777-4777-8777-777777777778", 60)), 60},
    };
    // The bytes tallowmere-call prints for each.
    std::vector<std::string> expected;
    for (const auto& [args, count] : sessions) {
        expected.push_back(sha256_hex(tmtest::call_value(env, dir.path(), "read_session", args.dump())));
        ASSERT_NE(expected.back(), sha256_hex(""));
    }

    int argc = 1;
    char name[] = "test";
    char* argv_storage[] = {name, nullptr};
    char** argv = argv_storage;
    ASSERT_TRUE(init_desktop_display(&argc, &argv));
    const AppContext ctx = build_app_context();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
        ShellApp app(loop);
        auto data_dir = app_data_dir();
        ASSERT_TRUE(data_dir);
        auto created = DesktopWindow::create(ctx, app, *data_dir);
        ASSERT_TRUE(created) << created.error();
        auto& window = **created;
        app.set_frontend(&window);
        setup_app(app);
        ASSERT_EQ(wait_value(window, "window.__TALLOWMERE__ ? true : null", 60s), "true");
        // The first part comes compressed where the page can inflate it, as
        // it is where it cannot; a page that takes the reply from its
        // pieces alone (taken) gets no value besides them.
        for (const std::string before : {"typeof DecompressionStream", "delete window.DecompressionStream"}) {
            for (const bool taken : {false, true}) {
                for (size_t i = 0; i < std::size(sessions); ++i) {
                    const auto& [args, count] = sessions[i];
                    SCOPED_TRACE(before + " " + std::to_string(count) + (taken ? " taken" : ""));
                    // The text as the page takes it in, piece by piece, hashed
                    // beside the value it parses to. The page is kept busy
                    // for a second once the second part begins, so that the
                    // third arrives whole meanwhile: it is still handed over
                    // a MiB at most at a time.
                    window.evaluate("window.__got = null; window.__before = String(" + before +
                                        "); window.__pieces = []; window.__partEnd = -1; window.__longest = 0; window.__busy = false; window.__TALLOWMERE__.invoke('read_session', " +
                                        args.dump() + ", { onText: (p, ended) => { window.__pieces.push(p); "
                                        "window.__longest = Math.max(window.__longest, p.length); "
                                        "if (window.__partEnd >= 0 && !window.__busy) { window.__busy = true; "
                                        "const until = Date.now() + 1000; while (Date.now() < until); } "
                                        "if (ended && window.__partEnd < 0) window.__partEnd = new TextEncoder()"
                                        ".encode(window.__pieces.join('')).length }, taken: " +
                                        (taken ? "true" : "false") +
                                        " }).then(v => { const w = v === undefined ? JSON.parse(window.__pieces.join('')) : v; "
                                        "return crypto.subtle.digest('SHA-256', "
                                        "new TextEncoder().encode(window.__pieces.join(''))).then(h => { "
                                        "window.__got = JSON.stringify([window.__before, typeof v, "
                                        "w.messages.length, w.messages[w.messages.length - 1].uuid, "
                                        "w.messages[w.messages.length >> 1].blocks[0].text.slice(0, 3), "
                                        "w.watchDigest !== undefined, Array.from(new Uint8Array(h), b => "
                                        "b.toString(16).padStart(2, '0')).join(''), window.__partEnd, window.__longest]) }) }, "
                                        "e => { window.__got = JSON.stringify(['error', String(e)]) })",
                                    [](std::string) {});
                    const std::string got = wait_value(window, "window.__got || null", 120s);
                    const auto value = nlohmann::json::parse(nlohmann::json::parse(got).get<std::string>());
                    EXPECT_EQ(value[0], before.starts_with("typeof") ? "function" : "true");
                    EXPECT_EQ(value.at(1), taken ? "undefined" : "object") << value;
                    EXPECT_EQ(value.at(2), count);
                    EXPECT_EQ(value.at(3), "u" + std::to_string(count - 1));
                    EXPECT_EQ(value.at(4), "é " + std::to_string(count / 2).substr(0, 1));
                    EXPECT_EQ(value.at(5), true);
                    EXPECT_EQ(value.at(6), expected[i]);
                    // The page shows a long reply's start from where the
                    // first part ends (2 MiB, less what the decoder holds
                    // back of a character cut there); a short reply has no parts.
                    const int part_end = value.at(7).get<int>();
                    if (count == 5000) EXPECT_TRUE(part_end > (2 << 20) - 4 && part_end <= (2 << 20)) << part_end;
                    else EXPECT_EQ(part_end, -1);
                    EXPECT_LE(value.at(8).get<int>(), 1 << 20);
                }
            }
        }
        // A part of a reply the page was never told of, or past a reply's
        // end, is refused.
        window.evaluate("window.__got = null; window.__TALLOWMERE__.invoke('read_session', " + sessions[0].first.dump() +
                            ").then(() => window.webkit.messageHandlers." + std::string(kReplyPartHandler) +
                            ".postMessage({ id: '1', offset: 0 })).then(() => 'answered', e => String(e))"
                            ".then(v => { window.__got = v })",
                        [](std::string) {});
        EXPECT_NE(wait_value(window, "window.__got", 120s).find("No such reply"), std::string::npos);
        app.set_frontend(nullptr);
        created->reset();
    }
    g_main_loop_unref(loop);
    // The display goes before its server does.
    gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace tallow
