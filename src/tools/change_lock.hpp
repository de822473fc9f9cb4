// The one lock that serialises every Skill change, Skill file write and MCP
// change: a mutex within the process and an advisory lock on a per-user lock
// file in the data folder across processes (the desktop window and a browser
// instance may run side by side and edit the same files). A holder cut short by an internal fault (an exception
// escaping the change) marks it unusable for the rest of the process: every
// later taker is refused with its kind's text. Ordinary errors, returned as
// values, leave it usable.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace tallow {

enum class ToolChangeKind { skill, mcp };

inline constexpr std::string_view kSkillChangesUnavailable = "Skill changes unavailable";
inline constexpr std::string_view kMcpChangesUnavailable = "MCP changes unavailable";

std::string_view unavailable_text(ToolChangeKind kind);

// The advisory lock on "tool-changes.lock" in the data folder, taken (waiting
// for another process to finish its change) for the object's lifetime. The
// kernel releases it when the holder dies, however it dies.
class UserChangeLock {
public:
    UserChangeLock();
    ~UserChangeLock();
    UserChangeLock(const UserChangeLock&) = delete;
    UserChangeLock& operator=(const UserChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class ToolChangeLock {
public:
    // Runs `change` (returning std::expected<T, std::string>) while holding the
    // lock. Refused at once when the lock is unusable; a fault escaping
    // `change` marks it so and answers the kind's text.
    template <class F>
    auto run(ToolChangeKind kind, F&& change) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::lock_guard lock(mu_);
        if (broken_) return R(std::unexpect, std::string(unavailable_text(kind)));
        UserChangeLock across;
        if (!across.held()) return R(std::unexpect, std::string(unavailable_text(kind)));
        try {
            return change();
        } catch (...) {
            broken_ = true;
            return R(std::unexpect, std::string(unavailable_text(kind)));
        }
    }

    bool usable();

private:
    std::mutex mu_;
    bool broken_ = false;  // a std::mutex does not remember a failed holder
};

// The process-wide lock.
ToolChangeLock& tool_change_lock();

}  // namespace tallow
