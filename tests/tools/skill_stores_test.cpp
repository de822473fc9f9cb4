// Skill store discovery and the Skill path guards: which stores are listed for
// which environment, each entry's state through its link chain, and the
// refusals of store paths, names and extra stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/test_support.hpp"
#include "tools/skill_guards.hpp"
#include "tools/skill_stores.hpp"
#include "util/json_writer.hpp"

namespace fs = std::filesystem;
using tmtest::IsolatedEnv;
using tmtest::ScopedEnv;

namespace {

// Writes the smallest SKILL.md that makes a folder count as a Skill. Callers pass folders that do
// not exist yet, so the parents are made along the way.
void skill(const fs::path& dir) { tmtest::write_bytes(dir / "SKILL.md", "---\nname: x\n---\n"); }

// Flattens a store into one comparable line, such as "/h/.agents/skills [codex] shared main
// exists". A store with no agents keeps its empty brackets, and a false flag adds nothing.
std::string store_line(const tallow::SkillStore& s) {
    std::string agents;
    for (const auto& a : s.agents) agents += (agents.empty() ? "" : ",") + a;
    return s.path + " [" + agents + "] " + std::string(tallow::json_name(s.origin)) + (s.canBeMain ? " main" : "") +
           (s.exists ? " exists" : "");
}

std::vector<std::string> store_lines(const tallow::DiscoveredStores& d) {
    std::vector<std::string> out;
    for (const auto& s : d.stores) out.push_back(store_line(s));
    return out;
}

}  // namespace

TEST(SkillStores, CandidatesFollowTheEnvironment) {
    IsolatedEnv env;
    const std::string H = env.home().string();
    // Just one of the five candidates is created, so exactly one expected line ends in "exists".
    // The others must be listed although they are absent.
    fs::create_directories(env.home() / ".agents/skills");
    EXPECT_EQ(store_lines(tallow::discover_skill_stores({})),
              (std::vector<std::string>{H + "/.claude/skills [claude] own", H + "/.codex/skills [codex] own",
                                        H + "/.agents/skills [codex] shared main exists",
                                        H + "/.skills-manager/skills [] shared main", H + "/.cc-switch/skills [] shared main"}));
    {
        // Claude Code's folder moved to the home's ".agents": one store for both.
        ScopedEnv moved("CLAUDE_CONFIG_DIR", (H + "/.agents").c_str());
        // Two candidates now have the same path, so five become four. The merged entry keeps the
        // first place and the "own" origin, lists both agents and loses "main".
        auto lines = store_lines(tallow::discover_skill_stores({}));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], H + "/.agents/skills [claude,codex] own exists");
    }
    {
        // A relative CODEX_HOME drops Codex's own store instead of falling back to
        // ~/.codex/skills, so the shared store moves up to index 1.
        ScopedEnv relative("CODEX_HOME", "relative/codex");
        auto lines = store_lines(tallow::discover_skill_stores({}));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1], H + "/.agents/skills [codex] shared main exists");
    }
    // A store reached through a link leaves no store.
    fs::create_directories(env.home() / "real-claude");
    // The link is the parent folder .claude, not the skills folder itself. That is enough to take
    // the candidate out and leave four.
    fs::create_directory_symlink(env.home() / "real-claude", env.home() / ".claude");
    EXPECT_EQ(tallow::discover_skill_stores({}).stores.size(), 4u);

    // Scope roots are not merged the way stores are: ~/.agents/skills appears twice, and
    // ~/.claude/skills stays although .claude is now a link. One workspace adds two roots, its
    // .claude/skills and .codex/skills, which turns 6 into 8.
    EXPECT_EQ(tallow::tool_scope_roots({}).size(), 6u);
    EXPECT_EQ(tallow::tool_scope_roots({fs::path("/w")}),
              (std::vector<fs::path>{H + "/.claude/skills", "/w/.claude/skills", H + "/.codex/skills", H + "/.agents/skills",
                                     "/w/.codex/skills", H + "/.agents/skills", H + "/.skills-manager/skills",
                                     H + "/.cc-switch/skills"}));
}

