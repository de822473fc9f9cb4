// The review model's API key in the user's keyring: the Secret Service
// (GNOME Keyring, KWallet and others) reached over the D-Bus session bus.
// One item per data folder, found by our own schema and the folder's path, so
// that two data folders never share a key. KeyRing alone never falls back to
// other storage: when no Secret Service answers, every call fails.
//
// ModelKeys is where the runtime keeps the key: in the keyring when one
// answers, else (a headless machine, a bare window manager) in a file of the
// data folder that only its owner may read, so that a hosted model can still
// be used. A key in the file moves into the keyring as soon as one answers.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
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

enum class KeyPlace { Keyring, File };

class ModelKeys {
public:
    // `file`: where the key goes when no keyring answers (its folder exists
    // and is the owner's alone).
    ModelKeys(std::unique_ptr<KeyRing> ring, std::filesystem::path file);

    // Into the keyring when one answers (the file then goes), else into the
    // file, owner-only from its creation. Errors say why in words, never
    // holding the key.
    std::expected<KeyPlace, std::string> store(const std::string& key);
    // The stored key: the file's while there is one (moved into the keyring
    // first when one answers now), else the keyring's.
    std::expected<std::optional<std::string>, std::string> lookup();
    // Removes the key from both places. A keyring that does not answer fails
    // only when the key was not in the file.
    std::expected<void, std::string> clear();
    // Moves a key kept in the file into the keyring when one answers.
    void settle();

    // Where a stored key is now: the file while it exists.
    KeyPlace place();
    const std::filesystem::path& file() const { return file_; }

private:
    std::expected<std::optional<std::string>, std::string> read_file_locked() const;
    void settle_locked(const std::string& key);

    std::unique_ptr<KeyRing> ring_;
    std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace tallow::runtime
