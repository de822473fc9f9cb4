#include "watch/watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agents/adapter.hpp"
#include "agents/model/transcript_json.hpp"
#include "util/background_release.hpp"
#include "util/json_writer.hpp"
#include "watch/folder_watcher.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDebounce = std::chrono::milliseconds(200);
constexpr auto kPollInterval = std::chrono::milliseconds(1500);
constexpr auto kRateLimit = std::chrono::milliseconds(400);

// A mutex that remembers a thread leaving it by an exception. It can still be
// taken; callers decide what a poisoned lock means for them.
class PoisonMutex {
public:
    std::mutex mu;
    std::atomic<bool> poisoned{false};
};

// Holds a PoisonMutex; marks it poisoned when released while an exception
// unwinds through the holder.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m) : m_(&m), lock_(m.mu), uncaught_(std::uncaught_exceptions()) {}
    PoisonGuard(PoisonMutex& m, std::try_to_lock_t)
        : m_(&m), lock_(m.mu, std::try_to_lock), uncaught_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) m_->poisoned.store(true);
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    bool owns() const { return lock_.owns_lock(); }
    bool poisoned() const { return m_->poisoned.load(); }
    void release() { lock_.unlock(); }

private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

// Whether the session's storage files may now be listed otherwise than at the
// last check, for an agent whose list comes from walking folder trees: their
// folders are watched for entries created, removed or renamed, so that a check
// finding none lists nothing and stamps only the files it had.
class ListingWatch {
public:
    // None when a tree cannot be watched whole: then every check lists.
    static std::shared_ptr<ListingWatch> start(std::vector<fs::path> trees) {
        if (trees.empty()) return nullptr;
        std::shared_ptr<ListingWatch> out(new ListingWatch(std::move(trees)));
        auto watcher = FolderWatcher::create([raw = out.get()](const FolderNotification& note) { raw->on_note(note); });
        if (!watcher) return nullptr;
        out->watcher_ = std::move(*watcher);
        std::lock_guard lock(out->mu_);
        for (const fs::path& tree : out->trees_) {
            std::error_code ec;
            // A tree not there yet is seen when made, through the folder above it.
            const fs::path& at = fs::is_directory(tree, ec) ? tree : tree.parent_path();
            if (at == tree)
                out->watch_tree(tree, nullptr);
            else if (!out->watcher_->watch(at, FolderEvents::Entries))
                out->lost_ = true;
        }
        if (out->lost_) return nullptr;
        return out;
    }

    // The count of changes seen so far: a listing made after taking it is
    // current up to it.
    uint64_t generation() {
        std::lock_guard lock(mu_);
        return generation_;
    }
    // The stored stamps now name the files of a listing made at `generation`.
    void listed(uint64_t generation) {
        std::lock_guard lock(mu_);
        listed_ = generation;
    }
    // Whether the files of the stored stamps are still those a listing gives.
    bool unchanged(const AgentAdapter& adapter) {
        std::lock_guard lock(mu_);
        // A file made since may still be half written: listed at every check
        // until it is whole, and once more then.
        if (std::erase_if(pending_, [&](const fs::path& p) { return adapter.storage_file_settled(p); }) > 0)
            ++generation_;
        return !lost_ && pending_.empty() && listed_ == generation_;
    }

private:
    explicit ListingWatch(std::vector<fs::path> trees) : trees_(std::move(trees)) {}

    bool in_trees(const fs::path& p) const {
        for (const fs::path& tree : trees_) {
            auto [t, q] = std::mismatch(tree.begin(), tree.end(), p.begin(), p.end());
            if (t == tree.end()) return true;
        }
        return false;
    }
    bool is_tree(const fs::path& p) const {
        for (const fs::path& tree : trees_)
            if (same_path(tree, p)) return true;
        return false;
    }

