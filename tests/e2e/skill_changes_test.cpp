// The Skill changes and the Skill file editor through tallowmere-call on small
// generated homes: a preview and its apply run in one --lines process (the
// ticket lives in the process), and the disk is checked after every apply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared whole, so the wording must match exactly. The same text is expected when the files
// changed after the preview and when a ticket is used twice.
const std::string kStale = "Tool changes or files no longer match the approved preview. Preview again before saving.";

// Joins the step kinds with commas in plan order, so one comparison checks which steps there are
// and their order, as in "ensureDir,link"; a plan with no steps gives "". The plan must hold a
// "steps" array, since operator[] on a const json cannot add a missing key.
std::string kinds(const json& plan) {
    std::string out;
    for (const auto& s : plan["steps"]) out += (out.empty() ? "" : ",") + s["kind"].get<std::string>();
    return out;
}

// Calls in one process, arguments as JSON values.
struct Session {
    explicit Session(const tme2e::CallHome& h) : lines(h) {}
    tme2e::CallReply call(const std::string& command, const json& args) { return lines.call(command, args.dump()); }
    // Open to the tests so that raw argument text can be sent where a json value cannot express
    // it, as with a key given twice.
    tme2e::CallSession lines;
};

// symlink_status does not follow the link, so a link whose target is gone still counts as one.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// h has to stay the first member: H is initialised from it, and shared and claude from H, in the
// order of declaration.
struct SkillsHome {
    tme2e::CallHome h;
    fs::path H = h.home();
    std::string shared = (H / ".agents/skills").string();
    std::string claude = (H / ".claude/skills").string();
    // rel is the Skill's folder relative to the home, such as ".agents/skills/foo". The tests that
    // compare contents pass their own md.
    void skill(const std::string& rel, const std::string& md = "---\nname: x\n---\n") { h.write(rel + "/SKILL.md", md); }
};

}  // namespace

// Each apply repeats the arguments of its preview with dryRun off and that preview's ticket added.
// A body changed in between, or a second use of the ticket, must end in kStale.
TEST(SkillChanges, ToggleIsPreviewedAndAppliedOnce) {
    SkillsHome s;
    s.skill(".agents/skills/foo");
    const json on = {{"name", "foo"}, {"store", s.claude}, {"body", s.shared + "/foo"}, {"on", true}, {"dryRun", true}};
    Session c(s.h);

    // The store is missing: it is made first.
    auto preview = c.call("tools_toggle_skill", on);
    ASSERT_TRUE(preview.ok) << preview.error;
    EXPECT_EQ(kinds(preview.value), "ensureDir,link");
    // The preview only planned the folder. With the store made by hand, the next plan shrinks to
    // the link alone.
    fs::create_directories(s.claude);
    preview = c.call("tools_toggle_skill", on);
    ASSERT_TRUE(preview.ok) << preview.error;
    EXPECT_EQ(kinds(preview.value), "link");
    ASSERT_TRUE(preview.value["ticket"].is_string());
    // A preview must leave the disk as it was. Asking for symlink_status also catches a dangling
    // link, which a plain exists would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.claude + "/foo")));

    // One byte of the body changes before the apply: refused, nothing made.
    json apply = on;
    apply["dryRun"] = false;
    apply["ticket"] = preview.value["ticket"];
    // "name: y" is as long as "name: x", so the file stays at 16 bytes and a comparison of sizes
    // alone would miss the change.
    s.h.write(".agents/skills/foo/SKILL.md", "---\nname: y\n---\n");
    EXPECT_EQ(c.call("tools_toggle_skill", apply).error, kStale);
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.claude + "/foo")));

    // A new preview of the changed body gives a ticket that matches the disk again; the rest of
    // the apply arguments stay as they were.
    apply["ticket"] = c.call("tools_toggle_skill", on).value["ticket"];
    auto applied = c.call("tools_toggle_skill", apply);
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_EQ(applied.value["steps"][0]["done"], true);
    // An apply hands out no further ticket, so another change has to start from its own preview.
    EXPECT_TRUE(applied.value["ticket"].is_null());
    ASSERT_TRUE(is_link(s.claude + "/foo"));
    EXPECT_EQ(fs::read_symlink(s.claude + "/foo"), s.shared + "/foo");  // the text as named

    // The ticket is spent; the Skill is already on: an empty plan, no ticket.
    EXPECT_EQ(c.call("tools_toggle_skill", apply).error, kStale);
    auto again = c.call("tools_toggle_skill", on);
    EXPECT_EQ(again.value["steps"], json::array());
    EXPECT_TRUE(again.value["ticket"].is_null());

    // Off removes the link only.
    json off = on;
    off["on"] = false;
    preview = c.call("tools_toggle_skill", off);
    ASSERT_EQ(kinds(preview.value), "unlink");
    EXPECT_EQ(preview.value["steps"][0]["target"], s.shared + "/foo");
    json off_apply = off;
    off_apply["dryRun"] = false;
    off_apply["ticket"] = preview.value["ticket"];
    ASSERT_TRUE(c.call("tools_toggle_skill", off_apply).ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.claude + "/foo")));
    EXPECT_TRUE(fs::exists(s.shared + "/foo/SKILL.md"));

    // Off on the real folder itself is refused.
    json real = off;
    // With the shared folder as the store, the path to switch off is the body itself: a real
    // folder, not a link to one.
    real["store"] = s.shared;
    EXPECT_EQ(c.call("tools_toggle_skill", real).error,
              s.shared + "/foo is real content, not a link — disabling must never delete content");
}

