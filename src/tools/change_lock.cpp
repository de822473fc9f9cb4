#include "tools/change_lock.hpp"

namespace tallow {

std::string_view unavailable_text(ToolChangeKind kind) {
    return kind == ToolChangeKind::skill ? kSkillChangesUnavailable : kMcpChangesUnavailable;
}

bool ToolChangeLock::usable() {
    std::lock_guard lock(mu_);
    return !broken_;
}

ToolChangeLock& tool_change_lock() {
    static ToolChangeLock lock;
    return lock;
}

}  // namespace tallow
