// tools_scan_skills through tallowmere-call on a small Skills home: one Skill
// reached through a link, duplicates, badges, risk, descriptions, the body
// listing limits and the argument refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns a pointer into scan, or null when no Skill has that directory name; scan must stay alive
// while the result is in use.
const json* skill_named(const json& scan, const std::string& name) {
    for (const auto& s : scan["skills"])
        if (s["name"] == name) return &s;
    return nullptr;
}

}  // namespace

TEST(ToolsScanSkills, InventoryOfAHome) {
    tme2e::CallHome h;
    const fs::path H = h.home();
    const std::string shared = (H / ".agents/skills").string(), claude = (H / ".claude/skills").string();
    h.write(".agents/skills/foo/SKILL.md", "---\nname: foo\ndescription: \"Does foo\"\n---\n");
    // This is only written as text. The destructive command in it is what raises the risk of foo
    // to critical.
    h.write(".agents/skills/foo/scripts/clean.sh", "rm -rf /\n");
    fs::create_directories(H / ".claude/skills");
    fs::create_directory_symlink(H / ".agents/skills/foo", H / ".claude/skills/foo");
    fs::create_directory_symlink(H / ".claude/skills/foo", H / ".claude/skills/chain");  // link to link
    // Two stores hold a Skill of the same name. Their contents differ by the README, and they
    // still count as duplicates.
    h.write(".agents/skills/dup/SKILL.md", "x");
    h.write(".cc-switch/skills/dup/SKILL.md", "x");
    h.write(".cc-switch/skills/dup/README.md", "x");
    // The target gone is never created, so this link stays broken.
    fs::create_directory_symlink(H / ".agents/skills/gone", H / ".claude/skills/dead");
    // 401 files listed as 400.
    for (int i = 0; i < 401; ++i) h.write(".skills-manager/skills/many/f" + std::to_string(i), "");
    // Brings the files outside .git to 402, so the listing has to stop at its limit and say so.
    h.write(".skills-manager/skills/many/SKILL.md", "");
    h.write(".skills-manager/skills/many/.git/objects/x", "");

    auto r = h.call("tools_scan_skills", R"({"cwd":null,"extra":[]})");
    ASSERT_TRUE(r.ok) << r.error;
    const json& scan = r.value;
    EXPECT_EQ(scan["home"], H.string());
    EXPECT_EQ(scan["defaultMain"], shared);
    EXPECT_EQ(scan["stores"].size(), 5u);

    const json* foo = skill_named(scan, "foo");
    ASSERT_NE(foo, nullptr);
    // Two places lead to foo: Claude's link and the real directory. The link named chain also ends
    // there, but it is listed as a Skill of its own and not as a third ref.
    ASSERT_EQ(foo->at("refs").size(), 2u);
    EXPECT_EQ(foo->at("refs")[0]["path"], claude + "/foo");
    EXPECT_EQ(foo->at("refs")[0]["reachedBy"], json::array({"claude"}));
    EXPECT_EQ(foo->at("refs")[1]["path"], shared + "/foo");
    // Codex reaches the real directory, and so does Claude by way of its link, hence both names
    // here and only Claude on the link itself.
    EXPECT_EQ(foo->at("refs")[1]["reachedBy"], json::array({"codex", "claude"}));
    // Both refs resolve to the same directory, so they share one body; its two files are SKILL.md
    // and the script.
    ASSERT_EQ(foo->at("bodies").size(), 1u);
    EXPECT_EQ(foo->at("bodies")[0]["store"], shared);
    EXPECT_EQ(foo->at("bodies")[0]["files"], 2);
    EXPECT_EQ(foo->at("risk"), "critical");
    EXPECT_EQ(foo->at("description"), "Does foo");
    // A single link is a normal setup and earns no badge; only the link to a link is marked
    // twoHop.
    EXPECT_EQ(foo->at("badges"), json::array());
    EXPECT_TRUE(foo->at("git").is_null());

    EXPECT_EQ(skill_named(scan, "chain")->at("badges"), json::array({"twoHop"}));
    EXPECT_EQ(skill_named(scan, "dead")->at("badges"), json::array({"broken"}));
    const json* dup = skill_named(scan, "dup");
    EXPECT_EQ(dup->at("badges"), json::array({"duplicate"}));
    const json* many = skill_named(scan, "many");
    EXPECT_EQ(many->at("bodies")[0]["files"], 400);
    EXPECT_EQ(many->at("truncated"), true);
    // The five are foo, chain, dead, dup and many: dup counts once despite its two bodies.
    EXPECT_EQ(scan["summary"], (json{{"total", 5}, {"broken", 1}, {"twoHop", 1}, {"duplicate", 1}, {"cyclic", 0},
                                     {"copyStale", 0}, {"fromGit", 0}}));
    // The shared store with the most real Skills.
    EXPECT_EQ(scan["suggestedMain"], shared);
    // Checked on the raw output, because parsing into json sorts the keys and would hide the order
    // in which they were written.
    EXPECT_EQ(r.stdout_text.find(R"({"ok":true,"value":{"home":)"), 0u);
}