    // Watches a folder and every folder below it; with `files`, the files met
    // go there (they were made before their folder was watched). Links are not
    // followed, as the walk does not follow them.
    void watch_tree(const fs::path& root, std::set<fs::path>* files) {
        if (!watcher_->watch(root, FolderEvents::Entries)) {
            lost_ = true;
            return;
        }
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_symlink(kind)) continue;
            if (it->is_directory(kind))
                watch_tree(it->path(), files);
            else if (files)
                files->insert(it->path());
        }
    }

    void on_note(const FolderNotification& note) {
        std::lock_guard lock(mu_);
        if (note.error) {
            lost_ = true;
            return;
        }
        for (const fs::path& p : note.paths) {
            if (!in_trees(p)) continue;
            if (note.kind == FolderEventKind::Remove) {
                // A tree itself moved or went: what is watched no longer says
                // what the trees hold.
                if (is_tree(p)) lost_ = true;
                ++generation_;
            } else if (note.kind == FolderEventKind::Create) {
                ++generation_;
                if (note.folder)
                    watch_tree(p, &pending_);
                else
                    pending_.insert(p);
            }
        }
    }

    const std::vector<fs::path> trees_;
    std::mutex mu_;
    uint64_t generation_ = 0;
    uint64_t listed_ = UINT64_MAX;  // none yet
    bool lost_ = false;
    std::set<fs::path> pending_;
    // Last: it goes first, and its callback with it.
    std::unique_ptr<FolderWatcher> watcher_;
};

struct ActiveWatch {
    std::shared_ptr<ListingWatch> listing;
    std::unique_ptr<FolderWatcher> watcher;
    fs::path path;
    std::string path_text;
    std::vector<fs::path> folders;
    std::string agent;
    StopFlag stop;
};

// What a check keeps of the session it read, to read only what is appended
// next: the agent's follower and the running digest of the messages known.
struct FollowState {
    std::unique_ptr<SessionFollower> follower;
    WatchDigester digester;
    KnownState known;  // what the follower and the digest stand for
};

template <class V>
struct GuardedMap {
    PoisonMutex mu;
    std::unordered_map<std::string, V> map;
};

struct WatchState {
    PoisonMutex command_lock;
    PoisonMutex check_lock;
    PoisonMutex registry_mu;
    std::unique_ptr<ActiveWatch> registry;
    GuardedMap<KnownState> known_states;
    GuardedMap<std::vector<FileStamp>> file_stamps;
    GuardedMap<std::optional<std::string>> last_titles;
    GuardedMap<Clock::time_point> last_checks;
    GuardedMap<uint64_t> debounce_tokens;
    // Taken alone, or last with watch_registry held.
    GuardedMap<std::unique_ptr<FollowState>> follows;
    // The last read_session's read, for the watch that follows it. Taken alone.
    PoisonMutex first_read_mu;
    std::optional<FirstRead> first_read;
    std::atomic<int> poll_threads{0};
    std::atomic<uint64_t> full_reads{0};
    std::atomic<uint64_t> listings{0};
};

// Never destroyed: detached threads may still touch it while the program ends.
WatchState& state() {
    static WatchState* s = new WatchState;
    return *s;
}

std::unexpected<std::string> poisoned_error() { return std::unexpected(std::string(kPoisonedLock)); }

bool is_current(const WatchState& s, const StopFlag& stop) {
    return s.registry && s.registry->stop.get() == stop.get();
}

void emit_path_event(WatchEventSink& sink, std::string_view event, const std::string& path) {
    sink.emit(event, session_path_event_json(path));
}

void emit_session_append(WatchEventSink& sink, const SessionAppend& a) {
    sink.emit("session:append", session_append_json(a));
}

// A follower may hold as much as the session's size: it is freed off the
// calling thread (unwatch runs on the main one).
void release_follow(std::unique_ptr<FollowState> f) {
    if (f) release_in_background(std::shared_ptr<const void>(std::move(f)));
}

std::unique_ptr<FollowState> take_follow(const std::string& path) {
    auto& follows = state().follows;
    PoisonGuard g(follows.mu);
    if (g.poisoned()) return nullptr;
    auto it = follows.map.find(path);
    if (it == follows.map.end()) return nullptr;
    std::unique_ptr<FollowState> f = std::move(it->second);
    follows.map.erase(it);
    return f;
}

void drop_follow(const std::string& path) { release_follow(take_follow(path)); }

void keep_follow(const std::string& path, std::unique_ptr<FollowState> f) {
    auto& follows = state().follows;
    std::unique_ptr<FollowState> old;
    {
        PoisonGuard g(follows.mu);
        if (g.poisoned()) return;
        auto& slot = follows.map[path];
        old = std::exchange(slot, std::move(f));
    }
    release_follow(std::move(old));
}

