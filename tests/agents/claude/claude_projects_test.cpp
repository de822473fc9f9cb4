#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude/claude_cwd_store.hpp"
#include "agents/claude/claude_projects.hpp"
#include "agents/claude/claude_listing_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using tmclaude::ProjectsRoot;
using tmclaude::set_mtime;

namespace {

std::vector<ProjectSummary> rows() {
    auto r = list_claude_projects();
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<ProjectSummary>{});
}

const ProjectSummary* row(const std::vector<ProjectSummary>& all, const std::string& dir) {
    for (const auto& r : all)
        if (r.dirName == dir) return &r;
    return nullptr;
}

}  // namespace

TEST(ClaudeProjects, EncodeProjectDirName) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/home/me/app", "-home-me-app"},
        {"C:\\Users\\me\\app", "C--Users-me-app"},
        {"", "-"},
        {"/", "-"},
        {"//srv/x", "-srv-x"},
        {"\\srv\\x", "--srv-x"},
        {"/home/me/my.app_v 2", "-home-me-my.app_v 2"},
        {"/home/jörg/a:b", "-home-jörg-a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_project_dir_name(c.path), c.name) << c.path;
}

TEST(ClaudeProjects, LexicalParent) {
    EXPECT_EQ(lexical_parent("/a/b"), "/a");
    EXPECT_EQ(lexical_parent("/a/b/"), "/a");
    EXPECT_EQ(lexical_parent("/a//b"), "/a");
    EXPECT_EQ(lexical_parent("/a"), "/");
    EXPECT_EQ(lexical_parent("a"), "");
    EXPECT_EQ(lexical_parent("/"), std::nullopt);
    EXPECT_EQ(lexical_parent(""), std::nullopt);
}

TEST(ClaudeProjects, MissingRootIsEmptyAndEmptyConfigDirCountsAsUnset) {
    ProjectsRoot root;
    tmtest::ScopedEnv config("CLAUDE_CONFIG_DIR", "");
    auto r = list_claude_projects();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(*claude_projects_dir(), root.home() / ".claude/projects");
}

TEST(ClaudeProjects, DisplayPathFromRecordedWorkingFolder) {
    ProjectsRoot root;
    fs::create_directories(root.home() / "real" / "app");
    const std::string realApp = (root.home() / "real" / "app").string();
    const std::string realDir = encode_project_dir_name(realApp);
    root.write("-home-me-app/s1.jsonl", "{\"type\":\"user\"}\n");
    root.write(realDir + "/s1.jsonl", "{\"cwd\":\"" + realApp + "/src/deep\"}\n");
    // The last "cwd" of the file wins; a "cwd" that is not a string is ignored.
    root.write("-home-me-my-app/s1.jsonl",
               "{\"cwd\":\"/elsewhere\"}\nnot json\n{\"cwd\":\"/home/me/my.app\"}\n{\"cwd\":7}\n");
    auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(row(all, "-home-me-app"));
    EXPECT_EQ(row(all, "-home-me-app")->displayPath, "/home/me/app");
    EXPECT_FALSE(row(all, "-home-me-app")->exists);
    ASSERT_TRUE(row(all, realDir));
    EXPECT_EQ(row(all, realDir)->displayPath, realApp);
    EXPECT_TRUE(row(all, realDir)->exists);
    EXPECT_EQ(row(all, "-home-me-my-app")->displayPath, "/home/me/my.app");
    for (const auto& r : all) EXPECT_FALSE(r.bookmarked);
}

// A listing after a change reads the changed file again, even one rewritten
// to the same size with its time set back; an unchanged one keeps its folder.
TEST(ClaudeProjects, WorkingFolderFollowsTheSessionFileAcrossListings) {
    ProjectsRoot root;
    root.write("-p1/s.jsonl", "{\"cwd\":\"/one/aa\"}\n");
    root.write("-p2/s.jsonl", "{\"cwd\":\"/two\"}\n");
    const fs::path file = root.root() / "-p1/s.jsonl";
    set_mtime(file, 1700000000000);
    EXPECT_EQ(row(rows(), "-p1")->displayPath, "/one/aa");

    root.write("-p1/s.jsonl", "{\"cwd\":\"/one/bb\"}\n");
    set_mtime(file, 1700000000000);
    auto again = rows();
    EXPECT_EQ(row(again, "-p1")->displayPath, "/one/bb");
    EXPECT_EQ(row(again, "-p2")->displayPath, "/two");

    root.write("-p1/s.jsonl", "{\"type\":\"user\"}\n");
    EXPECT_EQ(row(rows(), "-p1")->displayPath, "/p1");
}

