/*
 * Keeps issued tickets in a map from random UUID to plan digest and issue time, guarded by one
 * mutex. issue() drops expired entries, makes room and adds one; redeem() takes the entry out and
 * then compares age and digest. An exception caught in issue() or run_locked() sets broken_, after
 * which both refuse.
 */
#include "tools/preview_tickets.hpp"

#include <algorithm>

#include "util/uuid.hpp"

namespace tallow {

PreviewRegistry::PreviewRegistry(Clock clock) : clock_(std::move(clock)) {}

int64_t PreviewRegistry::age_seconds(std::chrono::steady_clock::time_point now, const Entry& e) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.issued).count();
}

std::expected<std::string, std::string> PreviewRegistry::issue(const std::string& digest) {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(std::string(kPreviewUnavailableError));
    try {
        std::erase_if(entries_, [&](const auto& kv) { return age_seconds(now, kv.second) >= kLifetimeSeconds; });
        // Expired entries are already gone, so a live ticket is evicted only when 32 are still
        // valid; the one issued first goes.
        if (entries_.size() >= kCapacity) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.issued < b.second.issued;
            });
            entries_.erase(oldest);
        }
        auto ticket = random_uuid_v4();
        if (!ticket) return std::unexpected(std::string(kPreviewUnavailableError));
        entries_.emplace(*ticket, Entry{digest, now});
        return *ticket;
    } catch (...) {
        // Nothing here resets the flag, so the registry stays unusable until the process ends.
        broken_ = true;
        return std::unexpected(std::string(kPreviewUnavailableError));
    }
}

std::expected<void, std::string> PreviewRegistry::redeem(const std::optional<std::string>& ticket, std::string_view digest) {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(std::string(kPreviewUnavailableError));
    const std::string stale(kPreviewStaleError);
    // A missing, unknown, expired or mismatched ticket gives the same message.
    if (!ticket) return std::unexpected(stale);
    auto it = entries_.find(*ticket);
    if (it == entries_.end()) return std::unexpected(stale);
    Entry entry = std::move(it->second);
    entries_.erase(it);  // spent, whatever comes next
    // Age is in whole seconds: 299.9 counts as 299 and passes, 300 is stale.
    if (age_seconds(clock_(), entry) >= kLifetimeSeconds || entry.digest != digest) return std::unexpected(stale);
    return {};
}

void PreviewRegistry::run_locked(const std::function<void()>& fault) {
    std::lock_guard lock(mu_);
    try {
        fault();
    } catch (...) {
        // Set while the lock is still held, so the next holder sees it.
        broken_ = true;
        throw;
    }
}

size_t PreviewRegistry::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

PreviewRegistry& preview_registry() {
    // Built on the first call; C++ makes that initialization thread-safe.
    static PreviewRegistry registry;
    return registry;
}

std::expected<std::string, std::string> issue_preview_ticket(const std::string& digest) {
    return preview_registry().issue(digest);
}

std::expected<void, std::string> redeem_preview_ticket(const std::optional<std::string>& ticket, std::string_view digest) {
    return preview_registry().redeem(ticket, digest);
}

}  // namespace tallow