// A full read of the session: its messages compared with `known`, its title,
// and, when the agent can follow it, the follow state that goes on from it.
struct FullRead {
    std::vector<Msg> messages;
    WatchComparison cmp;
    std::optional<std::string> title;
    std::unique_ptr<FollowState> follow;
};

std::optional<FullRead> read_in_full(const AgentAdapter& adapter, const std::string& path, const KnownState& known) {
    state().full_reads.fetch_add(1);
    FullRead out;
    if (auto started = adapter.start_follow(path)) {
        if (!*started) return std::nullopt;
        out.messages = std::move((*started)->messages);
        out.title = std::move((*started)->title);
        auto follow = std::make_unique<FollowState>();
        out.cmp = compare_watch_digest(known, out.messages, follow->digester);
        if ((*started)->follower) {
            follow->follower = std::move((*started)->follower);
            follow->known = out.cmp.state;
            out.follow = std::move(follow);
        }
        return out;
    }
    auto messages = adapter.read_session(path);
    if (!messages) return std::nullopt;
    out.messages = std::move(*messages);
    out.cmp = compare_watch_digest(known, out.messages);
    out.title = adapter.session_title(path);
    return out;
}

// What a watch takes over from a kept first read.
struct Adopted {
    KnownState known;
    std::vector<FileStamp> stamps;
    std::unique_ptr<FollowState> follow;
    std::optional<std::string> title;
};

// The kept first read of this session, taken out, when it stands for `known`
// (for any state when none is known) and was made of the same storage files.
std::optional<Adopted> take_first_read(const std::string& agent, const std::string& path,
                                       const std::optional<KnownState>& known, const std::vector<std::string>& files) {
    WatchState& s = state();
    std::optional<FirstRead> read;
    {
        PoisonGuard g(s.first_read_mu);
        if (g.poisoned() || !s.first_read || s.first_read->agent != agent || s.first_read->path != path)
            return std::nullopt;
        read = std::move(s.first_read);
        s.first_read.reset();
    }
    // Freed off the calling thread when not taken: it may be as large as the session.
    auto drop = [&] { release_in_background(std::make_shared<FirstRead>(std::move(*read))); };
    const KnownState readState{read->count, read->hash.peek()};
    bool sameFiles = read->stamps.size() == files.size();
    for (size_t i = 0; sameFiles && i < files.size(); ++i) sameFiles = same_path(read->stamps[i].path, fs::path(files[i]));
    if (!read->follower || !sameFiles || (known && *known != readState)) {
        drop();
        return std::nullopt;
    }
    Adopted out;
    out.known = readState;
    out.stamps = std::move(read->stamps);
    out.title = std::move(read->title);
    out.follow.reset(new FollowState{std::move(read->follower), WatchDigester(std::move(read->hash)), readState});
    return out;
}

std::vector<Msg> split_off_new_messages(std::vector<Msg>& messages, uint64_t startIndex) {
    std::vector<Msg> out(std::make_move_iterator(messages.begin() + static_cast<ptrdiff_t>(startIndex)),
                         std::make_move_iterator(messages.end()));
    messages.resize(startIndex);
    return out;
}

// A failure inside a background check poisons the locks it held (their
// guards see the exception pass) and ends only that check; the thread goes on
// with its next trigger.
void quiet_check(const std::shared_ptr<WatchEventSink>& sink, const std::string& agent, const std::string& path,
                 const StopFlag& stop) {
    try {
        check_watch(sink, agent, path, stop, true);
    } catch (...) {
    }
}

void poll_thread(std::shared_ptr<WatchEventSink> sink, std::string agent, std::string path, StopFlag stop) {
    while (!stop->wait_for(kPollInterval)) quiet_check(sink, agent, path, stop);
    state().poll_threads.fetch_sub(1);
}

void debounce_thread(std::shared_ptr<WatchEventSink> sink, std::string agent, std::string path, StopFlag stop,
                     uint64_t token) {
    std::this_thread::sleep_for(kDebounce);
    auto& tokens = state().debounce_tokens;
    std::optional<uint64_t> latest;
    {
        PoisonGuard g(tokens.mu);
        if (g.poisoned()) return;
        if (auto it = tokens.map.find(path); it != tokens.map.end()) latest = it->second;
    }
    if (latest && *latest == token) quiet_check(sink, agent, path, stop);
}