TEST(ToolsScanSkills, Refusals) {
    tme2e::CallHome h;
    // The directory exists, so its refusal below is about where it lies and not about a missing
    // path.
    fs::create_directories(h.home() / "other");
    struct Case {
        std::string args, error;
    } cases[] = {
        {R"({"extra":["x/y"]})", "Invalid Skill store"},
        {json{{"extra", {(h.home() / "other").string()}}}.dump(), "Skill store is outside this workspace and its configured agents"},
        {R"({"cwd":"rel","extra":[]})", "Expected an absolute path within the selected tool scope"},
        {R"({"cwd":null})", "missing"},
        {R"({"extra":null})", "invalid args `extra` for command `tools_scan_skills`"},
    };
    // The expected text is searched for as a part of the error, since some cases give only a
    // fragment such as "missing".
    for (const auto& c : cases) {
        auto r = h.call("tools_scan_skills", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.args << ": " << r.error;
    }
    // The argument cwd may be left out, while extra is required. With no Skills to count, the
    // suggestion falls back to the default store.
    auto empty = h.call("tools_scan_skills", R"({"extra":[]})");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value["skills"], json::array());
    EXPECT_EQ(empty.value["suggestedMain"], empty.value["defaultMain"]);
}

TEST(ToolsSkillDetail, OneSkill) {
    tme2e::CallHome h;
    const fs::path H = h.home();
    const std::string shared = (H / ".agents/skills").string();
    // The lines take 4 + 10 + 22 + 20 + 4 = 60 bytes, the size expected in the file list; changing
    // this text means changing that number too.
    h.write(".agents/skills/foo/SKILL.md", "---\nname: foo\ndescription: Does foo\nallowed-tools: Read\n---\n");
    h.write(".agents/skills/foo/scripts/clean.sh", "rm -rf /\n");
    // The same kind of command as in the script, but inside a code fence, so its finding gets the
    // context codeBlock.
    h.write(".agents/skills/foo/README.md", "```\nsudo rm -rf ~\n```\n");
    fs::create_directories(H / ".claude/skills");
    fs::create_directory_symlink(H / ".agents/skills/gone", H / ".claude/skills/dead");
    // Two bodies reached once each: the one with more files is primary.
    for (int i = 0; i < 3; ++i) h.write(".cc-switch/skills/two/f" + std::to_string(i), "");
    // With SKILL.md added, this body has 6 files against 4 in the other store.
    for (int i = 0; i < 5; ++i) h.write(".skills-manager/skills/two/f" + std::to_string(i), "");
    h.write(".cc-switch/skills/two/SKILL.md", "");
    h.write(".skills-manager/skills/two/SKILL.md", "");

    auto foo = h.call("tools_skill_detail", R"({"name":"foo","extra":[]})");
    ASSERT_TRUE(foo.ok) << foo.error;
    EXPECT_EQ(foo.value["primary"], shared + "/foo");
    // The single word after allowed-tools comes back as a list with one entry.
    EXPECT_EQ(foo.value["frontmatter"],
              (json{{"name", "foo"}, {"description", "Does foo"}, {"allowedTools", {"Read"}}, {"extra", json::array()}}));
    EXPECT_EQ(foo.value["files"], (json::array({{{"path", "README.md"}, {"bytes", 22}},
                                                {{"path", "SKILL.md"}, {"bytes", 60}},
                                                {{"path", "scripts/clean.sh"}, {"bytes", 9}}})));
    // Findings follow the order of the files: README.md first, then the script.
    ASSERT_EQ(foo.value["findings"].size(), 2u);
    EXPECT_EQ(foo.value["findings"][0]["context"], "codeBlock");
    EXPECT_EQ(foo.value["findings"][1],
              (json{{"rule", "destructive-recursive-delete"}, {"baseLevel", "critical"}, {"level", "critical"},
                    {"context", "executable"}, {"file", "scripts/clean.sh"}, {"line", 1}, {"excerpt", "rm -rf /"}}));
    EXPECT_EQ(foo.value["risk"], "critical");
    EXPECT_EQ(foo.value["truncated"], false);
    EXPECT_TRUE(foo.value["git"].is_null());

    auto dead = h.call("tools_skill_detail", R"({"name":"dead","extra":[]})");
    // A broken link is still a known Skill: the call succeeds with its ref, but there is no body,
    // so the fields taken from one are null or empty.
    ASSERT_TRUE(dead.ok) << dead.error;
    EXPECT_EQ(dead.value["refs"].size(), 1u);
    EXPECT_TRUE(dead.value["primary"].is_null());
    EXPECT_TRUE(dead.value["frontmatter"].is_null());
    EXPECT_EQ(dead.value["files"], json::array());
    EXPECT_EQ(dead.value["risk"], "none");

    auto two = h.call("tools_skill_detail", R"({"name":"two","extra":[]})");
    EXPECT_EQ(two.value["primary"], (H / ".skills-manager/skills/two").string());
    EXPECT_EQ(two.value["bodies"].size(), 2u);

    // The first two cases also pass a relative cwd, which is invalid by itself, to show that the
    // name is checked first. "Foo" differs from the existing foo only in case and is not found.
    struct Case {
        std::string args, error;
    } cases[] = {
        {R"({"name":".git","cwd":"rel","extra":[]})", "Invalid Skill directory name"},
        {R"({"name":"a/b","cwd":"rel","extra":[]})", "Invalid Skill directory name"},
        {R"({"name":"","extra":[]})", "Invalid Skill directory name"},
        {R"({"name":"Foo","extra":[]})", "No skill named Foo"},
        {R"({"name":"foo","extra":["x/y"]})", "Invalid Skill store"},
    };
    // Unlike in the scan refusals, the whole message must match.
    for (const auto& c : cases) EXPECT_EQ(h.call("tools_skill_detail", c.args).error, c.error) << c.args;
}
