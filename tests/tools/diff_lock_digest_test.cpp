// The line diff, the tool-change lock and the plan digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/test_support.hpp"
#include "tools/change_lock.hpp"
#include "tools/line_diff.hpp"
#include "tools/plan_digest.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// Both ends are included and each line ends in "\n", so lines(1, 3) gives "l1\nl2\nl3\n". With
// from greater than to the loop never runs and the text is empty.
std::string lines(int from, int to, const std::string& prefix = "l") {
    std::string out;
    for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// Kinds of the hunks' lines, one word per line, hunks separated by "|".
std::string shape(const tallow::TextDiff& d) {
    std::string out;
    for (const auto& h : d.hunks) {
        if (!out.empty()) out += "|";
        out += std::to_string(h.oldStart) + "," + std::to_string(h.newStart) + ":";
        // Only the first letter is kept, which works as long as the kinds begin with different
        // letters: "add" gives a, and the expected shapes use c for unchanged and d for removed
        // lines.
        for (const auto& l : h.lines) out += l.kind[0];
    }
    return out;
}

}  // namespace

TEST(LineDiff, Cases) {
    struct Case {
        std::string name, old_text, new_text;
        uint64_t plus, minus;
        std::string shape;
    } cases[] = {
        {"equal", "a\nb\n", "a\nb\n", 0, 0, ""},
        {"empty against three", "", "a\nb\nc", 3, 0, "0,1:aaa"},
        {"line ends", "a\r\nb\r\n", "a\nb", 0, 0, ""},
        {"trailing space", "a\nb\n", "a\nb \n", 1, 1, "1,1:cda"},
        {"one in the middle", lines(1, 20), lines(1, 9) + "X\n" + lines(11, 20), 1, 1, "7,7:cccdaccc"},
        // Six unchanged lines between two changes: one hunk; seven: two.
        {"six apart", lines(1, 20), lines(1, 4) + "X\n" + lines(6, 11) + "Y\n" + lines(13, 20), 2, 2,
         "2,2:cccdaccccccdaccc"},
        {"seven apart", lines(1, 20), lines(1, 4) + "X\n" + lines(6, 12) + "Y\n" + lines(14, 20), 2, 2,
         "2,2:cccdaccc|10,10:cccdaccc"},
    };
    for (const auto& c : cases) {
        auto d = tallow::text_diff(c.old_text, c.new_text);
        EXPECT_EQ(d.plus, c.plus) << c.name;
        EXPECT_EQ(d.minus, c.minus) << c.name;
        EXPECT_EQ(shape(d), c.shape) << c.name;
        EXPECT_FALSE(d.truncated || d.clipped) << c.name;
    }
    // With no old text the hunk's old start is 0, and an added line has no old number, so oldNo
    // must come out as null rather than 0.
    auto three = tallow::text_diff("", "a\nb\nc");
    tallow::JsonWriter w;
    tallow::write_json(w, three);
    // The whole string is compared, so member names, their order and the nulls are all fixed by
    // this test.
    EXPECT_EQ(w.take(),
              R"({"plus":3,"minus":0,"truncated":false,"hunks":[{"oldStart":0,"newStart":1,"lines":[)"
              R"({"kind":"add","oldNo":null,"newNo":1,"text":"a"},{"kind":"add","oldNo":null,"newNo":2,"text":"b"},)"
              R"({"kind":"add","oldNo":null,"newNo":3,"text":"c"}]}],"clipped":false})");
}

TEST(LineDiff, Limits) {
    // 801 lines: nothing computed.
    auto big = tallow::text_diff(lines(1, 801), "x\n");
    EXPECT_TRUE(big.truncated);
    // Past the line limit the counts stay zero, so a reader has to look at truncated before taking
    // zero to mean that the texts are equal.
    EXPECT_EQ(big.plus + big.minus, 0u);
    EXPECT_TRUE(big.hunks.empty());
    EXPECT_FALSE(tallow::text_diff(lines(1, 800), "x\n").truncated);

    // 500 changed lines: hunks hold exactly 400, all changes still counted.
    auto clipped = tallow::text_diff(lines(1, 250, "a"), lines(1, 250, "b"));
    // The two texts share no line, so 250 removed and 250 added make the 500 changes. Clipping
    // shortens only what the hunks show, not the counts.
    EXPECT_TRUE(clipped.clipped);
    EXPECT_EQ(clipped.plus, 250u);
    EXPECT_EQ(clipped.minus, 250u);
    size_t shown = 0;
    // The lines are summed over the hunks because the limit of 400 holds for the whole diff.
    for (const auto& h : clipped.hunks) shown += h.lines.size();
    EXPECT_EQ(shown, 400u);
}