// The working folder is the last "cwd" string at the top of a record that the
// reading reaches: it ends at the first line that is not UTF-8.
TEST(ClaudeProjects, WorkingFolderIsTheLastOneTheReadingReaches) {
    const std::string big(3u << 20, 'x'), cut((3u << 19) + 7, 'y');
    struct Case {
        std::string content, display;
    };
    const Case cases[] = {
        {"{\"cwd\":\"/a\"}\r\n{\"cwd\":\"/b\"}\r\n", "/b"},
        {"{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\"}", "/b"},  // no line feed at the end
        {"{\"cwd\":\"/a\"}\n{\"x\":{\"cwd\":\"/n\"}}\n{\"cwd\":\"/t\"\n\n{\"type\":\"t\"}\n", "/a"},
        {"{\"cwd\":\"/a\"}\n{\"t\":\"\xff\"}\n{\"cwd\":\"/b\"}\n", "/a"},
        {"{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\xff\"}\n", "/a"},
        {"{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\",\"t\":\"\xc3\"}\n", "/a"},
        // Lines longer than the parts the file is read in, one across a cut.
        {"{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\",\"pad\":\"" + big + "\"}\n{\"pad\":\"" + cut + "\"}\n", "/b"},
        {"{\"cwd\":\"/a\"}\n{\"pad\":\"" + big + "\xff\"}\n{\"cwd\":\"/b\",\"pad\":\"" + cut + "\"}\n", "/a"},
        {"{\"type\":\"user\"}\n", "/p8"},
    };
    std::vector<Case> all_cases(std::begin(cases), std::end(cases));
    // Characters of two to four bytes, or one cut short, across the 256 KiB
    // parts the start of the file is checked in, at each offset.
    const std::string head = "{\"cwd\":\"/a\"}\n{\"pad\":\"", tail = "\"}\n{\"cwd\":\"/b\"}\n";
    for (size_t shift = 0; shift < 4; ++shift) {
        const std::string pad((256u << 10) - head.size() - 3 + shift, 'x');
        all_cases.push_back({head + pad + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82\xac" + tail, "/b"});
        all_cases.push_back({head + pad + "\xe2\x82" + tail, "/a"});
    }
    ProjectsRoot root;
    for (size_t i = 0; i < all_cases.size(); ++i)
        root.write("-p" + std::to_string(i) + "/s.jsonl", all_cases[i].content);
    auto all = rows();
    for (size_t i = 0; i < all_cases.size(); ++i) {
        const ProjectSummary* r = row(all, "-p" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->displayPath, all_cases[i].display) << i;
    }
}

TEST(ClaudeProjects, OnlyPlainJsonlEntriesAreSessionsAndOnlyPlainFoldersProjects) {
    ProjectsRoot root;
    root.write("-a/one.jsonl", "");
    root.write("-a/two.jsonl", "");
    root.write("-a/notes.txt", "");
    root.write("-a/UPPER.JSONL", "");
    root.write("-a/one/subagents/agent-x.jsonl", "");
    fs::create_directories(root.root() / "-a" / "dir.jsonl");  // a plain folder with the extension counts
    fs::create_symlink(root.root() / "-a" / "one.jsonl", root.root() / "-a" / "link.jsonl");
    root.write("-b/x.JSONL", "");
    fs::create_directories(root.root() / "-c");
    fs::create_symlink(root.root() / "-a" / "one.jsonl", root.root() / "-c" / "only-link.jsonl");
    fs::create_directory_symlink(root.root() / "-a", root.root() / "-linked");
    root.write("stray.jsonl", "");
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].dirName, "-a");
    EXPECT_EQ(all[0].sessionCount, 3u);
}

TEST(ClaudeProjects, NewestFirstWithUnreadableTimesLast) {
    ProjectsRoot root;
    set_mtime(root.write("-old/s.jsonl", ""), 1'000'000);
    set_mtime(root.write("-new/s.jsonl", ""), 5'000'123);
    set_mtime(root.write("-new/t.jsonl", ""), 2'000'000);
    set_mtime(root.write("-before-1970/s.jsonl", ""), -5'000);
    auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].dirName, "-new");
    EXPECT_EQ(all[0].lastModified, 5'000'123u);
    EXPECT_EQ(all[1].dirName, "-old");
    EXPECT_EQ(all[2].dirName, "-before-1970");
    EXPECT_EQ(all[2].lastModified, 0u);
}

