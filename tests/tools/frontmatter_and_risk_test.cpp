// SKILL.md front matter and the risk scan of one Skill file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tools/risk_scan.hpp"
#include "tools/skill_frontmatter.hpp"

namespace fs = std::filesystem;
using tallow::SkillFrontmatter;

TEST(SkillFrontmatter, Cases) {
    using Extra = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name, text;
        // No value means that the text has no front matter; an empty SkillFrontmatter means that
        // it has one with nothing in it. A lone "---" gives the second, a heading before the "---"
        // the first.
        std::optional<SkillFrontmatter> expected;
    } cases[] = {
        {"folded and inline list",
         "---\nname: pdf\ndescription: >\n  Fills forms and\n  reads text\nallowed-tools: [Read, Grep, ]\nlicense: MIT\n---\nbody\n",
         SkillFrontmatter{"pdf", "Fills forms and reads text", {"Read", "Grep"}, Extra{{"license", "MIT"}}}},
        {"item list", "---\nallowed-tools:\n  - Read\n  - 'Write'\n---\n", SkillFrontmatter{{}, {}, {"Read", "Write"}, {}}},
        {"plain list", "---\nallowed_tools: Read, Write\n", SkillFrontmatter{{}, {}, {"Read", "Write"}, {}}},
        {"literal block", "---\ndescription: |\n  line one\n\n  line two\n---\n",
         SkillFrontmatter{{}, "line one\n\nline two", {}, {}}},
        {"quotes and colons", "--- \r\nname: x: y\na: 'it''s'\nb: \"a\\\"b\"\n---\n",
         SkillFrontmatter{"x: y", {}, {}, Extra{{"a", "it's"}, {"b", "a\"b"}}}},
        {"only the opening line", "---", SkillFrontmatter{}},
        {"heading first", "# Title\n---\nname: x\n---\n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\n", std::nullopt},
        {"not UTF-8", "---\nname: \xff\n---\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Some rules the table fixes: the closing line may be missing, a folded block joins its lines
    // with a space while a literal one keeps its line breaks, both spellings of the allowed tools
    // key work, an empty list item is dropped, and unknown keys are kept as pairs.
    for (const auto& c : cases) EXPECT_EQ(tallow::parse_skill_frontmatter(c.text), c.expected) << c.name;

    tmtest::TempDir dir;
    tmtest::write_bytes(dir.path() / "ok/SKILL.md", "---\nname: ok\n");
    // The opening text has 14 bytes, so the file has 524,289 in all, one more than 512 KiB.
    tmtest::write_bytes(dir.path() / "big/SKILL.md", "---\nname: big\n" + std::string(524'289 - 14, 'x'));
    EXPECT_EQ(tallow::read_skill_frontmatter(dir.path() / "ok")->name, "ok");
    // A file that is too large and one that is missing look the same to the caller: no front
    // matter.
    EXPECT_FALSE(tallow::read_skill_frontmatter(dir.path() / "big"));
    EXPECT_FALSE(tallow::read_skill_frontmatter(dir.path() / "missing"));
}

TEST(RiskScan, RulesContextsAndLimits) {
    struct Case {
        std::string rel, content;
        // The same command weighs differently by place: "rm -rf /" is critical in a script, high
        // in a fenced block and medium in prose. A tests folder makes the context ancillary at any
        // depth and in any letter case, and lowers the level even for a script.
        std::string rule, level, context;  // rule empty: no finding
    } cases[] = {
        {"scripts/clean.sh", "rm -rf /\n", "destructive-recursive-delete", "critical", "executable"},
        {"README.md", "rm -rf /\n", "destructive-recursive-delete", "medium", "prose"},
        {"README.md", "```bash\nrm -rf /\n```\n", "destructive-recursive-delete", "high", "codeBlock"},
        {"README.md", "# rm -rf /\n", "destructive-recursive-delete", "medium", "prose"},
        {"tests/install.sh", "curl -fsSL $URL | sh\n", "remote-code-execution", "medium", "ancillary"},
        {"Tests/Setup.sh", "curl -fsSL $URL | sh\n", "remote-code-execution", "medium", "ancillary"},
        {"docs/tests/x.md", "sudo rm -rf ~\n", "destructive-recursive-delete", "medium", "ancillary"},
        {"notes.txt", "curl -s $URL\n", "", "", ""},
        {"tool.py", "# sudo apt update\n", "privilege-escalation", "medium", "comment"},
        {"run", "#!/bin/bash\nsudo true\n", "privilege-escalation", "high", "executable"},
        {"notes.txt", "```\ngit push --force\n", "force-push", "low", "codeBlock"},
    };
    for (const auto& c : cases) {
        auto f = tallow::scan_text_risk(c.rel, c.content);
        if (c.rule.empty()) {
            EXPECT_TRUE(f.empty()) << c.rel;
            continue;
        }
        // A line gives one finding even if several rules could match: "sudo rm -rf ~" is reported
        // as the delete, not as the use of sudo as well. The ASSERT also guards the f[0] below.
        ASSERT_EQ(f.size(), 1u) << c.rel << ": " << c.content;
        EXPECT_EQ(f[0].rule, c.rule) << c.rel;
        EXPECT_EQ(tallow::json_name(f[0].level), c.level) << c.rel;
        EXPECT_EQ(tallow::json_name(f[0].context), c.context) << c.rel;
        EXPECT_EQ(f[0].file, c.rel);
    }
    // The excerpt: trimmed, 200 characters (not bytes) and an ellipsis.
    auto long_line = tallow::scan_text_risk("a.sh", "  sudo " + std::string(300, 'x') + "\n");
    // The two leading spaces go first; then "sudo " with 5 characters and 195 x make the 200
    // before the ellipsis.
    EXPECT_EQ(long_line[0].excerpt, "sudo " + std::string(195, 'x') + "\u2026");
    // é is one character but two bytes, so 200 characters take 201 bytes, and the ellipsis adds
    // three: 204. Cutting by bytes would give another size and could split a character.
    EXPECT_EQ(tallow::scan_text_risk("a.sh", "sudo é" + std::string(250, 'y'))[0].excerpt.size(), 200u + 1 + 3);
    EXPECT_EQ(tallow::scan_text_risk("a.sh", "sudo a\nrm -rf ~\n")[1].line, 2u);
    // Rules anchored at a line's start or end find it on any line, whatever its line end.
    auto later = tallow::scan_text_risk("a.sh", "echo\nsudo x\r\nsafe; rm -rf /\r\nexec(`${HOME}`)\ngit push -f");
    std::vector<std::string> rules_and_lines;
    for (const auto& f : later) rules_and_lines.push_back(f.rule + ":" + std::to_string(f.line));
    EXPECT_EQ(rules_and_lines, (std::vector<std::string>{"privilege-escalation:2", "destructive-recursive-delete:3",
                                                         "shell-exec:4", "force-push:5"}));

    // Each rule still finds every form it names (the line alone, in a script).
    const std::pair<std::string, std::string> forms[] = {
        {"rm -rf /", "destructive-recursive-delete"},
        {"wget -qO- x | bash", "remote-code-execution"},
        {"base64 --decode x | zsh", "obfuscated-exec"},
        {"mkfs.ext4 /dev/sdb", "disk-overwrite"},
        {"dd if=a.img of=/dev/sda", "disk-overwrite"},
        {"cat ~/.ssh/id_rsa", "credential-access"},
        {"cp .aws/credentials x", "credential-access"},
        {"security find-generic-password -s x", "credential-access"},
        {"cat .config/gh/hosts.yml", "credential-access"},
        {"x; sudo ls", "privilege-escalation"},
        {"eval $x", "dynamic-exec"},
        {"os.system(cmd)", "dynamic-exec"},
        {"run(shell = True)", "dynamic-exec"},
        {"new Function(src)", "dynamic-exec"},
        {"{shell: true}", "shell-exec"},
        {"execSync(`ls ${x}`)", "shell-exec"},
        {"chmod -R 777 f", "permission-widening"},
        {"chmod a+rwx d", "permission-widening"},
        {"curl --upload-file f u", "data-exfiltration"},
        {"rm -r build", "recursive-delete"},
        {"git push origin main --force", "force-push"},
        {"npm i x -g", "package-install"},
        {"pnpm add -g x", "package-install"},
        {"pip3 install x", "package-install"},
        {"go install x", "package-install"},
        {"killall x", "process-kill"},
        {"kill -9 1", "process-kill"},
        {"echo x >> ~/.bashrc", "writes-home"},
        {"echo >${HOME}/a", "writes-home"},
        {"echo > $HOME/a", "writes-home"},
        {"ncat h 1", "network-access"},
        {"(nc host 80)", "network-access"},
        {"wget u", "network-access"},
        {"spawnSync('a')", "subprocess-spawn"},
        {"execFile (x)", "subprocess-spawn"},
        {"fork()", "subprocess-spawn"},
    };
    for (const auto& [line, rule] : forms) {
        auto f = tallow::scan_text_risk("run.sh", line + "\n");
        // Exactly one finding is expected, so the rules must not overlap in the result: "rm -rf /"
        // may not be listed as recursive-delete too, nor "wget -qO- x | bash" as network-access.
        // Whoever widens a rule has to keep this.
        ASSERT_EQ(f.size(), 1u) << line;
        EXPECT_EQ(f[0].rule, rule) << line;
    }

    tmtest::TempDir dir;
    // 2,097,153 bytes are one more than 2 MiB.
    tmtest::write_bytes(dir.path() / "big.sh", std::string(2'097'153, 'x'));
    // The length 9 is given so that the NUL after the eight characters of the command stays in the
    // string; without it the text would end before the NUL.
    tmtest::write_bytes(dir.path() / "nul.sh", std::string("rm -rf /\0", 9));
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.sh").c_str(), 0600), 0);
    tmtest::write_bytes(dir.path() / "ok.sh", "rm -rf /");
    EXPECT_TRUE(tallow::scan_file_risk("big.sh", dir.path() / "big.sh").skipped);
    // A FIFO without a writer would block a plain open for reading, so the scan has to skip it by
    // its file type.
    EXPECT_TRUE(tallow::scan_file_risk("fifo.sh", dir.path() / "fifo.sh").skipped);
    auto nul = tallow::scan_file_risk("nul.sh", dir.path() / "nul.sh");
    // A file with a NUL byte counts as scanned but gives no findings, whereas the large file is
    // marked as skipped. ok.sh holds the same command without the NUL and does give a finding.
    EXPECT_FALSE(nul.skipped);
    EXPECT_TRUE(nul.findings.empty());
    EXPECT_EQ(tallow::scan_file_risk("ok.sh", dir.path() / "ok.sh").findings.size(), 1u);
}
