// Large scratch objects lent to one thread at a time and kept for the next
// borrower, whatever its thread. For buffers that only a few threads need at
// once (a parser grown for a rare long line, a decoder's window for a rare
// large file): one kept per thread would have each thread's allocator carve
// its own large block, fresh pages that the kernel zeroes on first touch,
// while a pool needs only as many as are in use at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tallow {

template <class T>
class SharedPool {
public:
    // One object, given back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), item_(std::move(other.item_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_) pool_->give_back(std::move(item_));
        }
        T& operator*() const { return *item_; }
        T* operator->() const { return item_.get(); }

    private:
        friend class SharedPool;
        Lease(SharedPool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
        SharedPool* pool_;
        std::unique_ptr<T> item_;
    };

    // The object given back last (its buffers are the likeliest to be warm),
    // or a new one when all are lent.
    Lease take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                std::unique_ptr<T> item = std::move(free_.back());
                free_.pop_back();
                return Lease(this, std::move(item));
            }
        }
        return Lease(this, std::make_unique<T>());
    }

private:
    void give_back(std::unique_ptr<T> item) {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(item));
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace tallow
