// Work handed to the main loop runs on the main thread: at once when posted
// there while it runs the loop, otherwise queued, also from a task's thread
// that finds the main loop idle between two iterations.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include "shell/shell_app.hpp"

namespace tallow {
namespace {

TEST(ShellPostToMain, RunsWorkFromAnotherThreadOnTheMainThread) {
    const std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    // No loop runs here: the main context belongs to no thread while the
    // other thread posts.
    std::thread task([&] {
        post_to_main([&] {
            ran_on = std::this_thread::get_id();
            ran.store(true);
        });
    });
    task.join();
    EXPECT_FALSE(ran.load());
    const gint64 until = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!ran.load() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(ran.load());
    EXPECT_EQ(ran_on, main_thread);
}

TEST(ShellPostToMain, RunsAtOnceOnTheThreadRunningTheMainLoop) {
    GMainContext* main = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(main));
    bool ran = false;
    post_to_main([&] { ran = true; });
    EXPECT_TRUE(ran);
    g_main_context_release(main);
    // Nothing was left queued.
    EXPECT_FALSE(g_main_context_pending(main));
}

}  // namespace
}  // namespace tallow