void on_watch_event(const std::shared_ptr<WatchEventSink>& sink, const std::string& agent, const std::string& path,
                    const StopFlag& stop, const FolderNotification& note) {
    if (note.error) return;
    if (note.kind != FolderEventKind::Create && note.kind != FolderEventKind::Modify &&
        note.kind != FolderEventKind::Remove)
        return;
    auto& tokens = state().debounce_tokens;
    uint64_t token;
    {
        PoisonGuard g(tokens.mu);
        if (g.poisoned()) return;
        if (stop->is_set()) return;
        uint64_t& slot = tokens.map[path];
        token = ++slot;
    }
    try {
        std::thread(debounce_thread, sink, agent, path, stop, token).detach();
    } catch (const std::system_error&) {
        // No thread for this event: the poll thread reads the change.
    }
}

}  // namespace

void WatchStop::set() {
    {
        std::lock_guard lock(mu_);
        stopped_.store(true);
    }
    cv_.notify_all();
}

bool WatchStop::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return stopped_.load(); });
}

std::optional<std::vector<FileStamp>> stamp_storage_files(const std::vector<std::string>& files) {
    std::vector<FileStamp> out;
    out.reserve(files.size());
    for (const std::string& f : files) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) return std::nullopt;
        out.push_back(FileStamp{f,
                                static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                    static_cast<uint64_t>(st.st_mtim.tv_nsec),
                                static_cast<uint64_t>(st.st_size)});
    }
    return out;
}

bool same_file_stamps(const std::vector<FileStamp>& a, const std::vector<FileStamp>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].modified != b[i].modified || a[i].size != b[i].size || !same_path(a[i].path, b[i].path))
            return false;
    return true;
}

std::string session_append_json(const SessionAppend& a) {
    JsonWriter w;
    w.begin_object();
    w.key("path").string(a.path);
    w.key("startIndex").uint(a.startIndex);
    w.key("previousWatchDigest");
    if (a.previousWatchDigest)
        write_json(w, *a.previousWatchDigest);
    else
        w.null();
    w.key("watchDigest");
    write_json(w, a.watchDigest);
    w.key("messages");
    write_json(w, a.messages);
    w.end_object();
    return w.take();
}

std::string session_path_event_json(std::string_view path) {
    JsonWriter w;
    w.begin_object();
    w.key("path").string(path);
    w.end_object();
    return w.take();
}

void forget_watch_state(const std::string& path) {
    WatchState& s = state();
    auto drop = [&path](auto& m) {
        PoisonGuard g(m.mu);
        if (!g.poisoned()) m.map.erase(path);
    };
    drop(s.known_states);
    drop(s.debounce_tokens);
    drop(s.file_stamps);
    drop(s.last_titles);
    drop(s.last_checks);
    drop_follow(path);
}