// The home holds one of each kind: a link that resolves (foo), a link to nothing (dead) and a real
// folder (real). Each refusal below depends on which kind the path is.
TEST(SkillChanges, UnlinkDeleteAndRepairRefuseRealContent) {
    SkillsHome s;
    s.skill(".agents/skills/foo");
    s.skill(".claude/skills/real");
    fs::create_directory_symlink(s.shared + "/foo", s.claude + "/foo");
    // The target is never created. Making a symlink does not need it to exist, which is how the
    // dead link comes about.
    fs::create_directory_symlink(s.shared + "/gone", s.claude + "/dead");
    Session c(s.h);

    EXPECT_EQ(c.call("tools_unlink_ref", {{"path", s.claude + "/real"}, {"dryRun", true}}).error,
              s.claude + "/real is not a link — refusing to remove real content");
    auto dead = c.call("tools_unlink_ref", {{"path", s.claude + "/dead"}, {"dryRun", true}});
    ASSERT_TRUE(dead.ok) << dead.error;
    // The whole step is compared. A dead link has a null target and the note "deadLink", while
    // unlinking a live link in the toggle test reports the target.
    EXPECT_EQ(dead.value["steps"],
              json::parse(R"([{"kind":"unlink","path":")" + s.claude + R"(/dead","target":null,"note":"deadLink","done":false}])"));
    // Here foo still leads to the shared Skill, so a repair may not simply drop it.
    EXPECT_EQ(c.call("tools_repair_links", {{"items", {{{"path", s.claude + "/foo"}, {"action", {{"kind", "unlink"}}}}}},
                                            {"dryRun", true}})
                  .error,
              s.claude + "/foo still resolves to something — use relink instead of deleting it");

    // An empty object leaves out the option and is refused while the arguments are read, so no
    // plan comes back.
    auto bad = c.call("tools_delete_skill", {{"name", "foo"}, {"opts", json::object()}, {"extra", json::array()}, {"dryRun", true}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("invalid args `opts` for command `tools_delete_skill`"), std::string::npos) << bad.error;

    // In an initializer list {false} becomes the JSON array [false], not an object. The command
    // accepts the record in this form too, and the plan then includes deleting the body.
    const json del = {{"name", "foo"}, {"opts", {false}}, {"extra", json::array()}, {"dryRun", true}};
    auto preview = c.call("tools_delete_skill", del);
    ASSERT_TRUE(preview.ok) << preview.error;
    // The link into the body goes before the body itself; in the other order it would dangle in
    // between.
    EXPECT_EQ(kinds(preview.value), "unlink,deleteDir");
    EXPECT_EQ(preview.value["steps"][1]["path"], s.shared + "/foo");
    json apply = del;
    apply["dryRun"] = false;
    apply["ticket"] = preview.value["ticket"];
    auto applied = c.call("tools_delete_skill", apply);
    ASSERT_TRUE(applied.ok) << applied.error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.claude + "/foo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.shared + "/foo")));
    // Deleting foo touches only its own link and body; the neighbouring real Skill and the
    // unrelated dead link stay.
    EXPECT_TRUE(fs::exists(s.claude + "/real/SKILL.md"));
    EXPECT_TRUE(is_link(s.claude + "/dead"));
}

TEST(SkillChanges, AdoptComparesThenKeepsTheMainCopy) {
    SkillsHome s;
    s.skill(".agents/skills/foo", "---\nname: foo\n---\nmain\n");
    s.h.write(".agents/skills/foo/only-main.txt", "m");
    s.skill(".claude/skills/foo", "---\nname: foo\n---\nexternal\n");
    s.h.write(".claude/skills/foo/only-ext.txt", "e");
    Session c(s.h);

    // The extra braces make items an array holding one object: a list of string-keyed pairs
    // becomes an object, and the list around it an array.
    const json req = {{"items", {{{"name", "foo"}, {"body", s.claude + "/foo"}}}}, {"mainStore", s.shared}, {"dryRun", true}};
    auto preview = c.call("tools_adopt_skills", req);
    ASSERT_TRUE(preview.ok) << preview.error;
    // An unresolved conflict blocks the plan: there are no steps and no ticket, so nothing can be
    // applied until the item carries a resolution.
    EXPECT_EQ(preview.value["steps"], json::array());
    EXPECT_TRUE(preview.value["ticket"].is_null());
    ASSERT_EQ(preview.value["conflicts"].size(), 1u);
    const json& conflict = preview.value["conflicts"][0];
    EXPECT_EQ(conflict["suggestedRename"], "foo-from-claude");
    EXPECT_EQ(conflict["mainInStore"], true);
    std::string statuses;
    for (const auto& f : conflict["files"]) statuses += f["path"].get<std::string>() + ":" + f["status"].get<std::string>() + " ";
    // The list covers the files of both copies in byte order of their paths, so the capital S
    // sorts before the small o.
    EXPECT_EQ(statuses, "SKILL.md:different only-ext.txt:onlyExternal only-main.txt:onlyMain ");
    // The three front matter lines are equal and only the last differs, "main" against "external":
    // one line added and one removed.
    EXPECT_EQ(conflict["skillMd"]["plus"], 1);
    EXPECT_EQ(conflict["skillMd"]["minus"], 1);
    EXPECT_EQ(conflict["skillMd"]["truncated"], false);

    json keep = req;
    // The choice is set on the item itself, and the same request then serves for both the preview
    // and the apply.
    keep["items"][0]["resolution"] = {{"kind", "keepMain"}};
    preview = c.call("tools_adopt_skills", keep);
    ASSERT_TRUE(preview.ok) << preview.error;
    // The external folder occupies the path the link needs, so it has to be moved aside first. The
    // deletion comes last, after the link is in place.
    EXPECT_EQ(kinds(preview.value), "backup,link,deleteDir");
    keep["dryRun"] = false;
    keep["ticket"] = preview.value["ticket"];
    auto applied = c.call("tools_adopt_skills", keep);
    ASSERT_TRUE(applied.ok) << applied.error;
    ASSERT_TRUE(is_link(s.claude + "/foo"));
    EXPECT_EQ(fs::read_symlink(s.claude + "/foo"), s.shared + "/foo");
    EXPECT_TRUE(fs::exists(s.shared + "/foo/only-main.txt"));
    // A finished adoption leaves no backup folder behind in the store it took the Skill from.
    for (const auto& e : fs::directory_iterator(s.claude))
        EXPECT_EQ(e.path().filename().string().find(".foo.quill-barrow-backup"), std::string::npos) << e.path();

    // An 801-line SKILL.md is not diffed.
    std::string long_md;
    for (int i = 0; i < 801; ++i) long_md += "line " + std::to_string(i) + "\n";
    s.skill(".claude/skills/bar", long_md);
    // A bar in the main store as well is what makes this a conflict; without it there would be
    // nothing to compare.
    s.skill(".agents/skills/bar");
    auto big = c.call("tools_adopt_skills", {{"items", {{{"name", "bar"}, {"body", s.claude + "/bar"}}}},
                                             {"mainStore", s.shared}, {"dryRun", true}});
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.value["conflicts"][0]["skillMd"],
              json::parse(R"({"plus":0,"minus":0,"truncated":true,"hunks":[],"clipped":false})"));
}

