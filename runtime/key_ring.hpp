// The review model's API key in the user's keyring: the Secret Service
// (GNOME Keyring, KWallet and others) reached over the D-Bus session bus.
// One item per data folder, found by our own schema and the folder's path, so
// that two data folders never share a key. Nothing here falls back to any
// other storage: when no Secret Service answers, every call fails.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace tallow::runtime {

class KeyRing {
public:
    // `dataFolder`: the data folder's canonical path, the item's attribute.
    explicit KeyRing(std::string dataFolder);

    // Replaces the folder's key. The error says why in words (for the log).
    std::expected<void, std::string> store(const std::string& key);
    // The folder's key; none when the keyring holds none.
    std::expected<std::optional<std::string>, std::string> lookup();
    // Removes the folder's key; removing a key that is not there succeeds.
    std::expected<void, std::string> clear();

private:
    std::string folder_;
    // One keyring call at a time: the library's sync calls each run a
    // private main loop, and nothing is gained by running them side by side.
    std::mutex mutex_;
};

}  // namespace tallow::runtime
