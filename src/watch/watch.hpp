// Live following of the one session open in the main window. A watch registers
// inotify watches on the folders of the session's storage files and starts a
// poll thread; file events (debounced by 200 ms) and polls (every 1.5 s) run a
// check, which re-reads the session only when a storage file's stamp changed,
// compares it with what the interface is believed to show, and posts at most
// one event: "session:append" with the new messages, "session:reset" when the
// interface must reload, "session:gone" when a storage file disappeared.
//
// A check that finds the files changed reads only what was appended when every
// storage file only grew (the agent's follower, kept from the last check, says
// so) and folds it into the kept messages' running digest; anything else, or a
// follower that finds the appended bytes change earlier messages, reads the
// session in full as before.
//
// Process-wide state: the registry with at most one watch and five maps of
// per-path state, each behind its own lock, plus the followers kept per path
// (their lock always taken last). Locks are taken in one order
// (command or check lock, registry, known states, file stamps, titles); a lock
// left by a failing thread is marked poisoned: the commands then answer
// "poisoned lock: another task failed inside", checks give up quietly. Events
// are only posted, never waited on, so posting with the registry held cannot
// deadlock with unwatch on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/model/digest.hpp"
#include "agents/model/transcript.hpp"
#include "util/dirs.hpp"  // same_path
#include "watch/watch_compare.hpp"

namespace tallow {

// Where a watch's events go: the window "main". Posting never waits; a failed
// delivery is ignored.
class WatchEventSink {
public:
    virtual ~WatchEventSink() = default;
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

// The stop flag of one watch. Its identity marks the watch: a check acts only
// while the registry still holds the watch with this very flag. Once set it is
// never cleared.
class WatchStop {
public:
    void set();
    bool is_set() const { return stopped_.load(); }
    // Sleeps up to `limit`, waking early when the flag is set; gives the flag.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::atomic<bool> stopped_{false};
    std::mutex mu_;
    std::condition_variable cv_;
};
using StopFlag = std::shared_ptr<WatchStop>;

// One storage file as a check last saw it.
struct FileStamp {
    std::filesystem::path path;
    uint64_t modified = 0;  // nanoseconds since the epoch
    uint64_t size = 0;
};

// Stamps of each file in order; none as soon as one file's metadata cannot be read.
std::optional<std::vector<FileStamp>> stamp_storage_files(const std::vector<std::string>& files);
// Equal length assumed: position by position, paths equal as paths, same time and size.
bool same_file_stamps(const std::vector<FileStamp>& a, const std::vector<FileStamp>& b);

// The payload of "session:append", members in order.
struct SessionAppend {
    std::string path;
    uint64_t startIndex = 0;
    std::optional<WatchDigest> previousWatchDigest;
    WatchDigest watchDigest{};
    std::vector<Msg> messages;
};
std::string session_append_json(const SessionAppend& a);
// The payload of "session:reset" and "session:gone": {"path": …}.
std::string session_path_event_json(std::string_view path);

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The read of a session that read_session has just answered, kept for the
// watch that follows the opening of a session: a watch of the same agent and
// path that is told it shows exactly this read (count and digest) goes on
// from it instead of reading the whole session again. One is kept at a time.
struct FirstRead {
    std::string agent;
    std::string path;
    // The storage files and their stamps, taken before the read: a change
    // made during or after it is seen by the next check.
    std::vector<FileStamp> stamps;
    std::unique_ptr<SessionFollower> follower;
    Sha256 hash;  // fed with the `count` messages as the digest hashes them
    uint64_t count = 0;
    std::optional<std::string> title;
};
// Keeps the read, in place of the one kept before.
void keep_first_read(FirstRead read);
// Whether a read of this path is kept. For tests.
bool first_read_kept(const std::string& path);

// Makes this session the one watched (reusing the watch when the same agent and
// path are watched already). With knownCount given, {knownCount, knownDigest}
// is what the interface shows; else the session is read now, unless a kept
// first read of it stands for that. The agent and path
// must have passed the command layer's history-path check.
std::expected<void, std::string> watch_session(std::shared_ptr<WatchEventSink> sink, const std::string& agent,
                                               const std::string& path, std::optional<uint64_t> knownCount,
                                               std::optional<WatchDigest> knownDigest);

// Ends the watch, if any: its threads stop, its path state is forgotten and
// its folder watches are released. Nothing watched: succeeds.
std::expected<void, std::string> unwatch();

// Checks the watched session now, without the debounce delay or rate limit;
// returns at once when another check is running. Nothing watched: succeeds.
std::expected<void, std::string> check_watched_session(const std::shared_ptr<WatchEventSink>& sink);

// Drops every per-path record of this path.
void forget_watch_state(const std::string& path);

// One check of a watch (identified by its stop flag); reports only by events.
void check_watch(const std::shared_ptr<WatchEventSink>& sink, const std::string& agent, const std::string& path,
                 const StopFlag& stop, bool rate_limited);

// What the check keeps of a session to read only what is appended to it next,
// in bytes (an estimate); none when nothing is kept for the path. For
// diagnostics and tests.
std::optional<uint64_t> followed_bytes(const std::string& path);
// How many times the watch has read a session in full, since the start.
uint64_t watch_full_reads();
// How many times a check has listed the session's storage files, since the start.
uint64_t watch_storage_listings();

// The number of poll threads still running (each ends as soon as its watch
// stops, without a further check). For diagnostics and tests.
int running_poll_threads();

}  // namespace tallow