// A read returns a revision, and a write must hand it back. The write succeeds only while the file
// still matches it.
TEST(SkillChanges, EditorWritesOnlyTheRevisionItRead) {
    SkillsHome s;
    s.skill(".agents/skills/foo");
    const fs::path script = s.h.write(".agents/skills/foo/run.sh", "echo hi\n");
    // The executable bits are set by hand so that the check after the write can show that saving
    // keeps them.
    fs::permissions(script, fs::perms(0755));
    const std::string body = s.shared + "/foo";
    Session c(s.h);

    auto read = c.call("tools_read_skill_file", {{"body", body}, {"rel", "run.sh"}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value["text"], "echo hi\n");
    auto written = c.call("tools_write_skill_file",
                          {{"body", body}, {"rel", "run.sh"}, {"text", "echo bye\n"}, {"rev", read.value["rev"]}});
    ASSERT_TRUE(written.ok) << written.error;
    auto reread = c.call("tools_read_skill_file", {{"body", body}, {"rel", "run.sh"}});
    // The write answers with the new revision, equal to the one a fresh read gives.
    EXPECT_EQ(written.value, reread.value["rev"]);
    EXPECT_EQ(reread.value["text"], "echo bye\n");
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
    // The old revision is stale now.
    EXPECT_EQ(c.call("tools_write_skill_file", {{"body", body}, {"rel", "run.sh"}, {"text", "x"}, {"rev", read.value["rev"]}}).error,
              "run.sh changed outside the editor — reload it before saving");

    // The revision of a file that does not exist yet. It is what a write passes to create one, and
    // the two refusals below use it as well.
    const json missing = {{"exists", false}, {"bytes", 0}, {"modifiedMs", nullptr}, {"sha256", nullptr}};
    EXPECT_EQ(c.call("tools_write_skill_file", {{"body", body}, {"rel", "../x"}, {"text", "x"}, {"rev", missing}}).error,
              "Bad path: ../x");
    // 1,048,577 bytes is one more than 1 MiB.
    EXPECT_EQ(c.call("tools_write_skill_file",
                     {{"body", body}, {"rel", "big.md"}, {"text", std::string(1'048'577, 'a')}, {"rev", missing}})
                  .error,
              "big.md is too large to edit in place");
    // Neither new nor new/sub exists, so the write has to make the parent folders too.
    auto made = c.call("tools_write_skill_file", {{"body", body}, {"rel", "new/sub/f.md"}, {"text", "hello"}, {"rev", missing}});
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(tmtest::read_file(body + "/new/sub/f.md"), "hello");
    // umask reports the current mask only by setting another, so it is set to 0 and put straight
    // back. With a mask of 022 the new file is expected to be 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(body + "/new/sub/f.md").permissions() & fs::perms::all, fs::perms(0666 & ~mask));

    // Binary when a NUL lies among the first 8,192 bytes.
    for (auto [at, binary] : {std::pair{8191, true}, std::pair{8192, false}}) {
        std::string bytes(9000, 'a');
        // Index 8191 is the 8,192nd byte, the last one that counts; index 8192 is the first beyond
        // it.
        bytes[static_cast<size_t>(at)] = '\0';
        s.h.write(".agents/skills/foo/blob", bytes);
        auto r = c.call("tools_read_skill_file", {{"body", body}, {"rel", "blob"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value["binary"], binary) << at;
        // A binary file comes back with empty text. Otherwise all 9,000 bytes return, the NUL
        // among them.
        EXPECT_EQ(r.value["text"].get<std::string>().size(), binary ? 0u : 9000u);
    }
}

// A key given twice inside a record argument refuses the call before anything
// is planned or written, whichever of the two values would have won; the same
// call without the repeat is accepted.
TEST(SkillChanges, RepeatedKeysInRecordsAreRefused) {
    SkillsHome s;
    s.skill(".agents/skills/foo");
    s.skill(".claude/skills/bar");
    fs::create_directory_symlink(s.shared + "/foo", s.claude + "/foo");
    Session c(s.h);
    // dump() adds the quotes and escapes, so each path can be spliced into the raw JSON below as a
    // complete string.
    const std::string foo = json(s.shared + "/foo").dump(), link = json(s.claude + "/foo").dump(),
                      bar = json(s.claude + "/bar").dump(), main = json(s.shared).dump();
    auto rev = c.call("tools_read_skill_file", {{"body", s.shared + "/foo"}, {"rel", "SKILL.md"}}).value["rev"];
    // The size is kept apart from the other revision fields because "bytes" is the key repeated in
    // the write case.
    const std::string size = std::to_string(rev["bytes"].get<uint64_t>());
    const std::string rest = R"("modifiedMs":)" + rev["modifiedMs"].dump() + R"(,"sha256":)" + rev["sha256"].dump();

    // member is the top-level argument the error must name, even when the repeated key lies
    // deeper: a second "kind" inside a resolution is still reported under "items".
    struct Case {
        const char* command;
        std::string once, twice;  // the arguments without and with the repeat
        const char* member;
        const char* key;
    };
    // Each prefix stops just before the record under test and leaves its outer brace open; the
    // cases add the record and the closing brace.
    const std::string del = R"({"name":"foo","extra":[],"dryRun":true,"opts":)";
    const std::string adopt = R"({"mainStore":)" + main + R"(,"dryRun":true,"items":)";
    const std::string repair = R"({"dryRun":true,"items":)";
    const std::string write = R"({"body":)" + foo + R"(,"rel":"SKILL.md","text":"x","rev":)";
    // In all cases but the first, the last of the two values is the one used in once. A reader
    // that quietly kept the last value would therefore accept the call, and the test would fail.
    for (const Case& k : std::vector<Case>{
             {"tools_delete_skill", del + R"({"keepBodies":true}})", del + R"({"keepBodies":true,"keepBodies":false}})",
              "opts", "keepBodies"},
             {"tools_adopt_skills", adopt + R"([{"name":"bar","body":)" + bar + "}]}",
              adopt + R"([{"name":"bar","body":)" + foo + R"(,"body":)" + bar + "}]}", "items", "body"},
             {"tools_adopt_skills", adopt + R"([{"name":"bar","body":)" + bar + R"(,"resolution":{"kind":"keepMain"}}]})",
              adopt + R"([{"name":"bar","body":)" + bar +
                  R"(,"resolution":{"kind":"keepBoth","value":"x","kind":"keepMain"}}]})",
              "items", "kind"},
             {"tools_repair_links", repair + R"([{"path":)" + link + R"(,"action":{"kind":"relink","value":)" + foo + "}}]}",
              repair + R"([{"path":)" + link + R"(,"action":{"kind":"relink","value":)" + bar + R"(,"value":)" + foo +
                  "}}]}",
              "items", "value"},
             {"tools_repair_links", repair + R"([{"path":)" + link + R"(,"action":{"kind":"relink","value":)" + foo + "}}]}",
              repair + R"([{"path":)" + bar + R"(,"action":{"kind":"relink","value":)" + foo + R"(},"path":)" + link + "}]}",
              "items", "path"},
             {"tools_write_skill_file", write + R"({"exists":true,"bytes":)" + size + "," + rest + "}}",
              write + R"({"exists":true,"bytes":0,"bytes":)" + size + "," + rest + "}}", "rev", "bytes"},
         }) {
        // Sent as raw text, since a json object holds a key only once. The refused call goes
        // first: in the write case the accepted one changes SKILL.md, and the revision would no
        // longer match.
        auto refused = c.lines.call(k.command, k.twice);
        EXPECT_EQ(refused.error, std::string("invalid args `") + k.member + "` for command `" + k.command +
                                     "`: duplicate field `" + k.key + "`")
            << k.twice;
        // Without the repeat the call goes through (a dry run, or a write).
        auto accepted = c.lines.call(k.command, k.once);
        EXPECT_TRUE(accepted.ok) << k.once << ": " << accepted.error;
    }
    // Nothing was changed by a refused call: the link and both Skills are there.
    EXPECT_TRUE(is_link(s.claude + "/foo"));
    // Only existence is checked here, because the accepted write has by now replaced the text of
    // this file with "x".
    EXPECT_TRUE(fs::exists(s.shared + "/foo/SKILL.md"));
    EXPECT_TRUE(fs::exists(s.claude + "/bar/SKILL.md"));
}
