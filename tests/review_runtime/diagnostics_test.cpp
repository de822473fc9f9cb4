// The diagnostics log: whole lines in place up to 32,768 bytes, one rotation
// beyond (replacing the earlier rotated file), never written through a
// directory or a link, and 24-character times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "review_runtime/diagnostics.hpp"
#include "util/utc_text.hpp"
#include "support/test_support.hpp"

namespace tallow {
namespace {

namespace fs = std::filesystem;
using tmtest::read_file;
using tmtest::TempDir;

// A line is the time, a space, the code and a line feed. A newly made log is readable and writable
// by its owner alone.
TEST(Diagnostics, FirstAppendCreatesTheLogWithOneLine) {
    TempDir dir;
    append_diagnostic(dir.path(), "DESKTOP_RUNTIME_LAUNCH");
    const std::string log = read_file(dir.path() / "desktop-diagnostics.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z DESKTOP_RUNTIME_LAUNCH\n)")))
        << log;
    EXPECT_EQ(fs::status(dir.path() / "desktop-diagnostics.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Diagnostics, FillsToTheLimitThenRotatesOnce) {
    TempDir dir;
    const fs::path log = dir.path() / "desktop-diagnostics.log";
    const fs::path rotated = dir.path() / "desktop-diagnostics.log.1";
    // 32,700 bytes leave room for one line of 60 (32,760) but not for a second, which would reach
    // 32,820.
    tmtest::write_bytes(log, std::string(32700, 'x'));
    // The first append must leave this older file as it is; the rotation at the second must
    // replace it.
    tmtest::write_bytes(rotated, "an earlier rotation\n");
    // 24 characters of time, a space, 34 of code and the line feed: 60 bytes.
    const std::string code(34, 'C');
    append_diagnostic(dir.path(), code);
    EXPECT_EQ(fs::file_size(log), 32760u);
    EXPECT_EQ(read_file(rotated), "an earlier rotation\n");

    append_diagnostic(dir.path(), code);
    EXPECT_EQ(fs::file_size(rotated), 32760u);
    EXPECT_EQ(read_file(rotated).substr(0, 32700), std::string(32700, 'x'));
    // The line that did not fit opens the new log whole, so no line is divided between the two
    // files.
    const std::string fresh = read_file(log);
    EXPECT_EQ(fresh.size(), 60u);
    EXPECT_TRUE(fresh.ends_with(" " + code + "\n"));
}

TEST(Diagnostics, RefusedPathsLeaveTheCodeOnStandardError) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"directory at the log's path", [](const fs::path& d) { fs::create_directory(d / "desktop-diagnostics.log"); }},
        {"link at the log's path",
         [](const fs::path& d) {
             // The link's target exists and is empty, so a write that followed the link would show
             // in it.
             tmtest::write_bytes(d / "elsewhere", "");
             fs::create_symlink(d / "elsewhere", d / "desktop-diagnostics.log");
         }},
        {"missing evidence folder", [](const fs::path& d) { fs::remove(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path evidence = dir.path() / "evidence";
        fs::create_directory(evidence);
        c.make(evidence);
        // Capture has to start before the append, since the code printed there is what the case
        // checks. It comes without a time.
        testing::internal::CaptureStderr();
        append_diagnostic(evidence, "DESKTOP_RUNTIME_READY");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "DESKTOP_RUNTIME_READY\n");
        // Only the link case makes this file.
        if (fs::exists(evidence / "elsewhere")) {
            EXPECT_EQ(read_file(evidence / "elsewhere"), "");
        }
    }
}

TEST(Diagnostics, TimesAlwaysHaveThreeFractionDigits) {
    EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
    // 42 milliseconds are written as 042, and a full second still gets .000, which keeps the width
    // at 24.
    EXPECT_EQ(format_utc_millis(1772352930042), "2026-03-01T08:15:30.042Z");
    EXPECT_EQ(format_utc_millis(1772352930000)->size(), 24u);
}

// 800 lines of 47 bytes are 37,600, more than one log holds, so the threads also meet a rotation.
// After 697 lines the log has 32,759 bytes and the next one rotates it; the other 103 go to the
// new file.
TEST(Diagnostics, ConcurrentAppendsWriteWholeLines) {
    TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) append_diagnostic(dir.path(), "DESKTOP_RUNTIME_EXITED");
        });
    for (auto& t : threads) t.join();
    std::string all;
    // The rotated file holds the earlier lines, so it is read first.
    if (fs::exists(dir.path() / "desktop-diagnostics.log.1")) all = read_file(dir.path() / "desktop-diagnostics.log.1");
    all += read_file(dir.path() / "desktop-diagnostics.log");
    std::istringstream lines(all);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        // Time, space and a code of 22 characters; getline has removed the line feed. Two lines
        // written into each other would fail here or in the count.
        ASSERT_EQ(line.size(), 24u + 1 + 22) << line;
        ++count;
    }
    EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace tallow
