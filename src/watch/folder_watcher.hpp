// Non-recursive folder watches through inotify. One reader thread per watcher
// hands every notification to a callback; an eventfd tells that thread to end.
// Releasing the watcher removes its watches and ends its notifications: once
// the destructor returns, the callback is not running and will not run again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallow {

enum class FolderEventKind { Create, Modify, Remove, Access, Other };

// What a folder watch reports: every change to the folder's entries and to the
// files in it, or only entries created, removed or renamed (and the folder's own
// removal), which the writes of an agent appending to a file there never cause.
enum class FolderEvents { All, Entries };

// Either an error (the kernel's queue overflowed, a read failed) or an event of
// one kind about the paths it names.
struct FolderNotification {
    bool error = false;
    FolderEventKind kind = FolderEventKind::Other;
    std::vector<std::filesystem::path> paths;
    bool folder = false;  // the entry named is a folder
};

class FolderWatcher {
public:
    using Callback = std::function<void(const FolderNotification&)>;

    // Fails with the system's error text.
    static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(Callback callback);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches one folder, not its subfolders. Fails with the system's error text.
    // A folder watched again (also under another name) is reported by the last name.
    std::expected<void, std::string> watch(const std::filesystem::path& folder,
                                           FolderEvents events = FolderEvents::All);

private:
    FolderWatcher(int inotify_fd, int stop_fd, Callback callback);
    void run();

    int inotify_fd_;
    int stop_fd_;
    Callback callback_;
    std::mutex folders_mu_;
    std::vector<std::pair<int, std::filesystem::path>> folders_;  // watch descriptor → folder
    std::thread reader_;
};

// How one inotify event mask reads as a notification kind.
FolderEventKind folder_event_kind(uint32_t mask);

}  // namespace tallow