void check_watch(const std::shared_ptr<WatchEventSink>& sink, const std::string& agent, const std::string& path,
                 const StopFlag& stop, bool rate_limited) {
    WatchState& s = state();
    PoisonGuard check(s.check_lock, std::try_to_lock);
    if (!check.owns() || check.poisoned()) return;
    std::shared_ptr<ListingWatch> listing;
    {
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned() || !is_current(s, stop)) return;
        listing = s.registry->listing;
        if (rate_limited) {
            PoisonGuard lc(s.last_checks.mu);
            if (lc.poisoned()) return;
            const auto now = Clock::now();
            auto it = s.last_checks.map.find(path);
            if (it != s.last_checks.map.end() && now - it->second < kRateLimit) return;
            s.last_checks.map.insert_or_assign(path, now);
        }
    }
    auto adapter = agent_for(agent);
    if (!adapter) return;
    // The files of the last check while their folders show no new, removed or
    // renamed entry; else (or when one of them is gone) listed anew.
    std::vector<std::string> files;
    std::optional<std::vector<FileStamp>> stamps;
    std::optional<uint64_t> listedAt;  // when listed anew: the changes seen before
    if (listing && listing->unchanged(**adapter)) {
        PoisonGuard fsg(s.file_stamps.mu);
        if (fsg.poisoned()) return;
        if (auto it = s.file_stamps.map.find(path); it != s.file_stamps.map.end())
            for (const FileStamp& f : it->second) files.push_back(f.path.string());
    }
    // One metadata read per storage file: its stamp, or the sign that it is gone.
    if (!files.empty()) stamps = stamp_storage_files(files);
    if (!stamps) {
        s.listings.fetch_add(1);
        if (listing) listedAt = listing->generation();
        files = (*adapter)->storage_files(path);
        if (files.empty()) return;
        stamps = stamp_storage_files(files);
    }
    if (!stamps) {
        // A storage file is gone: tell the interface once, then forget the path.
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned() || !is_current(s, stop)) return;
        bool known = false;
        {
            PoisonGuard ks(s.known_states.mu);
            known = !ks.poisoned() && s.known_states.map.contains(path);
        }
        if (known) {
            emit_path_event(*sink, "session:gone", path);
            forget_watch_state(path);
        }
        return;
    }
    {
        PoisonGuard fsg(s.file_stamps.mu);
        if (fsg.poisoned()) return;
        auto it = s.file_stamps.map.find(path);
        if (it != s.file_stamps.map.end() && it->second.size() == stamps->size() &&
            same_file_stamps(it->second, *stamps)) {
            if (listedAt) listing->listed(*listedAt);
            return;
        }
    }
    std::optional<KnownState> before;
    {
        PoisonGuard ks(s.known_states.mu);
        if (ks.poisoned()) return;
        if (auto it = s.known_states.map.find(path); it != s.known_states.map.end()) before = it->second;
    }
    // Only what was appended is read when the follower kept from the last check
    // stands for what the interface shows and the files only grew.
    std::unique_ptr<FollowState> follow = take_follow(path);
    std::vector<Msg> messages;  // all of them, or with a follower's step only the new ones
    bool stepped = false;
    WatchComparison cmp;
    std::optional<std::string> title;
    if (follow && before && follow->known == *before) {
        if (auto step = follow->follower->advance(files)) {
            for (const Msg& m : step->added) follow->digester.add(m);
            cmp.startIndex = before->count;
            cmp.verdict = step->added.empty() ? WatchVerdict::Unchanged : WatchVerdict::Appended;
            cmp.state = KnownState{before->count + step->added.size(), follow->digester.current()};
            follow->known = cmp.state;
            messages = std::move(step->added);
            title = std::move(step->title);
            stepped = true;
        }
    }
    if (!stepped) {
        release_follow(std::move(follow));
        auto full = read_in_full(**adapter, path, before.value_or(KnownState{}));
        if (!full) return;
        messages = std::move(full->messages);
        cmp = full->cmp;
        title = std::move(full->title);
        follow = std::move(full->follow);
    }

    PoisonGuard reg(s.registry_mu);
    if (reg.poisoned() || !is_current(s, stop)) return;
    enum class Action { Nothing, Reset, Append } action = Action::Reset;
    {
        PoisonGuard ks(s.known_states.mu);
        if (ks.poisoned()) return;
        std::optional<KnownState> now;
        if (auto it = s.known_states.map.find(path); it != s.known_states.map.end()) now = it->second;
        if (now != before) return;  // a concurrent watch_session changed what the interface shows
        PoisonGuard fsg(s.file_stamps.mu);
        if (fsg.poisoned()) return;
        PoisonGuard tg(s.last_titles.mu);
        if (tg.poisoned()) return;
        auto title_it = s.last_titles.map.find(path);
        if (before && title_it != s.last_titles.map.end() && title_it->second == title) {
            action = cmp.verdict == WatchVerdict::Unchanged ? Action::Nothing
                     : cmp.verdict == WatchVerdict::Reset   ? Action::Reset
                                                            : Action::Append;
        }
        s.known_states.map.insert_or_assign(path, cmp.state);
        s.last_titles.map.insert_or_assign(path, title);
        s.file_stamps.map.insert_or_assign(path, *stamps);
        if (listedAt) listing->listed(*listedAt);
    }
    if (follow) keep_follow(path, std::move(follow));
    switch (action) {
        case Action::Nothing:
            break;
        case Action::Reset:
            emit_path_event(*sink, "session:reset", path);
            break;
        case Action::Append: {
            SessionAppend a;
            a.path = path;
            a.startIndex = cmp.startIndex;
            a.previousWatchDigest = before->digest;
            a.watchDigest = *cmp.state.digest;
            a.messages = stepped ? std::move(messages) : split_off_new_messages(messages, cmp.startIndex);
            emit_session_append(*sink, a);
            break;
        }
    }
}

