// A Skill change killed between two of its steps is settled by the next start
// of the program, in the browser and in the window, and by the next listing of
// Skills, with no other change made in between: the Skills are then listed as
// they were before the change or as it would have left them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/shell_process.hpp"
#include "tools/skill_changes.hpp"
#include "tools/skill_executor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tmtest::Process;

// Claude Code's copy of "foo" adopted into the shared store, whose own
// differing copy it replaces: back the shared copy up, move Claude Code's in,
// link its old place there, delete the backup.
struct KilledAdopt {
    tmtest::IsolatedEnv env;  // the forked changes run in this home too
    std::map<std::string, std::string> program_env = tmtest::scratch_env(env.root());
    fs::path home = env.home();
    fs::path claude = home / ".claude/skills";
    fs::path shared = home / ".agents/skills";
    fs::path record = env.root() / "data/skill-change-plan";

    void build() {
        fs::remove_all(home / ".claude");
        fs::remove_all(home / ".agents");
        tmtest::write_bytes(claude / "foo/SKILL.md", "---\nname: foo\ndescription: from Claude Code\n---\n");
        tmtest::write_bytes(claude / "foo/notes.md", "notes");
        tmtest::write_bytes(shared / "foo/SKILL.md", "---\nname: foo\ndescription: shared\n---\n");
    }
    std::vector<std::string> state() const { return tmtest::tree_contents(home); }

    // Runs the adopt in a child that dies once `steps` steps are on record
    // (never with 0); answers its exit status.
    int adopt_killed_after(size_t steps) {
        const pid_t child = ::fork();
        if (child == 0) {
            tallow::set_skill_step_hook([&](size_t step, bool recorded) {
                if (recorded && step + 1 == steps) ::_exit(7);
            });
            const std::vector<tallow::AdoptRequest> items{
                {"foo", (claude / "foo").string(), tallow::Resolution{tallow::Resolution::Kind::useExternal, ""}}};
            auto preview = tallow::adopt_skills(items, shared.string(), true, std::nullopt, std::nullopt);
            if (!preview || !preview->ticket) ::_exit(2);
            auto applied = tallow::adopt_skills(items, shared.string(), false, std::nullopt, preview->ticket);
            ::_exit(applied ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool record_gone_within(std::chrono::milliseconds bound) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (fs::exists(record)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

// The listing's Skill "foo" with its content folders' paths.
std::vector<std::string> listed_bodies(const std::string& scan_json) {
    std::vector<std::string> out;
    const json scan = json::parse(scan_json, nullptr, false);
    if (!scan.is_object()) return {"not a listing: " + scan_json.substr(0, 200)};
    for (const auto& skill : scan["skills"])
        if (skill["name"] == "foo")
            for (const auto& body : skill["bodies"]) out.push_back(body["path"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(SkillRecovery, NextStartOrListingSettlesAKilledChange) {
    KilledAdopt a;
    a.build();
    ASSERT_EQ(a.adopt_killed_after(0), 0);
    const auto new_state = a.state();
    a.build();
    const auto old_state = a.state();
    ASSERT_NE(old_state, new_state);

    // Before the change: a content folder in each store. After it: the shared one only.
    const std::vector<std::string> old_bodies{(a.shared / "foo").string(), (a.claude / "foo").string()};
    const std::vector<std::string> new_bodies{(a.shared / "foo").string()};

    // After the backup, the shared copy is only in its hidden backup folder;
    // after the next step Claude Code's copy has left its store; after the
    // link only the backup's deletion is left.
    struct Case {
        const char* how;
        size_t killed_after;
        bool back_to_old;
    } cases[] = {{"browser start", 1, true}, {"window start", 2, true}, {"listing", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        a.build();
        ASSERT_EQ(a.adopt_killed_after(c.killed_after), 7);
        ASSERT_TRUE(fs::exists(a.record));
        ASSERT_NE(a.state(), old_state);
        const auto& want = c.back_to_old ? old_state : new_state;
        const auto& want_bodies = c.back_to_old ? old_bodies : new_bodies;
        const std::string how = c.how;

        if (how == "browser start") {
            Process program({TM_SHELL_BINARY, "--browser"}, a.program_env, a.env.root(), "browser");
            ASSERT_TRUE(program.wait_output("?token=", tmtest::kProgramBound)) << program.err();
            EXPECT_TRUE(a.record_gone_within(tmtest::kProgramBound));
            EXPECT_EQ(a.state(), want);
            std::smatch m;
            const std::string out = program.out();
            ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")));
            httplib::Client client("127.0.0.1", std::stoi(m[1]));
            client.set_read_timeout(60, 0);
            const httplib::Headers auth{{"Cookie", "tallowmere_token_" + m[1].str() + "=" + m[2].str()}};
            auto scan = client.Post("/ipc/tools_scan_skills", auth, R"({"extra":[]})", "application/json");
            ASSERT_TRUE(scan);
            ASSERT_EQ(scan->status, 200) << scan->body;
            EXPECT_EQ(listed_bodies(scan->body), want_bodies);
        } else if (how == "window start") {
            if (tmtest::find_program("Xvfb").empty()) {
                std::printf("Xvfb is not installed: the window start is not checked\n");
                continue;
            }
            auto env = a.program_env;
            Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, env,
                         a.env.root(), "xvfb");
            ASSERT_TRUE(xvfb.wait_output("\n", tmtest::kProgramBound)) << xvfb.err();
            env["DISPLAY"] = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
            Process program({TM_SHELL_BINARY}, env, a.env.root(), "window");
            EXPECT_TRUE(a.record_gone_within(tmtest::kProgramBound)) << program.err();
            EXPECT_EQ(a.state(), want);
        } else {
            // The command worker runs no start-up: the listing settles it.
            EXPECT_EQ(listed_bodies(tmtest::call_value(a.program_env, a.env.root(), "tools_scan_skills",
                                                       R"({"extra":[]})")),
                      want_bodies);
            EXPECT_FALSE(fs::exists(a.record));
            EXPECT_EQ(a.state(), want);
        }
    }
}