TEST(SkillStores, EntryStatesThroughLinkChains) {
    IsolatedEnv env;
    const fs::path H = env.home();
    const fs::path claude = H / ".claude/skills", shared = H / ".agents/skills", chain = H / ".cc-switch/skills";
    skill(shared / "real");
    skill(shared / "Zeta");
    tmtest::write_bytes(shared / "afile", "x");
    skill(shared / ".hidden");
    fs::create_directories(shared / "no-skill-md");
    tmtest::write_bytes(shared / "notes.txt", "x");
    fs::create_directories(claude);
    fs::create_directories(chain);
    // A relative target counts from the folder holding the link: two levels up from .claude/skills
    // is the home.
    fs::create_directory_symlink("../../.agents/skills/real", claude / "one");
    // This link sits in the shared store, so it is an entry there and also the middle hop of
    // "two".
    fs::create_directory_symlink(shared / "real", shared / "mid");
    fs::create_directory_symlink(shared / "mid", claude / "two");
    fs::create_directory_symlink(claude / "self", claude / "self");
    fs::create_directory_symlink(shared / "nothing", claude / "dead");
    // A valid Skill, but in no known store, so the link to it fails because of where it leads and
    // not because of what it holds.
    skill(H / "elsewhere");
    fs::create_directory_symlink(H / "elsewhere", claude / "outside");
    fs::create_symlink(shared / "afile", claude / "tofile");
    fs::create_directory_symlink(shared / "no-skill-md", claude / "hollow");
    // Links a1 to a2 and so on up to a16, which leads to "real". From a1 that is 16 links and from
    // a2 it is 15, one on each side of the limit.
    for (int i = 1; i <= 16; ++i)
        fs::create_directory_symlink(i == 16 ? shared / "real" : chain / ("a" + std::to_string(i + 1)), chain / ("a" + std::to_string(i)));

    auto d = tallow::discover_skill_stores({});
    std::map<std::string, tallow::SkillRef> refs;
    for (const auto& r : d.refs) refs[r.path] = r;
    // Looks up with count first, because operator[] alone would insert an empty entry for a
    // missing path. An unlisted entry comes back as a default SkillRef and fails the comparisons.
    auto ref = [&](const fs::path& p) { return refs.count(p.string()) ? refs[p.string()] : tallow::SkillRef{}; };
    const std::string real = (shared / "real").string();

    // One expected entry. Only "realDir" and "linked" carry a resolved path; "broken" and
    // "notADirectory" name in detail the path where the walk stopped, and "cyclic" has neither.
    struct Case {
        fs::path entry;
        std::string state;
        std::optional<std::string> detail;
        size_t hops;
        std::optional<std::string> resolved;
    } cases[] = {
        {shared / "real", "realDir", std::nullopt, 0, real},
        {claude / "one", "linked", std::nullopt, 1, real},
        {claude / "two", "linked", std::nullopt, 2, real},
        {claude / "self", "cyclic", std::nullopt, 16, std::nullopt},
        {chain / "a1", "cyclic", std::nullopt, 16, std::nullopt},
        {chain / "a2", "linked", std::nullopt, 15, real},
        {claude / "dead", "broken", (shared / "nothing").string(), 1, std::nullopt},
        {claude / "outside", "broken", (claude / "outside").string(), 0, std::nullopt},
        {claude / "tofile", "notADirectory", (shared / "afile").string(), 1, std::nullopt},
        {claude / "hollow", "broken", (shared / "no-skill-md").string(), 1, std::nullopt},
    };
    // The 16th hop ends the walk as "cyclic" even for a1, which is no loop and would have reached
    // "real". The link to "elsewhere" records no hop, and its detail names the link itself.
    for (const auto& c : cases) {
        auto r = ref(c.entry);
        EXPECT_EQ(r.health.state, c.state) << c.entry;
        EXPECT_EQ(r.health.detail, c.detail) << c.entry;
        EXPECT_EQ(r.hops.size(), c.hops) << c.entry;
        EXPECT_EQ(r.resolved, c.resolved) << c.entry;
    }
    // The link was written with a relative target, yet the hop reports it as a full path.
    EXPECT_EQ(ref(claude / "one").hops[0].to, real);
    EXPECT_TRUE(ref(claude / "one").hops[0].exists);
    EXPECT_FALSE(ref(claude / "dead").hops[0].exists);
    EXPECT_EQ(ref(claude / "two").hops[1].from, (shared / "mid").string());
    // Hidden names, plain files and real folders without SKILL.md are skipped. A link to such a
    // file or folder is still listed, as "tofile" and "hollow" show.
    for (const char* absent : {".hidden", "afile", "no-skill-md", "notes.txt"}) EXPECT_FALSE(refs.count((shared / absent).string())) << absent;

    // The shared store's entries in byte order: "Zeta" before "mid" before "real".
    std::vector<std::string> shared_order;
    for (const auto& r : d.refs)
        if (r.store == shared.string()) shared_order.push_back(fs::path(r.path).filename().string());
    EXPECT_EQ(shared_order, (std::vector<std::string>{"Zeta", "mid", "real"}));
    const auto& cs = d.stores[0];
    EXPECT_EQ(cs.path, claude.string());
    // The seven are one, two, self, dead, outside, tofile and hollow.
    EXPECT_EQ(cs.total, 7u);
    EXPECT_EQ(cs.links, 7u);
    EXPECT_EQ(cs.realDirs, 0u);
    // Counts every link that does not end at a Skill, so "cyclic" and "notADirectory" are
    // included: all but one and two.
    EXPECT_EQ(cs.broken, 5u);

    tallow::JsonWriter w;
    tallow::write_json(w, ref(claude / "dead"));
    EXPECT_EQ(w.take(), R"({"path":")" + (claude / "dead").string() + R"(","store":")" + claude.string() +
                            R"(","agents":["claude"],"reachedBy":["claude"],"health":{"state":"broken","detail":")" +
                            (shared / "nothing").string() + R"("},"hops":[{"from":")" + (claude / "dead").string() +
                            R"(","to":")" + (shared / "nothing").string() + R"(","exists":false}],"resolved":null})");
    // An unset detail is left out of the JSON, whereas an unset resolved path is written as null,
    // as in the text above.
    tallow::write_json(w, ref(shared / "real"));
    EXPECT_NE(w.take().find(R"("health":{"state":"realDir"},"hops":[],"resolved":")"), std::string::npos);
}

