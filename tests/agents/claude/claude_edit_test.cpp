// Renaming, forking and deleting Claude Code sessions on fixture homes: the
// exact records written, the copies' ids, and that nothing outside the
// projects root (or beside a failed change) is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agents/claude/claude_adapter.hpp"
#include "agents/claude/claude_edit.hpp"
#include "agents/claude/claude_test_home.hpp"

using namespace tallow;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Built before any test has made its home, so the projects root has to be found at the time of
// each call and not when the adapter is made.
const ClaudeAdapter claude;

// A final line feed adds no empty last line, so "a\nb" and "a\nb\n" both give two; empty lines in
// between are kept. The counts asserted below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // With no line feed left, nl - start is a huge count, which substr cuts down to the rest
        // of the text.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Accepts lower case only, with the version digit 4 at index 14 and one of 8, 9, a, b at index 19.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        // The cast matters because isxdigit is undefined for a negative char.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(ClaudeRename, AppendsTitleRecordsAndNamesTheRegistry) {
    tmtest::ClaudeTestHome home;
    const std::string path = home.session("p/x.jsonl", {R"({"type":"user"})"});
    const auto registry = home.dir.write(".claude/sessions/1.json", R"({"sessionId":"x","pid":7,"name":"old"})");
    // The space after the comma would be lost if this file were parsed and written again, so equal
    // bytes below prove it was not rewritten.
    const auto other = home.dir.write(".claude/sessions/2.json", R"({"sessionId":"y", "pid":8})");
    const auto broken = home.dir.write(".claude/sessions/3.json", "{not json");
    const auto outside = home.dir.write("elsewhere/4.json", R"({"sessionId":"x"})");
    // The link leads to a record with the matching session id outside the registry folder; it must
    // be neither followed nor replaced by a plain file.
    fs::create_symlink(outside, home.dir.path() / ".claude" / "sessions" / "4.json");

    ASSERT_TRUE(claude.rename_session(path, "  Plan  "));
    // The title is trimmed, both records go after the old line, and their keys are in alphabetical
    // order.
    EXPECT_EQ(tmtest::read_file(path),
              "{\"type\":\"user\"}\n"
              R"({"customTitle":"Plan","sessionId":"x","type":"custom-title"})"
              "\n"
              R"({"agentName":"Plan","sessionId":"x","type":"agent-name"})"
              "\n");
    EXPECT_EQ(tmtest::read_file(registry), R"({"name":"Plan","pid":7,"sessionId":"x"})");
    EXPECT_EQ(tmtest::read_file(other), R"({"sessionId":"y", "pid":8})");
    EXPECT_EQ(tmtest::read_file(broken), "{not json");
    EXPECT_EQ(tmtest::read_file(outside), R"({"sessionId":"x"})");
    EXPECT_TRUE(fs::is_symlink(home.dir.path() / ".claude" / "sessions" / "4.json"));
}

