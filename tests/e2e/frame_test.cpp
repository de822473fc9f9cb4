/*
 * Runs the call program and checks the frame around its answers: one line of JSON with ok and a
 * value or an error, and an exit status of 0 or 1. Each test has its own CallHome, whose
 * environment settings carry over from one call to the next, so the order of the set_env lines
 * matters. Commands that may not be registered yet lead to a skip instead of a failure.
 */
#include <gtest/gtest.h>

#include "e2e/call_runner.hpp"

using tme2e::CallHome;

TEST(CallFrame, DataDirectoryFollowsTheEnvironment) {
    CallHome h;
    auto r = h.call("data_directory");
    EXPECT_EQ(r.exit_code, 0);
    // Compared byte for byte, so key order, spacing and the single line end are part of the
    // contract.
    EXPECT_EQ(r.stdout_text, "{\"ok\":true,\"value\":\"" + h.data_dir().string() + "\"}\n");

    h.set_env("TALLOWMERE_DATA_DIR", std::nullopt);
    EXPECT_EQ(h.call("data_directory").value, (h.home() / ".local/share/dev.tallowmere.desktop").string());
    // An empty value counts as unset and gives the same folder as the step before. It stays empty
    // below, which lets XDG_DATA_HOME decide.
    h.set_env("TALLOWMERE_DATA_DIR", "");
    EXPECT_EQ(h.call("data_directory").value, (h.home() / ".local/share/dev.tallowmere.desktop").string());
    h.set_env("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(h.call("data_directory").value, "/xdg/dev.tallowmere.desktop");

    // Neither a test home, nor $HOME: the password database still names one.
    h.set_env("TALLOWMERE_TEST_HOME", std::nullopt);
    h.set_env("HOME", std::nullopt);
    h.set_env("XDG_DATA_HOME", std::nullopt);
    auto fallback = h.call("data_directory");
    EXPECT_EQ(fallback.exit_code, 0);
    // Only the ending is fixed, since the home folder depends on the account running the test.
    EXPECT_TRUE(fallback.value.get<std::string>().ends_with("/.local/share/dev.tallowmere.desktop"));
}

TEST(CallFrame, FixedTextsAndExitStatus) {
    CallHome h;
    struct Case {
        const char* command;
        const char* json;
        std::string error;
    };
    // Names are matched exactly: the trailing space is kept, hence two spaces in the first error.
    // The poster command gives its fixed text even when the arguments are not JSON.
    const Case cases[] = {
        {"data_directory ", "{}", "Command data_directory  not found"},
        {"DATA_DIRECTORY", "{}", "Command DATA_DIRECTORY not found"},
        {"no_such_command", "{}", "Command no_such_command not found"},
        {"local_video_poster", "{}", "Local video previews are unavailable in Lumen1"},
        {"local_video_poster", "not json at all", "Local video previews are unavailable in Lumen1"},
    };
    for (const auto& c : cases) {
        auto r = h.call(c.command, c.json);
        EXPECT_EQ(r.exit_code, 1) << c.command;
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.error, c.error) << c.command;
        EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 1) << c.command;
    }
    for (const char* ok : {"cancel_search", "window_exit_app"}) {
        auto r = h.call(ok, "{\"ignored\":1}");
        EXPECT_EQ(r.stdout_text, "{\"ok\":true,\"value\":null}\n") << ok;
        EXPECT_EQ(r.exit_code, 0) << ok;
    }
}

// These commands come with their readers; until then the frame answers that they
// are unknown.
TEST(CallFrame, ArgumentErrorsOfRegisteredCommands) {
    CallHome h;
    if (h.call("read_session").error == "Command read_session not found") GTEST_SKIP() << "read_session not registered";
    EXPECT_EQ(h.call("read_session", "{}").error,
              "invalid args `agent` for command `read_session`: command read_session missing required key agent");
    // A skip here leaves the test after the read_session check has already run.
    if (h.call("list_sessions").error == "Command list_sessions not found") GTEST_SKIP() << "list_sessions not registered";
    // Both limits are valid JSON numbers but not whole numbers from zero up, and the other
    // arguments are filled in so that the error names limit.
    for (const char* limit : {"2.5", "-1"}) {
        auto r = h.call("list_sessions",
                        std::string(R"({"agent":"claude","projectKey":"p","offset":0,"limit":)") + limit + "}");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.error.starts_with("invalid args `limit` for command `list_sessions`: ")) << r.error;
    }
}
