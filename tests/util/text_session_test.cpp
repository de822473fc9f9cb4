#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/text_session.hpp"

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
    auto missing = dir.path() / "missing.jsonl";
    auto r = tallow::append_jsonl_entry(missing, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open session file: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(missing));
}