TEST(ClaudeProjects, WorktreeSplit) {
    ProjectsRoot root;
    root.write("C--Users-me-app--claude-worktrees-fix-1/s.jsonl", "");
    root.write("--claude-worktrees-x/s.jsonl", "");
    root.write("-plain/s.jsonl", "");
    root.write("-a--claude-worktrees-b--claude-worktrees-c/s.jsonl", "");
    auto all = rows();
    struct Case {
        const char* dir;
        std::optional<std::string> parent, worktree;
    } cases[] = {
        {"C--Users-me-app--claude-worktrees-fix-1", "C--Users-me-app", "fix-1"},
        {"--claude-worktrees-x", "", "x"},
        {"-plain", std::nullopt, std::nullopt},
        {"-a--claude-worktrees-b--claude-worktrees-c", "-a", "b--claude-worktrees-c"},
    };
    for (const auto& c : cases) {
        const ProjectSummary* r = row(all, c.dir);
        ASSERT_TRUE(r) << c.dir;
        EXPECT_EQ(r->parentDirName, c.parent) << c.dir;
        EXPECT_EQ(r->worktreeName, c.worktree) << c.dir;
    }
}

TEST(ClaudeProjects, FifoSessionFileIsCountedButNeverOpened) {
    ProjectsRoot root;
    fs::create_directories(root.root() / "-home-me-app");
    ASSERT_EQ(::mkfifo((root.root() / "-home-me-app" / "pipe.jsonl").c_str(), 0600), 0);
    auto all = rows();  // would hang if the FIFO were opened for a blocking read
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sessionCount, 1u);
    EXPECT_EQ(all[0].displayPath, "/home/me/app");
}

TEST(ClaudeProjects, UnlistableRootFails) {
    ProjectsRoot root;
    fs::create_directories(root.root().parent_path());
    std::FILE* f = std::fopen(root.root().c_str(), "wb");  // "projects" is a file
    std::fclose(f);
    auto r = list_claude_projects();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to read project directory: Not a directory (os error 20)");
}

// What a listing learned of a session file is kept in the data folder: a new
// process lists an unchanged file from there, and reads on from where it
// stopped in a file that only grew, with what a first read gives.
TEST(ClaudeProjects, WorkingFolderIsKeptAcrossProcessesAndReadOnWhenTheFileGrows) {
    ProjectsRoot root;
    const std::string file = root.write("-p1/s.jsonl", "{\"cwd\":\"/one/aa\"}\n");
    EXPECT_EQ(row(rows(), "-p1")->displayPath, "/one/aa");
    std::string store;
    for (const auto& e : fs::recursive_directory_iterator(root.home().parent_path()))
        if (e.path().filename() == "claude-cwd-v2.json") store = e.path().string();
    ASSERT_FALSE(store.empty());
    // A new process takes the kept fact, which the file is not read to check.
    std::string text = tmtest::read_file(store);
    for (size_t at; (at = text.find("/one/aa")) != std::string::npos;) text.replace(at, 7, "/one/zz");
    tmtest::write_bytes(store, text);
    reload_claude_cwds();
    EXPECT_EQ(row(rows(), "-p1")->displayPath, "/one/zz");

    // Appended lines (whole, or still being written), one that is not UTF-8,
    // and a file written anew: each listing as a first read gives it.
    struct Step {
        std::string append;
        bool rewrite;
        std::string display;
    };
    const Step steps[] = {
        {"{\"cwd\":\"/one/bb\"}\n", false, "/one/bb"},
        {"{\"type\":\"user\"}\n{\"cwd\":\"/one/cc\"", false, "/one/bb"},
        {"}\n", false, "/one/cc"},
        {"{\"cwd\":\"/one/dd\"}", false, "/one/dd"},
        {"\n{\"t\":\"\xff\"}\n{\"cwd\":\"/one/ee\"}\n", false, "/one/dd"},
        {"{\"cwd\":\"/one/ff\"}\n", false, "/one/dd"},
        {"{\"cwd\":\"/one/gg\"}\n", true, "/one/gg"},
        {"{\"cwd\":\"/one/h\xc3", false, "/one/gg"},
        {"\xa9\"}\n", false, "/one/h\xc3\xa9"},
    };
    for (const Step& s : steps) {
        if (s.rewrite) {
            fs::remove(file);
            root.write("-p1/s.jsonl", s.append);
        } else {
            std::FILE* f = std::fopen(file.c_str(), "ab");
            std::fwrite(s.append.data(), 1, s.append.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(row(rows(), "-p1")->displayPath, s.display) << s.append;
        // A process with nothing kept reads the file whole.
        fs::remove(store);
        reload_claude_cwds();
        EXPECT_EQ(row(rows(), "-p1")->displayPath, s.display) << s.append << " (first read)";
    }
}
