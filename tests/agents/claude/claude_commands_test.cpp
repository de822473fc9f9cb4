// The slash commands and Skills listed for a project, from fixture homes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agents/claude/claude_commands.hpp"
#include "agents/claude/claude_test_home.hpp"
#include "agents/codex/codex_live.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// The result points into the given vector, so it is good only while that vector lives unchanged;
// an unlisted name gives null. Names are looked up without the slash that displayName carries for
// commands.
const CommandEntry* find(const std::vector<CommandEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

TEST(CommandListing, HumanizeName) {
    // Dashes, underscores and spaces separate words, and a run of them counts once, so "--_ "
    // leaves nothing. Capitals go beyond ASCII: "ß" grows into the two letters "SS".
    const std::pair<const char*, const char*> cases[] = {
        {"code-review_tool", "Code Review Tool"}, {"--_ ", ""}, {"a--b", "A B"},
        {"tools", "Tools"},                       {"ßig", "SSig"}, {"éclair x", "Éclair X"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(humanize_name(in), want) << in;
}

TEST(CommandListing, FrontMatterAndDescription) {
    struct Case {
        const char* text;
        const char* description;
        const char* hint;  // nullptr: no argument-hint key
    };
    // These two lengths sit on either side of the limit: 200 characters stay whole, while 201 are
    // cut to 200 and gain an ellipsis.
    const std::string long201(201, 'x');
    const std::string long200(200, 'y');
    // The table below keeps bare pointers into these strings, so they have to outlive it.
    const std::string d201 = "---\ndescription: " + long201 + "\n---\n";
    const std::string d200 = "---\ndescription: " + long200 + "\n---\n";
    const std::string cut = std::string(200, 'x') + "\u2026";
    // The rows cover a byte order mark with CRLF line ends, a folded value that runs over a blank
    // line up to the next key, and the fallback to the first body line that is not a heading. A
    // lone "---" gives no description at all.
    const Case cases[] = {
        {"---\ndescription: \"Quoted\"\nargument-hint: [file]\n---\nbody", "Quoted", "[file]"},
        {"\xEF\xBB\xBF---\r\ndescription: 'single'\r\n---\r\n", "single", nullptr},
        {"---\ndescription: >\n  folded\n\n  text   here\nname: n\n---\n", "folded text here", nullptr},
        {"---\ntitle: x\n---\n\n# Heading\n  First line  \nsecond", "First line", nullptr},
        {"no front matter\nmore", "no front matter", nullptr},
        {"---", "", nullptr},
        {"---\n# comment: x\n: empty\nnocolon\n---\n", "", nullptr},
        {d201.c_str(), cut.c_str(), nullptr},
        {d200.c_str(), long200.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        auto front = parse_front_matter(c.text);
        EXPECT_EQ(command_description(c.text, front), c.description) << c.text;
        if (c.hint)
            EXPECT_EQ(front["argument-hint"], c.hint);
        else
            EXPECT_FALSE(front.contains("argument-hint"));
        EXPECT_FALSE(front.contains("# comment"));
        EXPECT_FALSE(front.contains(""));
    }
}

TEST(CommandListing, ClaudeProjectUserAndPlugins) {
    tmtest::ClaudeTestHome home;
    const fs::path cwd = home.dir.path() / "work" / "app";
    const std::string cwd_text = cwd.string();
    const auto& h = home.dir;
    // A subfolder becomes a prefix joined by a colon, so this file is listed as frontend:review.
    h.write("work/app/.claude/commands/frontend/review.md", "---\ndescription: Review it\n---\n");
    // The extension is matched by case, so this file must stay out of the listing.
    h.write("work/app/.claude/commands/notes.MD", "ignored");
    h.write("work/app/.claude/commands/deploy.md", "Deploy now\n");
    h.write(".claude/commands/deploy.md", "user deploy, hidden by the project's\n");
    h.write(".claude/commands/mine.md", "---\nargument-hint: <n>\n---\nMine\n");
    // Skills: project beats user of the same name; a folder without SKILL.md is none.
    h.write("work/app/.claude/skills/shared/SKILL.md", "---\nname: shared\ndescription: project one\n---\n");
    h.write(".claude/skills/shared/SKILL.md", "---\nname: shared\ndescription: user one\n---\n");
    // Without front matter the folder gives the name and the body gives the description.
    h.write(".agents/skills/code-review_tool/SKILL.md", "Reviews code\n");
    h.write(".claude/skills/empty/README.md", "x");
    // Plugins: tools@market switched on (its user install), off@market switched
    // off but installed for this cwd, other@market off and elsewhere.
    h.write(".claude/plugins/installed_plugins.json", R"({"plugins":{
        "tools@market":[{"scope":"project","projectPath":"/elsewhere","installPath":")" +
                                                         (h.path() / "p1").string() + R"("},
                        {"scope":"user","installPath":")" + (h.path() / "p2").string() + R"("}],
        "off@market":[{"scope":"project","projectPath":")" + cwd_text + R"(","installPath":")" +
                                                         (h.path() / "p3").string() + R"("}],
        "other@market":[{"scope":"project","projectPath":"/x","installPath":")" + (h.path() / "p4").string() +
                                                         R"("}],
        "bad":{"scope":"user"}}})");
    h.write(".claude/settings.json", R"({"enabledPlugins":{"tools@market":true,"off@market":false}})");
    // This install belongs to another project path; if it were chosen, /tools:wrong would appear
    // in the exact list below.
    h.write("p1/commands/wrong.md", "from the project install\n");
    h.write("p2/commands/fix.md", "Fix things\n");
    // The name in the front matter wins over the folder, giving tools:lint-all and not tools:lint.
    h.write("p2/skills/lint/SKILL.md", "---\nname: lint-all\n---\nLints\n");
    h.write("p3/commands/cleanup.md", "Clean\n");
    h.write("p4/commands/never.md", "x\n");

    auto listed = claude_list_commands(cwd_text);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> order;
    for (const auto& e : *listed) order.push_back(e.displayName);
    // Commands come before Skills, and within each group the project's entries come first, then
    // those of the home folder, then those of plugins. The off plugin precedes tools although the
    // JSON names it second. Comparing the whole list also proves that the hidden deploy, wrong and
    // never entries are absent.
    const std::vector<std::string> want = {"/deploy",     "/frontend:review", "/mine",  "/off:cleanup", "/tools:fix",
                                           "Shared",      "Code Review Tool", "Lint All"};
    EXPECT_EQ(order, want);

    const CommandEntry* review = find(*listed, "frontend:review");
    ASSERT_TRUE(review);
    // The label of a project entry is the last folder of the working directory.
    EXPECT_EQ(*review, (CommandEntry{"frontend:review", "/frontend:review", "Review it", "command", "project",
                                     std::string("app"), std::nullopt}));
    EXPECT_EQ(find(*listed, "deploy")->description, "Deploy now");
    EXPECT_EQ(find(*listed, "mine")->argumentHint, "<n>");
    EXPECT_EQ(*find(*listed, "tools:fix"),
              (CommandEntry{"tools:fix", "/tools:fix", "Fix things", "command", "plugin", std::string("Tools"),
                            std::nullopt}));
    // The label is the plugin name without its "@market" part, made readable like a Skill name.
    EXPECT_EQ(find(*listed, "off:cleanup")->label, "Off");
    EXPECT_EQ(find(*listed, "shared")->description, "project one");
    EXPECT_EQ(find(*listed, "shared")->source, "project");
    EXPECT_EQ(*find(*listed, "tools:lint-all"), (CommandEntry{"tools:lint-all", "Lint All", "Lints", "skill", "plugin",
                                                              std::string("Tools"), std::nullopt}));
    EXPECT_FALSE(find(*listed, "notes"));
    EXPECT_FALSE(find(*listed, "empty"));
}

TEST(CommandListing, WalkEndsAtLinkLoopsAndSkipsWhatIsNotAFile) {
    tmtest::ClaudeTestHome home;
    const fs::path cwd = home.dir.path() / "proj";
    home.dir.write("proj/.claude/commands/a/x.md", "X\n");
    // This link leads back to the folder being walked. Followed without a check it would give a:x
    // again as a:loop:a:x and so on without end.
    fs::create_directory_symlink(cwd / ".claude" / "commands", cwd / ".claude" / "commands" / "a" / "loop");
    // Opening a named pipe for reading blocks until a writer comes, so a listing that opened this
    // one would hang instead of failing.
    ASSERT_EQ(::mkfifo((cwd / ".claude" / "commands" / "pipe.md").c_str(), 0600), 0);
    home.dir.write("proj/.claude/skills/s/SKILL.md", "S\n");
    fs::create_directory_symlink(cwd / ".claude" / "skills" / "s", cwd / ".claude" / "skills" / "t");

    auto listed = claude_list_commands(cwd.string());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    // A Skill folder reached through a link is listed under the link's name.
    EXPECT_EQ(names, (std::vector<std::string>{"a:x", "s", "t"}));
}

TEST(CommandListing, CodexSkillsProjectFirst) {
    tmtest::ClaudeTestHome home;
    const fs::path cwd = home.dir.path() / "repo";
    home.dir.write("repo/.codex/skills/same/SKILL.md", "Project copy\n");
    home.dir.write(".codex/skills/same/SKILL.md", "User copy\n");
    home.dir.write(".codex/skills/only-user/SKILL.md", "---\ndescription: mine\n---\n");
    home.dir.write(".agents/skills/agents/SKILL.md", "A\n");
    auto listed = codex_list_commands(cwd.string());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], (CommandEntry{"same", "Same", "Project copy", "skill", "project", std::string("repo"),
                                       std::nullopt}));
    // User entries carry no label, where the project one above is labelled with its folder.
    EXPECT_EQ(listed[1], (CommandEntry{"only-user", "Only User", "mine", "skill", "user", std::nullopt, std::nullopt}));
    // "agents" sorts before "only-user", so its last place shows that the .codex folder is listed
    // ahead of .agents and the list is not sorted as a whole.
    EXPECT_EQ(listed[2].name, "agents");
}

}  // namespace
