/*
 * Runs a table of small diff texts through parse_unified_diff and compares the returned hunks,
 * down to each line's kind, numbers and text.
 */
#include <gtest/gtest.h>

#include "agents/model/unified_diff.hpp"

using tallow::DiffHunk;
using tallow::DiffLine;

namespace {
// An added line has no place in the old file, so its old number is nullopt; del mirrors this.
DiffLine add(uint32_t n, const char* t) { return {"add", std::nullopt, n, t}; }
DiffLine del(uint32_t o, const char* t) { return {"del", o, std::nullopt, t}; }
DiffLine ctx(uint32_t o, uint32_t n, const char* t) { return {"ctx", o, n, t}; }
}  // namespace

TEST(ParseUnifiedDiff, Cases) {
    struct Case {
        const char* in;
        std::vector<DiffHunk> out;
    };
    const Case cases[] = {
        {"", {}},
        {"just text\n+added\n", {}},
        {"--- a/f\n+++ b/f\n@@ -1 +1 @@ fn\n-a\n+b\n", {{1, 1, {del(1, "a"), add(1, "b")}}}},
        {"@@ -0,0 +1,3 @@\n+x\n+y\n", {{0, 1, {add(1, "x"), add(2, "y")}}}},
        {"@@ -3,2 +5,3 @@\r\n c\r\n\r\n\\ No newline\n--- x\n+++ y\nlast\r",
         {{3, 5, {ctx(3, 5, "c"), ctx(4, 6, ""), ctx(5, 7, "\\ No newline"), del(6, "-- x"), add(8, "++ y"),
                  ctx(7, 9, "last\r")}}}},
        {"@@ -1,2 @@\n@@ -x,2 +1,2 @@\n@@ -1,1 +2,1 @@\n@@ -1,2 @@\n@@ -1  +1 @@\n",
         {{1, 2, {ctx(1, 2, "@@ -1,2 @@"), ctx(2, 3, "@@ -1  +1 @@")}}}},
        {"@@ -1 +1 @@\n@@ -+7,1 +9 extra @@\n x", {{1, 1, {}}, {7, 9, {ctx(7, 9, "x")}}}},
        {"@@ -4294967296 +1 @@\n+a\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tallow::parse_unified_diff(c.in), c.out) << c.in;
}