std::expected<void, std::string> watch_session(std::shared_ptr<WatchEventSink> sink, const std::string& agent,
                                               const std::string& path, std::optional<uint64_t> knownCount,
                                               std::optional<WatchDigest> knownDigest) {
    WatchState& s = state();
    PoisonGuard cmd(s.command_lock);
    if (cmd.poisoned()) return poisoned_error();
    std::optional<KnownState> known;
    if (knownCount) known = KnownState{*knownCount, knownDigest};
    // Only watch_session changes the watch, one at a time (command_lock): what
    // is watched stays as seen here until the registry is locked again below.
    bool watched = false;
    {
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned()) return poisoned_error();
        watched = s.registry && s.registry->agent == agent && same_path(s.registry->path, fs::path(path));
    }
    if (watched) {
        if (!known) return {};
        // The page reloaded the session (after a reset): when it shows the read
        // read_session just made, the checks go on from that read. Taken
        // before any lock is held: the files are listed anew.
        std::optional<Adopted> adopted;
        if (auto adapter = agent_for(agent))
            adopted = take_first_read(agent, path, known, (*adapter)->storage_files(path));
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned()) return poisoned_error();
        PoisonGuard ks(s.known_states.mu);
        if (ks.poisoned()) return poisoned_error();
        auto it = s.known_states.map.find(path);
        if (it != s.known_states.map.end() && it->second == *known) {
            if (adopted) release_follow(std::move(adopted->follow));
            return {};
        }
        s.known_states.map.insert_or_assign(path, *known);
        PoisonGuard fsg(s.file_stamps.mu);
        if (fsg.poisoned()) return poisoned_error();
        drop_follow(path);
        if (!adopted) {
            // The next check reads the session whatever its files look like.
            s.file_stamps.map.erase(path);
            return {};
        }
        // A check under way sees the known state changed and keeps nothing of its own.
        s.file_stamps.map.insert_or_assign(path, std::move(adopted->stamps));
        PoisonGuard tg(s.last_titles.mu);
        if (tg.poisoned()) return poisoned_error();
        s.last_titles.map.insert_or_assign(path, std::move(adopted->title));
        keep_follow(path, std::move(adopted->follow));
        return {};
    }

    auto adapter = agent_for(agent);
    if (!adapter) return std::unexpected(adapter.error());
    // Watched before the files are listed, so that no change after the listing is missed.
    std::shared_ptr<ListingWatch> listing = ListingWatch::start((*adapter)->storage_file_trees(path));
    const uint64_t listedAt = listing ? listing->generation() : 0;
    const std::vector<std::string> files = (*adapter)->storage_files(path);
    if (files.empty()) return std::unexpected("No watchable file for: " + path);
    for (const std::string& f : files) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) return std::unexpected("File does not exist: " + f);
    }
    std::vector<fs::path> folders;
    for (const std::string& f : files) {
        fs::path parent = fs::path(f).parent_path();
        if (parent.empty()) return std::unexpected("Cannot determine parent directory: " + f);
        bool seen = false;
        for (const fs::path& have : folders) seen = seen || same_path(have, parent);
        if (!seen) folders.push_back(parent);
    }
    std::optional<std::vector<FileStamp>> stamps;
    std::unique_ptr<FollowState> follow;
    std::optional<std::optional<std::string>> readTitle;
    if (auto adopted = take_first_read(agent, path, known, files)) {
        // The session as read_session just read it: the checks go on from there.
        known = adopted->known;
        stamps = std::move(adopted->stamps);
        follow = std::move(adopted->follow);
        readTitle = std::move(adopted->title);
    } else if (!known) {
        stamps = stamp_storage_files(files);
        if (auto full = read_in_full(**adapter, path, KnownState{})) {
            known = full->cmp.state;
            follow = std::move(full->follow);
            readTitle = std::move(full->title);
        } else {
            known = KnownState{};
            stamps.reset();
        }
    }
    // The title read with the session, so that it matches what a follower kept.
    std::optional<std::string> title = readTitle ? std::move(*readTitle) : (*adapter)->session_title(path);

    auto stop = std::make_shared<WatchStop>();
    auto watcher = FolderWatcher::create([sink, agent, path, stop](const FolderNotification& note) {
        try {
            on_watch_event(sink, agent, path, stop, note);
        } catch (...) {
            // Dropped like an error notification; the poll covers it.
        }
    });
    if (!watcher) return std::unexpected("Failed to create file watcher: " + watcher.error());
    for (const fs::path& folder : folders)
        if (auto ok = (*watcher)->watch(folder); !ok) return std::unexpected("watch failed: " + ok.error());

    auto fresh = std::make_unique<ActiveWatch>();
    fresh->listing = std::move(listing);
    fresh->watcher = std::move(*watcher);
    fresh->path = fs::path(path);
    fresh->path_text = path;
    fresh->folders = std::move(folders);
    fresh->agent = agent;
    fresh->stop = stop;

    std::unique_ptr<ActiveWatch> old;
    {
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned()) return poisoned_error();
        if (s.registry) {
            s.registry->stop->set();
            forget_watch_state(s.registry->path_text);
        }
        {
            PoisonGuard ks(s.known_states.mu);
            if (ks.poisoned()) return poisoned_error();
            s.known_states.map.insert_or_assign(path, *known);
        }
        if (stamps) {
            PoisonGuard fsg(s.file_stamps.mu);
            if (fsg.poisoned()) return poisoned_error();
            s.file_stamps.map.insert_or_assign(path, *stamps);
            if (fresh->listing) fresh->listing->listed(listedAt);
        }
        {
            PoisonGuard tg(s.last_titles.mu);
            if (tg.poisoned()) return poisoned_error();
            s.last_titles.map.insert_or_assign(path, title);
        }
        if (follow && stamps) keep_follow(path, std::move(follow));
        old = std::move(s.registry);
        s.registry = std::move(fresh);
    }
    old.reset();  // its folder watches end here

    s.poll_threads.fetch_add(1);
    try {
        std::thread(poll_thread, sink, agent, path, stop).detach();
    } catch (const std::system_error&) {
        // Without a poll thread the file events still drive the checks.
        s.poll_threads.fetch_sub(1);
    }
    return {};
}

