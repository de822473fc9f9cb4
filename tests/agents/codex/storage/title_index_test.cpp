/*
 * Checks how the session index file is folded into one name and time per thread id, which lines
 * are passed over, and where reading ends.
 */
#include "agents/codex/storage/title_index.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace tallow;

TEST(CodexTitleIndex, ReadsLatestNamesAndSkipsWhatIsNotOne) {
    tmtest::TempDir dir;
    EXPECT_TRUE(read_session_index(dir.path()).empty());
    dir.write("session_index.jsonl",
              "{\"id\":\"a\",\"thread_name\":\"First\",\"updated_at\":\"2024-01-01T00:00:00Z\"}\n"
              "not json\n"
              "{\"id\":\"a\",\"thread_name\":\"  Second \"}\r\n"
              "{\"id\":\"b\",\"thread_name\":\"Kept\",\"updated_at\":\"2024-01-01T00:00:01.500Z\"}\n"
              "{\"id\":\"b\",\"thread_name\":\"   \"}\n"
              "{\"id\":\"\",\"thread_name\":\"empty id\"}\n"
              "{\"id\":7,\"thread_name\":\"number id\"}\n"
              "[\"c\",\"array\"]\n"
              "\"string\"\n"
              "\n"
              "{\"id\":\"d\",\"thread_name\":\"D\",\"updated_at\":12}\n"
              "{\"id\":\"e\",\"thread_name\":\"E\"}\n"
              "{\"id\":\"f\",\"thread_name\":\"\xff\"}\n"
              "{\"id\":\"g\",\"thread_name\":\"after bad bytes\"}\n");
    // The later `a` line wins with its name trimmed and, having no time, leaves none, while the
    // blank name for `b` changes nothing. 2024-01-01T00:00:01.500Z is 1704067201500 milliseconds
    // since 1970. The invalid byte in `f` ends the reading, so the well-formed `g` is absent.
    SessionIndex index = read_session_index(dir.path());
    EXPECT_EQ(index, (SessionIndex{{"a", {"Second", std::nullopt}},
                                   {"b", {"Kept", 1704067201500}},
                                   {"d", {"D", std::nullopt}},
                                   {"e", {"E", std::nullopt}}}));
}
