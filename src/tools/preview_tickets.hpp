// Preview tickets: a short-lived, single-use record of which plan digest a
// preview approved. An apply redeems its ticket against the digest of the plan
// it built again; the ticket is gone after its first redemption, whatever the
// outcome. Nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallow {

inline constexpr std::string_view kPreviewUnavailableError = "Tool change preview unavailable";
inline constexpr std::string_view kPreviewStaleError =
    "Tool changes or files no longer match the approved preview. Preview again before saving.";

class PreviewRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kCapacity = 32;
    static constexpr int64_t kLifetimeSeconds = 300;

    explicit PreviewRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

    std::expected<std::string, std::string> issue(const std::string& digest);
    std::expected<void, std::string> redeem(const std::optional<std::string>& ticket, std::string_view digest);

    // Runs `fault` while holding the registry's lock, the way issue and redeem
    // hold it. An exception thrown there leaves the registry unusable, as a
    // holder failing abruptly would, and is passed on.
    void run_locked(const std::function<void()>& fault);

    size_t size();

private:
    struct Entry {
        std::string digest;
        std::chrono::steady_clock::time_point issued;
    };
    // Age in whole seconds, fractions dropped.
    int64_t age_seconds(std::chrono::steady_clock::time_point now, const Entry& e) const;

    Clock clock_;
    std::mutex mu_;
    bool broken_ = false;  // a std::mutex does not remember a failed holder
    std::map<std::string, Entry> entries_;
};

// The process-wide registry. Callers hold the tool-change lock.
PreviewRegistry& preview_registry();
std::expected<std::string, std::string> issue_preview_ticket(const std::string& digest);
std::expected<void, std::string> redeem_preview_ticket(const std::optional<std::string>& ticket, std::string_view digest);

}  // namespace tallow
