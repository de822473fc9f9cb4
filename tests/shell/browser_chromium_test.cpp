// One headless Chromium run against the browser backend: the printed URL opens
// the page, the script bridge calls a command over the cookie-held token, and
// the page is a secure context with local storage.
#include <gtest/gtest.h>

#include <regex>

#include "shell/shell_process.hpp"

namespace {

using namespace std::chrono_literals;
using tmtest::Process;

TEST(BrowserChromium, PageCallsACommandThroughTheBridge) {
    const std::string chromium = tmtest::find_program("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    tmtest::TempDir dir;
    auto env = tmtest::scratch_env(dir.path());
    Process shell({TM_SHELL_BINARY, "--browser"}, env, dir.path(), "tallowmere");
    ASSERT_TRUE(shell.wait_output("?token=", tmtest::kProgramBound)) << shell.err();
    std::smatch m;
    const std::string printed = shell.out();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})")));

    Process browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + (dir.path() / "chromium").string(), "--virtual-time-budget=5000",
                     "--dump-dom", m[0].str()},
                    env, dir.path(), "chromium");
    ASSERT_EQ(browser.wait_exit(90s), std::optional<int>(0)) << browser.err();
    const std::string dom = browser.out();
    EXPECT_NE(dom.find(R"(data-caps="crypto.subtle randomUUID localStorage")"), std::string::npos) << dom;
    // Answered: a value, or the dispatcher's error text, but not still waiting.
    EXPECT_TRUE(std::regex_search(dom, std::regex(R"re(id="answer" data-state="(ok|error)")re"))) << dom;
    EXPECT_NE(shell.err().find("ipc list_projects"), std::string::npos);
    EXPECT_EQ(shell.err().find("refused"), std::string::npos) << shell.err();
}

}  // namespace