TEST(ToolChangeLock, FaultMarksItUnusable) {
    // The lock between processes lives in the data folder: a folder of the test's own.
    tmtest::TempDir t;
    tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", (t.path() / "data").c_str());
    // Declared last, so it is destroyed first, while the variable and the folder it depends on
    // still exist.
    tallow::ToolChangeLock lock;
    using R = std::expected<int, std::string>;
    // A refusal that the callable returns is passed on word for word and leaves the lock usable;
    // only a thrown exception spoils it.
    EXPECT_EQ(lock.run(tallow::ToolChangeKind::mcp, [] { return R(std::unexpect, "ordinary refusal"); }).error(),
              "ordinary refusal");
    EXPECT_EQ(*lock.run(tallow::ToolChangeKind::skill, [] { return R(1); }), 1) << "still usable";
    // The exception must not leave run(): it comes back as an error whose text names the kind of
    // change. The lambda needs its return type written out because its body returns nothing.
    EXPECT_EQ(lock.run(tallow::ToolChangeKind::skill, []() -> R { throw std::runtime_error("fault"); }).error(),
              "Skill changes unavailable");
    EXPECT_FALSE(lock.usable());
    bool ran = false;
    // The fault came from a Skill change, yet MCP changes are refused too: one state serves both
    // kinds and only the message differs. The callable must not run at all, which ran records.
    EXPECT_EQ(lock.run(tallow::ToolChangeKind::mcp, [&] { ran = true; return R(1); }).error(), "MCP changes unavailable");
    EXPECT_EQ(lock.run(tallow::ToolChangeKind::skill, [&] { ran = true; return R(1); }).error(), "Skill changes unavailable");
    EXPECT_FALSE(ran);
}

TEST(PlanDigest, DocumentsAndRefusals) {
    const std::vector<fs::path> roots{"/h/.claude/skills", "/h/.agents/skills"};
    const std::vector<tallow::PlanStep> steps{{"unlink", "/h/.claude/skills/x", fs::path("/h/.agents/skills/x"), std::nullopt, false}};
    // Given with b first, but a std::map iterates by key, so the digest's JSON lists /h/a before
    // /h/b.
    const std::map<std::string, std::string> fps{{"/h/b", "2"}, {"/h/a", "1"}};
    auto d = tallow::unlink_plan_digest("/h/.claude/skills/x", roots, steps, fps);
    ASSERT_TRUE(d);
    // The digest is the SHA-256 of a compact JSON array: a head with the operation and its
    // arguments, the roots in the order given, the steps, an empty array, and the fingerprints.
    // Changing the order or a member name changes every digest.
    EXPECT_EQ(*d, tallow::sha256_hex(
                      R"([["unlink","/h/.claude/skills/x"],["/h/.claude/skills","/h/.agents/skills"],)"
                      R"([{"kind":"unlink","path":"/h/.claude/skills/x","target":"/h/.agents/skills/x","note":null,"done":false}],)"
                      R"([],{"/h/a":"1","/h/b":"2"}])"));
    // The same inputs give the same digest; a changed fingerprint another.
    EXPECT_EQ(*tallow::unlink_plan_digest("/h/.claude/skills/x", roots, steps, fps), *d);
    // Only the value for /h/b differs, 3 instead of 2, and that has to be enough for another
    // digest.
    EXPECT_NE(*tallow::unlink_plan_digest("/h/.claude/skills/x", roots, steps, {{"/h/a", "1"}, {"/h/b", "3"}}), *d);

    // An absent optional is written as null and empty lists keep their places, so the array has
    // five elements whatever is missing.
    EXPECT_EQ(*tallow::toggle_plan_digest("pdf", "/s", std::nullopt, true, {}, {}, {}),
              tallow::sha256_hex(R"([["toggle","pdf","/s",null,true],[],[],[],{}])"));
    EXPECT_EQ(*tallow::delete_plan_digest("pdf", false, {}, {}, {}),
              tallow::sha256_hex(R"([["delete","pdf",false],[],[],[],{}])"));
    EXPECT_EQ(*tallow::delete_body_plan_digest("pdf", "/b", {}, {}, {}),
              tallow::sha256_hex(R"([["deleteBody","pdf","/b"],[],[],[],{}])"));

    // A path that is not UTF-8 cannot be written as JSON.
    const std::string bad = "/h/\xff/skills";
    // The byte 0xff occurs in no UTF-8 text. Here it sits in a root, below in a key of the
    // fingerprints; both must return an error instead of a digest.
    EXPECT_EQ(tallow::unlink_plan_digest("/x", {fs::path(bad)}, {}, {}).error(), "Cannot prepare tool change");
    EXPECT_EQ(tallow::unlink_plan_digest("/x", {}, {}, {{bad, "f"}}).error(), "Cannot prepare tool change");
}