TEST(ClaudeRename, RefusalsLeaveTheFileAsItWas) {
    tmtest::ClaudeTestHome home;
    const std::string body = "{\"a\":1}";  // no final line feed
    const std::string inside = home.dir.write(".claude/projects/p/s.jsonl", body).string();
    const std::string outside = home.dir.write("other/s.jsonl", body).string();
    // This path lies inside the root by name but resolves outside it, so a check on the text of
    // the path alone would not refuse it.
    const std::string link = (home.projects / "p" / "l.jsonl").string();
    fs::create_symlink(outside, link);
    struct Case {
        std::string path;
        std::string name;
        std::string error;
    };
    // The s.txt row names a file that does not exist and still gets the refusal about its kind, so
    // the extension is checked before the file is opened.
    const Case cases[] = {
        {inside, " \t ", "Name cannot be empty"},
        {inside, std::string(201, 'n'), "Name too long"},
        {outside, "ok", "Session is outside this agent's history root"},
        {link, "ok", "Session is outside this agent's history root"},
        {(home.projects / "p" / "gone.jsonl").string(), "ok",
         "Cannot read session: No such file or directory (os error 2)"},
        {(home.projects / "p" / "s.txt").string(), "ok", "Only persisted session history can be read"},
    };
    for (const Case& c : cases) {
        auto r = claude.rename_session(c.path, c.name);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_EQ(tmtest::read_file(inside), body);
    EXPECT_EQ(tmtest::read_file(outside), body);
    // A file without a final line feed gets one before the records.
    ASSERT_TRUE(claude.rename_session(inside, "n"));
    // One old line and two title records make three; without the added line feed the first record
    // would run on from the old line and leave two.
    EXPECT_EQ(lines_of(tmtest::read_file(inside)).size(), 3u);
    EXPECT_TRUE(tmtest::read_file(inside).starts_with(body + "\n{\"customTitle\":\"n\""));
}

TEST(ClaudeFork, NewIdsRemappedParentsAndTitleRecordsLast) {
    // Ids are given out in reading order, and the records bring one case each: a reference ahead
    // of its target, CRLF, blank lines, text that is no JSON, a null sessionId, and a last line
    // without a line feed.
    const std::string source =
        "{\"type\":\"summary\",\"leafUuid\":\"c\"}\n"
        "{\"uuid\":\"a\",\"sessionId\":\"old\",\"type\":\"user\",\"parentUuid\":null}\r\n"
        "\n"
        "   \n"
        "not json at all\n"
        "{\"uuid\":\"b\",\"parentUuid\":\"a\",\"sessionId\":null,\"z\":{\"y\":1,\"x\":[2.0]}}\n"
        "{\"uuid\":\"c\",\"parentUuid\":\"b\",\"leafUuid\":\"a\"}\n"
        "[1,2]";
    struct Case {
        std::string title;
        std::string written;
    };
    // A fork does not refuse its title as a rename does: an empty or 201-character one becomes
    // "fork".
    const Case cases[] = {{"  Mine ", "Mine"}, {"", "fork"}, {std::string(201, 't'), "fork"}};
    for (const Case& c : cases) {
        const std::string out = write_claude_fork(source, "NEW", c.title);
        const auto lines = lines_of(out);
        // Eight source lines lose the two blank ones, and two title records are added: 8 - 2 + 2 =
        // 8.
        ASSERT_EQ(lines.size(), 8u) << out;
        EXPECT_TRUE(out.ends_with("\n"));
        EXPECT_EQ(lines[0], R"({"leafUuid":"c","type":"summary"})");  // c not seen yet
        const json a = json::parse(lines[1]), b = json::parse(lines[3]), cc = json::parse(lines[4]);
        EXPECT_EQ(lines[2], "not json at all");
        EXPECT_EQ(lines[5], "[1,2]");
        const std::string na = a["uuid"], nb = b["uuid"], nc = cc["uuid"];
        EXPECT_TRUE(is_uuid_v4(na) && is_uuid_v4(nb) && is_uuid_v4(nc));
        EXPECT_NE(na, nb);
        EXPECT_EQ(a["sessionId"], "NEW");
        EXPECT_TRUE(a["parentUuid"].is_null());
        EXPECT_EQ(b["parentUuid"], na);
        // The source had null here, so the key is replaced whatever its value, whereas the record
        // for c had no such key and gains none.
        EXPECT_EQ(b["sessionId"], "NEW");
        EXPECT_EQ(cc["parentUuid"], nb);
        EXPECT_EQ(cc["leafUuid"], na);
        EXPECT_FALSE(cc.contains("sessionId"));
        // Keys are sorted at each depth while numbers keep their form: 2.0 does not turn into 2.
        EXPECT_EQ(lines[3], R"({"parentUuid":")" + na + R"(","sessionId":"NEW","uuid":")" + nb +
                                R"(","z":{"x":[2.0],"y":1}})");
        EXPECT_EQ(lines[6], R"({"customTitle":")" + c.written + R"(","sessionId":"NEW","type":"custom-title"})");
        EXPECT_EQ(lines[7], R"({"agentName":")" + c.written + R"(","sessionId":"NEW","type":"agent-name"})");
    }
}

TEST(ClaudeFork, WritesANewSessionBesideTheSource) {
    tmtest::ClaudeTestHome home;
    const std::string src = home.session("proj/s1.jsonl", {R"({"uuid":"a","sessionId":"s1"})"});
    ::chmod(src.c_str(), 0640);
    const std::string before = tmtest::read_file(src);
    auto id = claude.fork_session("proj", "s1", "T");
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_uuid_v4(*id));
    const fs::path fork = home.projects / "proj" / (*id + ".jsonl");
    const auto lines = lines_of(tmtest::read_file(fork));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["sessionId"], *id);
    EXPECT_EQ(fs::status(fork).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(tmtest::read_file(src), before);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(home.projects / "proj")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // no temporary file left behind
}

TEST(ClaudeFork, SourcesOutsideTheRootDoNotExist) {
    tmtest::ClaudeTestHome home;
    home.session("proj/s.jsonl", {"{}"});
    home.dir.write("outside/s.jsonl", "{}\n");
    home.dir.write("outside2/proj2/s.jsonl", "{}\n");
    fs::create_directory_symlink(home.dir.path() / "outside2" / "proj2", home.projects / "linked");
    // Each row but the first names a file that does exist: by climbing out, by an absolute folder
    // (joining it to the root would drop the root), by a linked folder, or by climbing through the
    // id.
    const std::pair<std::string, std::string> cases[] = {
        {"proj", "missing"},
        {"../../outside", "s"},
        {(home.dir.path() / "outside").string(), "s"},
        {"linked", "s"},
        {"proj", "../../../outside/s"},
    };
    for (const auto& [dir, id] : cases) {
        auto r = claude.fork_session(dir, id, "t");
        ASSERT_FALSE(r) << dir << " " << id;
        EXPECT_EQ(r.error(), "源会话文件不存在，无法 fork");
        auto p = claude.fork_at_prompt(dir, id, "t", 0);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), "源会话文件不存在，无法 fork");
    }
    // One entry each means that no fork was written beside the files outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.dir.path() / "outside"), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.dir.path() / "outside2" / "proj2"), {}), 1);
}

