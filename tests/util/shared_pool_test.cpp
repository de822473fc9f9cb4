#include "util/shared_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using tallow::SharedPool;

// An object is lent to one borrower at a time, and one given back is lent
// again, with what it holds, to the next borrower on any thread.
TEST(SharedPool, LendsEachObjectToOneBorrowerAtATime) {
    SharedPool<std::string> pool;
    std::string* first = nullptr;
    {
        auto a = pool.take();
        auto b = pool.take();
        EXPECT_NE(&*a, &*b);
        first = &*a;
        a->assign("kept");
        auto moved = std::move(b);  // a moved lease gives its object back once
    }
    std::thread([&] {
        auto again = pool.take();
        auto other = pool.take();
        EXPECT_EQ(&*again, first);  // the one given back last comes first
        EXPECT_EQ(*again, "kept");
        EXPECT_NE(&*other, first);
    }).join();

    // Many threads borrowing at once never share an object.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 200; ++i) {
                auto s = pool.take();
                s->assign(std::to_string(t));
                std::this_thread::yield();
                EXPECT_EQ(*s, std::to_string(t));
            }
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace
