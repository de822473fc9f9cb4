// What one long request (a search over a whole history) looks up again and
// again, answered once per request: each thread that works for the request
// makes the request's memo its current one through a Scope, and code deep
// below asks the current memo, if any, before asking the system. Threads
// that hold none look everything up afresh.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tallow {

template <class Value>
class BatchMemo {
public:
    BatchMemo() = default;
    BatchMemo(const BatchMemo&) = delete;
    BatchMemo& operator=(const BatchMemo&) = delete;

    // Makes `memo` this thread's current one while the scope lives (none:
    // no memo).
    class Scope {
    public:
        explicit Scope(BatchMemo* memo) : previous_(current_) { current_ = memo; }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        BatchMemo* previous_;
    };
    static BatchMemo* current() { return current_; }

    // The value kept for `key`, or what `look_up()` gives, kept. Two threads
    // may look the same key up at once; the first to finish is kept.
    template <class LookUp>
    Value get(const std::string& key, LookUp&& look_up) {
        {
            std::shared_lock lock(mu_);
            if (auto it = kept_.find(key); it != kept_.end()) return it->second;
        }
        Value found = look_up();
        std::unique_lock lock(mu_);
        return kept_.try_emplace(key, std::move(found)).first->second;
    }

private:
    std::shared_mutex mu_;
    std::unordered_map<std::string, Value> kept_;
    static inline thread_local BatchMemo* current_ = nullptr;
};

}  // namespace tallow
