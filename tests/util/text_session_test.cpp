/*
 * Checks session name validation, the appending of JSON lines to a session file, and the creation
 * and replacement of whole files. The file tests work in a temporary folder and read the bytes
 * back after each call, so a refused call is checked both for its error and for leaving the file
 * as it was. One test lowers a limit of the whole process and restores it before looking at the
 * results.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/file_write.hpp"
#include "util/text_session.hpp"

#include <sys/resource.h>

#include <csignal>

// The limit counts characters, not bytes: 200 times a two-byte letter is 400 bytes and passes, and
// one more letter is too long. The ideographic space U+3000 is trimmed like an ASCII one.
TEST(ValidateSessionName, TrimsAndCountsCharacters) {
    EXPECT_EQ(*tallow::validate_session_name("  x  "), "x");
    EXPECT_EQ(tallow::validate_session_name(" \u3000 ").error(), "Name cannot be empty");
    std::string ok, tooLong;
    for (int i = 0; i < 200; ++i) ok += "\u00e9";
    tooLong = ok + "a";
    EXPECT_TRUE(tallow::validate_session_name(ok).has_value());
    EXPECT_EQ(tallow::validate_session_name(tooLong).error(), "Name too long");
}

TEST(AppendJsonlEntry, ClosesUnterminatedLastLine) {
    tmtest::TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\":1}", "{\"a\":1}\n{\"t\":2}\n"},
        {"{\"a\":1}\n", "{\"a\":1}\n{\"t\":2}\n"},
        {"", "{\"t\":2}\n"},
    };
    int i = 0;
    for (const auto& [before, after] : cases) {
        auto p = dir.write("s" + std::to_string(i++) + ".jsonl", before);
        ASSERT_TRUE(tallow::append_jsonl_entry(p, "{\"t\":2}"));
        EXPECT_EQ(tmtest::read_file(p), after);
    }
    // Appending does not create the file: the missing path gives an error and still does not exist
    // afterwards.
    auto missing = dir.path() / "missing.jsonl";
    auto r = tallow::append_jsonl_entry(missing, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open session file: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(AppendJsonlEntry, SeveralLinesLandTogetherOrNotAtAll) {
    tmtest::TempDir dir;
    auto p = dir.write("s.jsonl", "{\"a\":1}");
    ASSERT_TRUE(tallow::append_jsonl_entries(p, {"{\"b\":2}", "{\"c\":3}"}));
    EXPECT_EQ(tmtest::read_file(p), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");

    // A write cut short by the file size limit is taken back whole.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG, error 27, instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    const std::string before = tmtest::read_file(p);
    struct rlimit small = old;
    // The file holds 24 bytes, so the limit is 29. The two new lines need 25 bytes, so only the
    // first 5 fit. Only the soft limit is lowered, which lets the process raise it again.
    small.rlim_cur = before.size() + 5;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = tallow::append_jsonl_entries(p, {"{\"long\":\"0123456789\"}", "{}"});
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and signal handling are put back before the assertions, so a failing one cannot leave
    // them changed for later tests.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write rename entry: File too large (os error 27)");
    EXPECT_EQ(tmtest::read_file(p), before);
}

TEST(FileWrite, NewFilesNeverReplaceAndReplacementsKeepTheirMode) {
    tmtest::TempDir dir;
    ASSERT_TRUE(tallow::write_new_file(dir.path(), "n.jsonl", "new\n", 0640));
    EXPECT_EQ(tmtest::read_file(dir.path() / "n.jsonl"), "new\n");
    EXPECT_EQ(std::filesystem::status(dir.path() / "n.jsonl").permissions(), std::filesystem::perms(0640));
    auto again = tallow::write_new_file(dir.path(), "n.jsonl", "other\n", 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(tmtest::read_file(dir.path() / "n.jsonl"), "new\n");

    // No mode is passed here, so the 0640 checked below has to be carried over from the file being
    // replaced.
    ASSERT_TRUE(tallow::replace_regular_file(dir.path() / "n.jsonl", "replaced"));
    EXPECT_EQ(tmtest::read_file(dir.path() / "n.jsonl"), "replaced");
    EXPECT_EQ(std::filesystem::status(dir.path() / "n.jsonl").permissions(), std::filesystem::perms(0640));
    std::filesystem::create_symlink(dir.path() / "n.jsonl", dir.path() / "l.json");
    // A symbolic link is refused even though it leads to a regular file, and the file behind it
    // keeps its text.
    EXPECT_FALSE(tallow::replace_regular_file(dir.path() / "l.json", "x"));
    EXPECT_EQ(tmtest::read_file(dir.path() / "n.jsonl"), "replaced");
    // Only the two files: no temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