TEST(SkillGuards, NamesStorePathsAndExtras) {
    IsolatedEnv env;
    const std::string H = env.home().string();
    for (const char* ok : {"pdf-tools", "a b", "C:", "a:b", "日本語"}) EXPECT_TRUE(tallow::check_skill_dir_name(ok)) << ok;
    // The explicit length 8 keeps the NUL inside the name. Without it the view would end at "cut",
    // which is an acceptable name.
    for (std::string_view bad : {std::string_view(""), std::string_view(".hidden"), std::string_view(".."),
                                 std::string_view("."), std::string_view("a/b"), std::string_view("a\\b"),
                                 std::string_view("cut\0here", 8), std::string_view("tab\there"),
                                 std::string_view("new\nline"), std::string_view("del\x7f")})
        EXPECT_EQ(tallow::check_skill_dir_name(bad).error(), "Invalid Skill directory name") << bad;

    const auto roots = tallow::tool_scope_roots({});
    struct Case {
        std::string path, error;
    } cases[] = {
        {H + "/.agents/skills/pdf", ""},
        {H + "/.agents/skills", "Skill store is outside this workspace and its configured agents"},
        {"/", "Expected a Skill store path"},
        {H + "/.agents/skills/.git", "Invalid Skill directory name"},
        {H + "/.agents/skills/\xff", "Invalid Skill path"},
        {H + "/elsewhere/pdf", "Skill store is outside this workspace and its configured agents"},
    };
    // An empty expected error means the path is accepted. The path must name an entry directly
    // inside a root, so the store folder itself is refused. Bytes that are not UTF-8 get their own
    // message, not the one for a bad name.
    for (const auto& c : cases) {
        auto r = tallow::check_store_path(c.path, roots, false);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.path;
    }
    fs::create_directories(env.home() / ".agents/skills");
    fs::create_directory_symlink("../../../../../../../../../../../../../../../../x", env.home() / ".agents/skills/up");
    EXPECT_FALSE(tallow::resolve_link_hop(env.home() / ".agents/skills/up", roots));

    struct Extra {
        std::vector<std::string> extra;
        std::string error;
    } extras[] = {
        {{"~/.agents/skills", H + "/.cc-switch/skills/"}, ""},
        {{"x/y"}, "Invalid Skill store"},
        {{"  "}, "Invalid Skill store"},
        {{H + "/other"}, "Skill store is outside this workspace and its configured agents"},
    };
    // The home shorthand "~/" and a trailing slash are both accepted. Relative or blank text is
    // "Invalid Skill store", while a full path that matches no known store is reported as outside.
    for (const auto& e : extras) {
        auto r = tallow::check_extra_stores({}, e.extra);
        EXPECT_EQ(r ? std::string() : r.error(), e.error) << e.extra[0];
    }
}