void keep_first_read(FirstRead read) {
    WatchState& s = state();
    std::optional<FirstRead> old;
    {
        PoisonGuard g(s.first_read_mu);
        if (g.poisoned()) return;
        old = std::exchange(s.first_read, std::move(read));
    }
    if (old) release_in_background(std::make_shared<FirstRead>(std::move(*old)));
}

bool first_read_kept(const std::string& path) {
    WatchState& s = state();
    PoisonGuard g(s.first_read_mu);
    return !g.poisoned() && s.first_read && s.first_read->path == path;
}

std::expected<void, std::string> unwatch() {
    WatchState& s = state();
    PoisonGuard cmd(s.command_lock);
    if (cmd.poisoned()) return poisoned_error();
    std::unique_ptr<ActiveWatch> old;
    {
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned()) return poisoned_error();
        old = std::move(s.registry);
    }
    if (old) {
        old->stop->set();
        forget_watch_state(old->path_text);
        old.reset();
    }
    return {};
}

std::expected<void, std::string> check_watched_session(const std::shared_ptr<WatchEventSink>& sink) {
    WatchState& s = state();
    std::string agent, path;
    StopFlag stop;
    {
        PoisonGuard reg(s.registry_mu);
        if (reg.poisoned()) return poisoned_error();
        if (!s.registry) return {};
        agent = s.registry->agent;
        path = s.registry->path_text;
        stop = s.registry->stop;
    }
    check_watch(sink, agent, path, stop, false);
    return {};
}

std::optional<uint64_t> followed_bytes(const std::string& path) {
    auto& follows = state().follows;
    PoisonGuard g(follows.mu);
    if (g.poisoned()) return std::nullopt;
    auto it = follows.map.find(path);
    if (it == follows.map.end() || !it->second) return std::nullopt;
    return it->second->follower->kept_bytes() + sizeof(FollowState);
}

uint64_t watch_full_reads() { return state().full_reads.load(); }

uint64_t watch_storage_listings() { return state().listings.load(); }

int running_poll_threads() { return state().poll_threads.load(); }

}  // namespace tallow