TEST(ClaudeFork, AtAPromptKeepsWhatCameBefore) {
    tmtest::ClaudeTestHome home;
    // Only u1 and u2 count as prompts: the meta and the sidechain record have role user too but
    // are passed over when the index is looked up.
    const std::string l1 = R"({"type":"system","uuid":"s1","sessionId":"s"})";
    const std::string l2 = R"({"type":"user","uuid":"m0","sessionId":"s","isMeta":true,"message":{"role":"user","content":"meta"}})";
    const std::string side = R"({"type":"user","uuid":"sc","isSidechain":true,"message":{"role":"user","content":"side"}})";
    const std::string p0 = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"first"}})";
    const std::string r0 = R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})";
    const std::string p1 = R"({"type":"user","uuid":"u2","parentUuid":"a1","message":{"role":"user","content":"second"}})";
    home.session("proj/s.jsonl", {l1, "", l2, side, p0, r0, p1});

    struct Case {
        uint64_t index;
        size_t records;  // before the two title records
    };
    // Index 0 cuts before u1 and keeps s1, m0 and sc, 3 records; index 1 cuts before u2 and keeps
    // u1 and a1 as well, 5 records.
    for (const Case& c : {Case{0, 3}, Case{1, 5}}) {
        auto id = claude.fork_at_prompt("proj", "s", "Edit", c.index);
        ASSERT_TRUE(id) << id.error();
        const auto lines = lines_of(tmtest::read_file(home.projects / "proj" / (*id + ".jsonl")));
        ASSERT_EQ(lines.size(), c.records + 2) << c.index;
        EXPECT_EQ(json::parse(lines[0])["type"], "system");
        EXPECT_EQ(json::parse(lines[c.records - 1])["uuid"].get<std::string>().size(), 36u);
        EXPECT_EQ(json::parse(lines[c.records])["customTitle"], "Edit");
        if (c.index == 1) {
            // Entries 3 and 4 of the fork are the copies of u1 and a1, whose link must follow the
            // new ids.
            EXPECT_EQ(json::parse(lines[4])["parentUuid"], json::parse(lines[3])["uuid"]);
        }
    }
    // With two prompts the last valid index is 1.
    auto none = claude.fork_at_prompt("proj", "s", "Edit", 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "源会话中找不到要编辑的用户提问");
}

TEST(ClaudeDelete, RemovesTheFileAndAnEmptyProjectFolder) {
    tmtest::ClaudeTestHome home;
    const std::string only = home.session("solo/a.jsonl", {"{}"});
    const std::string one = home.session("pair/a.jsonl", {"{}"});
    const std::string two = home.session("pair/b.jsonl", {"{}"});
    const std::string top = home.session("top.jsonl", {"{}"});

    auto plan = claude.delete_plan(one);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (DeletePlan{one, "", false}));

    ASSERT_TRUE(claude.delete_session(only));
    EXPECT_FALSE(fs::exists(home.projects / "solo"));
    // The pair folder still holds b.jsonl, so it must stay until the later deletion empties it.
    ASSERT_TRUE(claude.delete_session(one));
    EXPECT_FALSE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));
    // A session lying in the projects root itself never takes the root along.
    ASSERT_TRUE(claude.delete_session(top));
    ASSERT_TRUE(claude.delete_session(two));
    // The root is empty by now, yet the clearing of folders stops at the project folder.
    EXPECT_TRUE(fs::is_directory(home.projects));
    EXPECT_FALSE(fs::exists(home.projects / "pair"));
}

TEST(ClaudeDelete, RefusesWhatIsNotAPlainSessionInsideTheRoot) {
    tmtest::ClaudeTestHome home;
    const std::string target = home.session("p/real.jsonl", {"{}"});
    const std::string link = (home.projects / "p" / "link.jsonl").string();
    // The target lies in the root and is a valid session, so the refusal is about the link itself.
    fs::create_symlink(target, link);
    const std::string outside = home.dir.write("out/s.jsonl", "{}\n").string();
    const std::string text = home.dir.write(".claude/projects/p/notes.txt", "x").string();
    // A folder named like a session passes the extension check and is turned away by its type.
    fs::create_directory(home.projects / "p" / "dir.jsonl");
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {(home.projects / "p" / "gone.jsonl").string(), "Session file does not exist"},
        {text, "Not a JSONL file"},
        {outside, "Session is outside this agent's history root"},
        {link, "Failed to delete session: Not a regular file"},
        {(home.projects / "p" / "dir.jsonl").string(), "Failed to delete session: Not a regular file"},
    };
    for (const Case& c : cases) {
        auto r = claude.delete_session(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(text));
    // Asking beforehand gives the same refusals as deleting.
    EXPECT_EQ(claude.check_editable(text).error(), "Not a JSONL file");
    EXPECT_EQ(claude.delete_plan(outside).error(), "Session is outside this agent's history root");
}

}  // namespace
