/*
 * Pins the exact JSON of project and session listings, key order included, by comparing strings. A
 * shared helper runs a value through the writer, and the tests then fill in optional fields to see
 * how the output changes.
 */
#include "agents/model/listing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tallow;

template <typename T>
std::string json(const T& v) {
    JsonWriter w;
    write_json(w, v);
    return w.take();
}

TEST(ListingJson, ProjectRows) {
    // The two empty optionals at the end leave their keys out altogether, unlike a session's cwd
    // and created, which are written as null.
    ProjectSummary p{"-home-a", "/home/a", 2, 1700000000000, true, false, std::nullopt, std::nullopt};
    EXPECT_EQ(json(p), R"({"dirName":"-home-a","displayPath":"/home/a","sessionCount":2,"lastModified":1700000000000,)"
                       R"("exists":true,"bookmarked":false})");
    p.parentDirName = "-home";
    p.worktreeName = "wt";
    EXPECT_EQ(json(std::vector<ProjectSummary>{p}),
              R"([{"dirName":"-home-a","displayPath":"/home/a","sessionCount":2,"lastModified":1700000000000,)"
              R"("exists":true,"bookmarked":false,"parentDirName":"-home","worktreeName":"wt"}])");
    EXPECT_EQ(json(std::vector<ProjectSummary>{}), "[]");
}

TEST(ListingJson, SessionRowsAndPages) {
    SessionSummary s;
    s.id = "s1";
    s.fileName = "s1.jsonl";
    s.path = "/p/s1.jsonl";
    s.title = "(untitled session)";
    s.modified = 5;
    s.size = 10;
    s.messageCount = 3;
    // The first piece needs the delimiter j because the title ends in a parenthesis followed by a
    // quote, which would close a plain raw string.
    const std::string row =
        R"j({"id":"s1","fileName":"s1.jsonl","path":"/p/s1.jsonl","title":"(untitled session)","cwd":null,)j"
        R"("created":null,"modified":5,"size":10,"messageCount":3,"codexAppListRank":null,"codexAppListScanned":0,)"
        R"("codexAppFirstPageSize":50,"codexAppFirstPagePosition":0,"codexInternal":false,"codexArchived":false})";
    EXPECT_EQ(json(s), row);
    // The total is written as given, not counted from the rows: 7 beside one row, or none.
    EXPECT_EQ(json(SessionList{7, {s}}), R"({"total":7,"sessions":[)" + row + "]}");
    EXPECT_EQ(json(SessionList{7, {}}), R"({"total":7,"sessions":[]})");
    s.cwd = "/w";
    s.created = "2025-01-01T00:00:00Z";
    EXPECT_NE(json(s).find(R"("cwd":"/w","created":"2025-01-01T00:00:00Z")"), std::string::npos);
}

}  // namespace
