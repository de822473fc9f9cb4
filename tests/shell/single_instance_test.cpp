// The single-instance guard: the first holder listens, a later acquirer hands
// its arguments over, gets the first's answer and no guard; keys are independent; the hold ends
// with the guard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "shell/single_instance.hpp"
#include "support/test_support.hpp"

namespace tallow {
namespace {

struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> cwds;

    InstanceGuard::Handover handler() {
        return [this](std::vector<std::string> a, std::string cwd) {
            std::lock_guard lock(m);
            args.push_back(std::move(a));
            cwds.push_back(std::move(cwd));
            cv.notify_all();
            return std::string("served at http://127.0.0.1:1/");
        };
    }
    size_t wait_for(size_t n) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return args.size() >= n; });
        return args.size();
    }
};

TEST(InstanceGuard, LaterStartHandsOverAndKeysStayApart) {
    tmtest::TempDir dir;
    tmtest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    Received first;
    auto held = InstanceGuard::acquire("dev.test.app", {"tallowmere"}, first.handler());
    ASSERT_TRUE(held) << held.error();
    ASSERT_NE(*held, nullptr);
    struct stat st;
    ASSERT_EQ(::lstat((dir.path() / "dev.test.app.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    std::string answer;
    auto later = InstanceGuard::acquire("dev.test.app", {"tallowmere", "--x", "a file.jsonl"}, nullptr, &answer);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, nullptr);
    EXPECT_EQ(answer, "served at http://127.0.0.1:1/");
    ASSERT_EQ(first.wait_for(1), 1u);
    EXPECT_EQ(first.args[0], (std::vector<std::string>{"tallowmere", "--x", "a file.jsonl"}));
    EXPECT_FALSE(first.cwds[0].empty());

    Received other;
    auto apart = InstanceGuard::acquire("dev.test.app.browser", {}, other.handler());
    ASSERT_TRUE(apart);
    EXPECT_NE(*apart, nullptr);

    held->reset();  // the first instance ends: the next start holds the guard
    auto next = InstanceGuard::acquire("dev.test.app", {}, nullptr);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, nullptr);
}

TEST(InstanceGuard, RuntimeFolderFallsBackToAPrivateFolder) {
    tmtest::TempDir tmp;
    tmtest::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    tmtest::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    auto dir = runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->parent_path(), tmp.path());
    struct stat st;
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace tallow
