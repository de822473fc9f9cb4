/*
 * Drops shared references on one detached thread, so that a long destruction does not hold up the
 * caller. release_in_background queues the object with the Releaser, or stores it for good while
 * releases are being kept. Two counters under the queue's mutex let a waiter know when the objects
 * handed over so far are gone.
 */
#include "util/background_release.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tallow {

namespace {

class Releaser {
public:
    // Built on first use and kept for the life of the process; none when its
    // thread could not be started.
    static Releaser* get() {
        // The static initializer runs once even with concurrent callers, and a failed start is
        // remembered as null, not retried.
        static Releaser* const releaser = []() -> Releaser* {
            auto* r = new Releaser();
            try {
                std::thread([r] { r->work(); }).detach();
            } catch (const std::system_error&) {
                delete r;
                return nullptr;
            }
            // atexit takes a plain function, so the lambda cannot capture r and reaches the object
            // through `started`.
            std::atexit([] { started.load()->wait(); });
            started = r;
            return r;
        }();
        return releaser;
    }
    // The one get() built, if any.
    static inline std::atomic<Releaser*> started{nullptr};

    void hand_over(std::shared_ptr<const void> object) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(object));
            ++handed_;
        }
        // The worker and the waiters share one condition variable; waking a single thread could
        // pick a waiter and leave the worker asleep.
        cv_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mu_);
        // Fixes the goal at entry: with 5 handed over and 3 dropped it waits for 5, and later
        // arrivals do not prolong it.
        const unsigned long long target = handed_;
        cv_.wait(lock, [&] { return dropped_ >= target; });
    }

private:
    void work() {
        pthread_setname_np(pthread_self(), "release");
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            std::shared_ptr<const void> object = std::move(queue_.front());
            queue_.pop_front();
            // The destructor runs unlocked, so it can take long or hand over further objects
            // without blocking on mu_.
            lock.unlock();
            object.reset();
            lock.lock();
            // Counted only after the reset, so a waiter does not wake before the reference is
            // gone.
            ++dropped_;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const void>> queue_;
    unsigned long long handed_ = 0, dropped_ = 0;
};

std::atomic<bool> keep_releases{false};

// What is handed over while releases are kept; reachable to the end.
void keep_for_life(std::shared_ptr<const void> object) {
    static std::mutex mu;
    // Allocated and not freed, so no destructor at exit releases the kept objects.
    static auto* kept = new std::vector<std::shared_ptr<const void>>();
    std::lock_guard lock(mu);
    kept->push_back(std::move(object));
}

}  // namespace

void release_in_background(std::shared_ptr<const void> object) {
    if (!object) return;
    if (keep_releases.load()) return keep_for_life(std::move(object));
    // Without a worker the reference is dropped in the calling thread when the parameter goes
    // away.
    if (Releaser* r = Releaser::get()) r->hand_over(std::move(object));
}

void start_background_release() {
    // Starts the thread ahead of the first release; while releases are kept none is needed.
    if (!keep_releases.load()) Releaser::get();
}

void keep_background_releases(bool keep) { keep_releases.store(keep); }

void wait_for_background_releases() {
    // Reads `started` instead of calling get(), so waiting does not create a thread when nothing
    // was handed over.
    if (Releaser* r = Releaser::started.load()) r->wait();
}

}  // namespace tallow
