// Objects handed over to be freed elsewhere: each is freed once its last
// reference goes, never on the caller's thread, and waiting returns only after
// everything handed over so far has been freed; while releases are kept, what
// is handed over is not freed at all.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/background_release.hpp"

using namespace tallow;

namespace {

struct Noted {
    std::atomic<int>* freed;
    std::thread::id* freed_on;
    ~Noted() {
        *freed_on = std::this_thread::get_id();
        freed->fetch_add(1);
    }
};

TEST(BackgroundRelease, FreesOnAnotherThreadOnceTheLastReferenceGoes) {
    std::atomic<int> freed{0};
    std::vector<std::thread::id> where(20);
    for (auto& id : where) release_in_background(std::make_shared<Noted>(&freed, &id));
    std::thread::id kept_on;
    auto kept = std::make_shared<Noted>(&freed, &kept_on);
    release_in_background(kept);
    wait_for_background_releases();
    EXPECT_EQ(freed.load(), 20);  // the one still referenced here stays
    for (const auto& id : where) EXPECT_NE(id, std::this_thread::get_id());
    kept.reset();
    EXPECT_EQ(freed.load(), 21);
    EXPECT_EQ(kept_on, std::this_thread::get_id());
    release_in_background(nullptr);
    wait_for_background_releases();
}

TEST(BackgroundRelease, KeepsWhatIsHandedOverWhileAskedTo) {
    std::atomic<int> freed{0};
    std::thread::id on;
    keep_background_releases(true);
    release_in_background(std::make_shared<Noted>(&freed, &on));
    wait_for_background_releases();
    EXPECT_EQ(freed.load(), 0);
    keep_background_releases(false);
    release_in_background(std::make_shared<Noted>(&freed, &on));
    wait_for_background_releases();
    EXPECT_EQ(freed.load(), 1);
}

}  // namespace
