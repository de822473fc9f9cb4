#include "agents/codex/storage/rollout_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <mutex>
#include <deque>
#include <thread>
#include <unordered_set>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/concurrent_queue.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "util/background_release.hpp"
#include "util/history_path.hpp"
#include "util/pool_threads_apart.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr std::string_view kLiveTree = "sessions";
constexpr std::string_view kArchivedTree = "archived_sessions";


// A listed folder kept open for its rollout files, so that each is opened by
// its name in it: an open by the whole path looks up every component again,
// a dear part of each of the thousands of opens of a search. Closed when the
// last of its files lets go of it; `held` counts the folders open so.
struct OpenFolder {
    OpenFolder(UniqueFd fd, std::atomic<int>& held) : fd(std::move(fd)), held(held) {
        held.fetch_add(1, std::memory_order_relaxed);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() { held.fetch_sub(1, std::memory_order_relaxed); }
    UniqueFd fd;
    std::atomic<int>& held;
};

// A walked rollout file and its canonical path: the walk follows no link, so a
// file below a canonical tree root is known by that root and the names walked.
struct WalkedFile {
    std::string path;
    std::string canonical;
    // For a compressed one: the walk also met its plain form (the same name
    // without ".zst") in the same folder, which then stands for it.
    bool plain_form_walked = false;
    // For a compressed one: its folder's listing named something by its plain
    // form's name (walked or not: a link, say). Without one, no status call
    // is needed to tell that there is no plain form.
    bool plain_form_listed = false;
    // Its folder as listed, while the file is still to be opened (a search's
    // walk only, and not for every folder: see FolderHold).
    std::shared_ptr<OpenFolder> folder = nullptr;
    // A listing's walk looks at each file by its name in the folder it lists,
    // which spares the system looking up every folder of its path again.
    std::optional<struct stat> status = std::nullopt;
};

// How many listed folders a search's walk keeps open at once: the listing
// runs far ahead of the readers, and a home of years holds a folder a day;
// the folders past these have their files opened by path. A share of the
// process's descriptors, so that other opens never run short for them.
struct FolderHold {
    FolderHold() {
        struct rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 8, 256));
    }
    int most = 256;
    std::atomic<int> held{0};
};

// Lists one folder: its subfolders go to `folders`, its rollout files to
// `files`, links to neither. Entry types come from the folder listing where it
// gives them, so that files cost no status call; with `look`, each file's
// status is taken there, links followed. With `hold`, the folder stays open
// for the files it adds while the hold has room.
void list_rollout_folder(const WalkedFile& dir, std::vector<WalkedFile>& folders, std::vector<WalkedFile>& files,
                         FolderHold* hold = nullptr, bool look = false) {
    UniqueFd listing(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (listing.get() < 0) return;
    const std::size_t first_file = files.size();
    // Entries named like plain rollouts that the walk does not take.
    std::vector<std::string> other_plain_names;
    // fs::path's "/" adds a separator unless the left side ends in one.
    // Sized once: growing it for the name allocated each path twice.
    auto join = [](const std::string& left, std::string_view name) {
        std::string out;
        out.reserve(left.size() + 1 + name.size());
        out = left;
        if (!out.empty() && out.back() != '/') out += '/';
        out += name;
        return out;
    };
    // The entries straight from the system, read into a buffer of the
    // stack: the folder's descriptor outlives the listing.
    alignas(struct dirent64) char entries[32 * 1024];
    for (;;) {
        const ssize_t got = ::getdents64(listing.get(), entries, sizeof entries);
        if (got <= 0) break;
        // Room for every entry of the batch at once: a file's record is
        // large, and growing the list step by step moved each one again.
        std::size_t batch = 0;
        for (ssize_t at = 0; at < got; ++batch) at += reinterpret_cast<const struct dirent64*>(entries + at)->d_reclen;
        files.reserve(files.size() + batch);
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            WalkedFile child{join(dir.path, name), join(dir.canonical, name)};
            unsigned char type = entry->d_type;
            struct stat st{};
            bool have_status = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(listing.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (name.ends_with(".jsonl")) other_plain_names.push_back(std::move(child.path));
                    continue;
                }
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                have_status = true;  // not a link: what following it gives
            }
            if (type == DT_LNK || type == DT_DIR || !is_rollout_file_name(name)) {
                if (name.ends_with(".jsonl")) other_plain_names.push_back(child.path);
                if (type == DT_DIR) folders.push_back(std::move(child));
                continue;
            }
            if (look && (have_status || ::fstatat(listing.get(), entry->d_name, &st, 0) == 0)) child.status = st;
            files.push_back(std::move(child));
        }
    }
    if (hold && files.size() > first_file && hold->held.load(std::memory_order_relaxed) < hold->most) {
        auto folder = std::make_shared<OpenFolder>(std::move(listing), hold->held);
        for (std::size_t i = first_file; i < files.size(); ++i) files[i].folder = folder;
    }
    // Plain and compressed forms of one rollout lie in one folder.
    auto compressed = [&](std::size_t i) { return files[i].path.ends_with(".zst"); };
    bool any_compressed = false;
    for (std::size_t i = first_file; i < files.size() && !any_compressed; ++i) any_compressed = compressed(i);
    if (!any_compressed) return;
    std::unordered_set<std::string_view> names, others(other_plain_names.begin(), other_plain_names.end());
    for (std::size_t i = first_file; i < files.size(); ++i)
        if (!compressed(i)) names.insert(files[i].path);
    for (std::size_t i = first_file; i < files.size(); ++i) {
        if (!compressed(i)) continue;
        std::string_view text = files[i].path;
        const std::string_view plain = text.substr(0, text.size() - 4);
        files[i].plain_form_walked = names.contains(plain);
        files[i].plain_form_listed = files[i].plain_form_walked || others.contains(plain);
    }
}

// Whether `a` comes before `b` in path order as fs::path compares, component
// by component: the bytes with each separator below every other byte (a path
// holds no zero byte). The paths of one walk are joined with single
// separators below their roots. Compared where they lie, eight bytes at a
// time up to the first that differs: the paths of one walk share long
// beginnings, and a sort key made of each was fresh memory for every file.
bool before_in_path_order(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a.data() + at, 8);
        std::memcpy(&y, b.data() + at, 8);
        if (x != y) break;  // the byte that differs is among these eight
    }
    while (at < n && a[at] == b[at]) ++at;
    if (at == n) return a.size() < b.size();
    auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    return rank(a[at]) < rank(b[at]);
}

// Puts small records of the walked files in path order.
template <class T, class PathOf>
void sort_in_path_order(std::vector<T>& items, PathOf path_of) {
    std::sort(items.begin(), items.end(),
              [&](const T& x, const T& y) { return before_in_path_order(path_of(x), path_of(y)); });
}

// What one walked file contributes before duplicates are dropped: the entry
// and the canonical path it is known by.
struct RolloutProbe {
    std::optional<RolloutEntry> entry;  // none when its meta cannot be read
    std::string canonical;
    // When the file was read whole, or answered unread from what was kept
    // for the status the walk took.
    std::optional<FileTimes> times;
    // `canonical` is the walked file's own (its tree's canonical root and
    // the names walked), not that of another file it resolved to.
    bool walked_name = false;
    // The status it was answered unread by, as a state.
    std::optional<FileState> unread;
};

// Asks a file's reading between runs whether the rest may go unread. The parts
// of one file share a decision: what one part's reading needed seen, the
// file's has.
struct ReadingSkip final : RunSkip {
    ReadingSkip(RolloutContentVisitor::Reading& reading, std::atomic<bool>* shared)
        : reading(reading), shared(shared) {}
    bool may_skip() override {
        if (shared && shared->load(std::memory_order_relaxed)) return true;
        if (!reading.decided()) return false;
        if (shared) shared->store(true, std::memory_order_relaxed);
        return true;
    }
    bool wants_tail() const override { return reading.wants_tail(); }
    void skipped(uint64_t from, uint64_t to) override { reading.skipped(from, to); }
    RolloutContentVisitor::Reading& reading;
    std::atomic<bool>* shared;
};

// A file's size and time as a status gives them.
FileTimes times_of(const struct stat& st) {
    return FileTimes{static_cast<uint64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

// What a visitor's walk learns of a file it read whole: `st` from the open
// file, `meta` from its first line; the reading is told it is finished when
// the file is listed.
RolloutProbe read_probe(const std::string& path, std::string canonical, const struct stat& st,
                        std::optional<CodexSessionMeta> meta, RolloutContentVisitor::Reading& reading) {
    const FileStamp stamp = stamp_of(st);
    RolloutProbe probe{std::nullopt, std::move(canonical), times_of(st), true};
    if (meta) {
        // The file's record, started afresh unless it holds this state: what
        // the reading learned of the file is kept in it.
        if (!kept_rollout_meta(path, st)) keep_rollout_meta(path, st, *meta);
        probe.entry = RolloutEntry{path, std::move(*meta), stamp.modified_ms, stamp.size};
        reading.finish(*probe.entry);
    }
    return probe;
}

// Reads one walked file for a visitor in one go. None when it cannot be read
// to its end (the caller then probes it the usual way). Opened by its name
// in `folder` when that is open.
std::optional<RolloutProbe> read_rollout_file(const fs::path& path, std::string canonical,
                                              const RolloutContentVisitor& visitor, const OpenFolder* folder) {
    std::unique_ptr<RolloutContentVisitor::Reading> reading = visitor.start();
    struct stat opened{};
    std::optional<CodexSessionMeta> meta;
    bool first = true;
    ReadingSkip skip(*reading, nullptr);
    std::optional<struct stat> st = read_rollout_runs(
        folder ? path.filename() : path,
        [&](const struct stat& s) {
            opened = s;
            if (!kept_rollout_facts(path.native(), s)) return true;
            // Not read: the caller probes the file the usual way.
            if (visitor.answered_unread(path.native(), s)) return false;
            reading->facts_kept();
            return true;
        },
        [&](std::string& buffer, std::string_view lines, bool last) {
            if (std::exchange(first, false))
                meta = remember_session_meta(path.native(), opened, lines);
            reading->run(buffer, lines, last);
        },
        visitor.decides_early() ? &skip : nullptr, folder ? folder->fd.get() : AT_FDCWD);
    if (!st) return std::nullopt;
    return read_probe(path.native(), std::move(canonical), *st, std::move(meta), *reading);
}

// Stats, resolves and reads the meta of one walked file; touches nothing shared
// but the per-path caches, so files are probed side by side. A visitor's read
// opens the file in `folder` when that is its folder held open. With `take`
// (the file itself, not looked at again), a plain file's names are moved
// into its probe rather than copied.
std::optional<RolloutProbe> probe_rollout_file(const WalkedFile& file, const fs::path& canonical_home,
                                               const RolloutContentVisitor* visitor,
                                               const OpenFolder* folder = nullptr, WalkedFile* take = nullptr) {
    const std::string& text = file.path;
    const bool compressed = is_compressed_rollout_text(text);
    if (compressed && file.plain_form_walked) return std::nullopt;
    // A plain file as walked is its own readable form, and so is a compressed
    // one without a plain form beside it; a visitor's walk reads it and takes
    // its stamp from that read.
    if (visitor) {
        std::error_code ec;
        if (!compressed || !file.plain_form_listed ||
            !fs::is_regular_file(fs::path(text.substr(0, text.size() - 4)), ec)) {
            if (!is_text_path_inside(canonical_home, file.canonical)) return std::nullopt;
            if (auto probe = read_rollout_file(fs::path(text), file.canonical, *visitor, folder)) return probe;
        }
    }
    struct stat st{};
    if (file.status) st = *file.status;
    else if (::stat(text.c_str(), &st) != 0) return std::nullopt;
    const FileStamp stamp = stamp_of(st);
    if (!compressed) {
        // A plain file is its own readable form, known by the names walked:
        // looked at as text, as a listing looks at every file of the home.
        if (!is_text_path_inside(canonical_home, file.canonical)) return std::nullopt;
        std::optional<KeptActivity> activity;
        std::optional<CodexSessionMeta> meta = walked_session_meta(text, st, &activity);
        RolloutProbe probe{std::nullopt, take ? std::move(take->canonical) : file.canonical, std::nullopt, true};
        if (meta)
            probe.entry = RolloutEntry{take ? std::move(take->path) : text, std::move(*meta), stamp.modified_ms,
                                       stamp.size, activity};
        return probe;
    }
    const fs::path path(text);
    std::optional<fs::path> resolved = resolve_rollout_path(path);
    if (!resolved) return std::nullopt;
    fs::path readable = std::move(*resolved);
    std::error_code ec;
    const bool walked_name = readable == path;
    fs::path canonical = walked_name ? fs::path(file.canonical) : fs::canonical(readable, ec);
    if (ec || !is_path_inside(canonical_home, canonical)) return std::nullopt;
    RolloutProbe probe{std::nullopt, std::move(canonical).native(), std::nullopt, walked_name};
    // The status is the readable file's own when it is the file walked.
    std::optional<CodexSessionMeta> meta = walked_name ? walked_session_meta(readable.native(), st)
                                                       : cached_session_meta(readable, stamp.modified_ms, stamp.size);
    if (meta) probe.entry = RolloutEntry{readable.native(), std::move(*meta), stamp.modified_ms, stamp.size};
    return probe;
}

// Plain files are read in parts of about this size side by side, so that one
// large file does not keep the walk waiting on one thread.
constexpr uint64_t kPartBytes = 4 * 1024 * 1024;

struct PartedRead;

// What a part of a walked plain file hands its runs to: the part's reading,
// and for the file's first part the meta, taken from its first run. Handed on
// by reference, so that the run callback holds one pointer and making it
// allocates nothing.
struct PartRuns {
    const std::string& path;
    const struct stat& st;
    RolloutContentVisitor::Reading& reading;
    std::optional<CodexSessionMeta>* meta;  // where the meta goes, until it is taken
    void operator()(std::string& buffer, std::string_view lines, bool last) {
        if (meta) *std::exchange(meta, nullptr) = remember_session_meta(path, st, lines);
        reading.run(buffer, lines, last);
    }
};

// One file of a search's walk and what probing it gave.
struct FedFile {
    WalkedFile file;
    std::optional<RolloutProbe> probe;
    std::unique_ptr<PartedRead> read;  // while its parts are read
};

// A plain walked file read for a visitor in parts: opened once, its parts read
// by any thread; the last part to end joins what the parts saw.
struct PartedRead {
    PartedRead(FedFile& fed, PlainRollout file, std::vector<uint64_t> cuts)
        : fed(fed), file(std::move(file)), cuts(std::move(cuts)), readings(parts()), read_whole(parts(), 0),
          left(parts()) {}
    std::size_t parts() const { return cuts.size() - 1; }
    FedFile& fed;
    PlainRollout file;
    const std::vector<uint64_t> cuts;
    std::vector<std::unique_ptr<RolloutContentVisitor::Reading>> readings;
    std::vector<char> read_whole;
    std::optional<CodexSessionMeta> meta;
    std::atomic<std::size_t> left;
    std::atomic<bool> decided{false};
    bool facts_kept = false;  // see RolloutContentVisitor::Reading::facts_kept
};

// The files of a search's walk as the listing finds them, folder by folder,
// taken in turn by the probing threads. Files never move once added.
class WalkFeed {
public:
    // Takes (and empties) the rollout files of one listed folder.
    void add(std::vector<WalkedFile>& files) {
        {
            std::lock_guard lock(mu_);
            for (WalkedFile& f : files) items_.push_back(FedFile{std::move(f), std::nullopt, nullptr});
        }
        files.clear();
        changed();
    }
    // The listing has ended; `in_order` gives the files in path order.
    void finish(std::vector<FedFile*> in_order) {
        {
            std::lock_guard lock(mu_);
            in_order_ = std::move(in_order);
            finished_ = true;
        }
        changed();
    }
    // A thread out of work sleeps until something it waits for has happened
    // (files added, the listing ended, parts queued, a file done) rather than
    // spin: the spinning took a core from the threads still reading. It reads
    // changes() before it looks for work and waits while they are the same.
    void changed() {
        changes_.fetch_add(1, std::memory_order_release);
        changes_.notify_all();
    }
    uint32_t changes() const { return changes_.load(std::memory_order_acquire); }
    void wait_for_change(uint32_t seen) const { changes_.wait(seen, std::memory_order_acquire); }
    // The next file not taken yet, or none for now; then `ended` tells that
    // the listing has ended and `taken` how many files were taken in all.
    FedFile* take(bool& ended, std::size_t& taken) {
        std::lock_guard lock(mu_);
        if (next_ < items_.size()) return &items_[next_++];
        ended = finished_;
        taken = next_;
        return nullptr;
    }
    // Every file, as added and in path order; once the listing has ended.
    std::deque<FedFile>& items() { return items_; }
    const std::vector<FedFile*>& in_order() const { return in_order_; }
    // The listed folders kept open for their files.
    FolderHold& folders() { return folders_; }

private:
    FolderHold folders_;  // before the files, which may still hold folders open when they go
    std::mutex mu_;
    std::deque<FedFile> items_;
    std::vector<FedFile*> in_order_;
    std::size_t next_ = 0;
    bool finished_ = false;
    std::atomic<uint32_t> changes_{0};  // compared for equality only: wrapping is harmless
};

// Lists the trees below `roots` one folder after another into the feed, then
// puts its files in path order.
void list_into(std::vector<WalkedFile> roots, WalkFeed& feed) {
    std::vector<WalkedFile> folders = std::move(roots), files;
    std::vector<FedFile*> in_order;
    while (!folders.empty()) {
        WalkedFile dir = std::move(folders.back());
        folders.pop_back();
        list_rollout_folder(dir, folders, files, &feed.folders());
        feed.add(files);
    }
    // Only this thread adds files, and none is added any more.
    for (FedFile& f : feed.items()) in_order.push_back(&f);
    sort_in_path_order(in_order, [](const FedFile* f) -> const std::string& { return f->file.path; });
    feed.finish(std::move(in_order));
}

// probe_rollout_file of every file of a search's walk, for a visitor, while
// the folders are still being listed: one thread lists them (a folder costs
// the system some tens of microseconds) while the pool starts and probes what
// is found. Each thread of the pool takes the next file in turn; the parts of
// a large plain file go to a queue that every thread takes from first, so
// that a large file found late is still read by all threads and the walk ends
// with small pieces of work on every thread instead of a large file on one. A
// thread out of work waits for the files in hand to be done, so the reading
// of a file (the visitor's too) must not wait on other pool work: the waiting
// thread could take up one of these loops, which would wait for it in turn.
void probe_for_visitor(std::vector<WalkedFile> roots, WalkFeed& feed, const fs::path& canonical_home,
                       const RolloutContentVisitor& visitor) {
    struct Part {
        PartedRead* read;
        std::size_t part;
    };
    tbb::concurrent_queue<Part> queued;
    std::atomic<std::size_t> done{0};
    const bool skips = visitor.decides_early();

    // A plain file's probe once its bytes went through the visitor: from that
    // reading when the file was read whole, else the usual way.
    auto finish_probe = [&](FedFile& fed, bool read_whole, const struct stat& st,
                            std::optional<CodexSessionMeta> meta, RolloutContentVisitor::Reading& reading) {
        if (read_whole)
            fed.probe = read_probe(fed.file.path, std::move(fed.file.canonical), st, std::move(meta), reading);
        else
            fed.probe = probe_rollout_file(fed.file, canonical_home, nullptr);
    };
    auto read_part = [&](PartedRead& r, std::size_t part) {
        FedFile& fed = r.fed;
        // The file's path object is made only where it is kept (the listing's
        // entry): once a file, not per part.
        PartRuns runs{fed.file.path, r.file.status(), *(r.readings[part] = visitor.start()),
                      part == 0 ? &r.meta : nullptr};
        if (r.facts_kept) runs.reading.facts_kept();
        ReadingSkip skip(runs.reading, &r.decided);
        r.read_whole[part] = r.file.read_part(r.cuts[part], r.cuts[part + 1], std::ref(runs), skips ? &skip : nullptr);
        if (r.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const bool whole = std::find(r.read_whole.begin(), r.read_whole.end(), 0) == r.read_whole.end();
        if (whole)
            for (std::size_t k = 1; k < r.parts(); ++k) r.readings[0]->join(*r.readings[k]);
        finish_probe(fed, whole, r.file.status(), std::move(r.meta), *r.readings[0]);
        fed.read.reset();
        done.fetch_add(1, std::memory_order_release);
        feed.changed();
    };
    auto start_file = [&](FedFile& fed) {
        // Its folder stays open no longer than this file needs it.
        const std::shared_ptr<OpenFolder> folder = std::move(fed.file.folder);
        const WalkedFile& file = fed.file;
        // A file the visitor has what it needs of is looked at by its status
        // alone (taken by its name in its folder, as a listing's walk takes
        // it), not opened: a plain one, or a compressed one that is its own
        // readable form (no plain form beside it), which is then not decoded.
        const char* name = file.path.c_str() + file.path.rfind('/') + 1;
        struct stat looked{};
        if ((!is_compressed_rollout_text(file.path) || !file.plain_form_listed) &&
            is_text_path_inside(canonical_home, file.canonical) &&
            (folder ? ::fstatat(folder->fd.get(), name, &looked, 0) : ::stat(file.path.c_str(), &looked)) == 0 &&
            S_ISREG(looked.st_mode) && kept_rollout_facts(file.path, looked) &&
            visitor.answered_unread(file.path, looked)) {
            fed.file.status = looked;
            if (is_compressed_rollout_text(file.path)) {
                // Its own readable form, as the read it stands in for takes
                // it: the walk listed no plain form beside it.
                RolloutProbe probe{std::nullopt, file.canonical, std::nullopt, true};
                const FileStamp stamp = stamp_of(looked);
                if (std::optional<CodexSessionMeta> meta = walked_session_meta(file.path, looked))
                    probe.entry = RolloutEntry{file.path, std::move(*meta), stamp.modified_ms, stamp.size};
                fed.probe = std::move(probe);
            } else {
                fed.probe = probe_rollout_file(fed.file, canonical_home, nullptr);
            }
            // Its answers come from records kept for the status the walk took:
            // the file counts for change stamps as looked at then, as a file
            // read counts as read (rather than by a look of its own for each).
            if (fed.probe && fed.probe->entry && fed.probe->entry->path == fed.file.path) {
                fed.probe->times = times_of(looked);
                fed.probe->unread = file_state_of(looked);
            }
        } else if (is_compressed_rollout_text(file.path)) {
            fed.probe = probe_rollout_file(file, canonical_home, &visitor, folder.get());
        } else if (is_text_path_inside(canonical_home, file.canonical)) {
            std::optional<PlainRollout> opened =
                folder ? PlainRollout::open_at(folder->fd.get(), name)
                       : PlainRollout::open(file.path.c_str());
            const auto size = opened ? static_cast<uint64_t>(opened->status().st_size) : 0;
            const auto parts = static_cast<std::size_t>(std::max<uint64_t>(1, size / kPartBytes));
            // Only the state the file was opened in is looked up: a change
            // after that shows in the next walk's status.
            const bool facts_kept = opened && kept_rollout_facts(file.path, opened->status());
            if (opened && parts == 1) {
                // Most files: read here in one part, without the bookkeeping
                // (and allocations) of a parted read.
                std::unique_ptr<RolloutContentVisitor::Reading> reading = visitor.start();
                if (facts_kept) reading->facts_kept();
                std::optional<CodexSessionMeta> meta;
                PartRuns runs{file.path, opened->status(), *reading, &meta};
                ReadingSkip skip(*reading, nullptr);
                const bool whole = opened->read_part(0, size, std::ref(runs), skips ? &skip : nullptr);
                finish_probe(fed, whole, opened->status(), std::move(meta), *reading);
            } else if (std::optional<std::vector<uint64_t>> cuts = opened ? opened->line_cuts(parts) : std::nullopt) {
                PartedRead& r = *(fed.read = std::make_unique<PartedRead>(fed, std::move(*opened), std::move(*cuts)));
                r.facts_kept = facts_kept;
                for (std::size_t k = 1; k < r.parts(); ++k) queued.push(Part{&r, k});
                feed.changed();
                read_part(r, 0);  // counts the file done once its last part ends
                return;
            } else {
                // Not read here: probed the usual way.
                fed.probe = probe_rollout_file(file, canonical_home, nullptr);
            }
        }
        done.fetch_add(1, std::memory_order_release);
        feed.changed();
    };

    std::exception_ptr list_error;
    std::thread lister;
    try {
        lister = std::thread([&] {
            try {
                list_into(std::move(roots), feed);
            } catch (...) {
                list_error = std::current_exception();
                feed.finish({});
            }
        });
    } catch (const std::system_error&) {
        list_into(std::move(roots), feed);  // no thread to spare: listed first
    }
    // Every way out of here waits for the listing, which writes to the feed.
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{lister};

    const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::atomic<bool> failed{false};
    tbb::parallel_for(
        std::size_t(0), threads,
        [&](std::size_t) {
            // A thread that throws leaves its file undone: the others then
            // stop too rather than wait for it.
            try {
                while (!failed.load(std::memory_order_acquire) && !tbb::is_current_task_group_canceling()) {
                    const uint32_t seen = feed.changes();
                    Part part;
                    bool ended = false;
                    std::size_t taken = 0;
                    if (queued.try_pop(part)) {
                        read_part(*part.read, part.part);
                    } else if (FedFile* fed = feed.take(ended, taken)) {
                        start_file(*fed);
                    } else if (!ended || done.load(std::memory_order_acquire) < taken) {
                        feed.wait_for_change(seen);  // more files to come, or the last parts are being read
                    } else {
                        return;
                    }
                }
            } catch (...) {
                failed.store(true, std::memory_order_release);
                feed.changed();
                throw;
            }
        },
        tbb::simple_partitioner());
    if (lister.joinable()) lister.join();
    if (list_error) std::rethrow_exception(list_error);
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "%Y-%m-%dT%H-%M-%S" over exactly 19 bytes, as UTC milliseconds.
std::optional<int64_t> parse_name_time(std::string_view s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-')
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        std::string_view part = s.substr(at, n);
        if (!all_digits(part)) return std::nullopt;
        return std::stoi(std::string(part));
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    if (*d > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
    int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    return ((days * 24 + *h) * 60 + *mi) * 60000 + int64_t{*sec} * 1000;
}

using ThreadScan = std::function<std::vector<RolloutEntry>(const std::string& thread_id)>;
using RowLookup = std::function<Result<std::optional<CodexThreadRow>>(std::string_view session)>;
using CanonicalOf = std::function<fs::path(const fs::path& path, std::error_code& ec)>;

Result<fs::path> canonical_home_of(const fs::path& codex_home) {
    std::error_code ec;
    fs::path canonical = fs::canonical(codex_home, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return canonical;
}

fs::path system_canonical(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }

// The paths of a thread's entries in reading order.
std::vector<fs::path> ordered_paths(std::vector<RolloutEntry> entries) {
    sort_rollout_entries(entries);
    std::vector<fs::path> paths;
    paths.reserve(entries.size());
    for (RolloutEntry& e : entries) paths.emplace_back(std::move(e.path));
    return paths;
}

// The shared body of thread_rollout_files: `scan` gives a thread's entries,
// `find_row` the state row of a session, `canonical_of` canonical paths (from
// what a walk already learnt, where it can).
Result<std::vector<fs::path>> thread_files_with(const Result<fs::path>& canonical_home, std::string_view session,
                                                const ThreadScan& scan, const RowLookup& find_row,
                                                const CanonicalOf& canonical_of) {
    if (session.size() >= kCodexLocatorPrefix.size() && has_codex_locator_prefix(session)) {
        auto id = parse_codex_locator(session);
        if (!id) return std::unexpected(id.error());
        return std::vector<fs::path>{};
    }
    if (!canonical_home) return std::unexpected(canonical_home.error());
    std::error_code ec;
    const fs::path session_path{std::string(session)};
    std::optional<fs::path> file = resolve_rollout_path(session_path);
    if (file) {
        fs::path canonical = canonical_of(*file, ec);
        if (ec || !is_path_inside(*canonical_home, canonical)) {
            ec.clear();
            return std::unexpected(std::string("Codex rollout is outside the history root"));
        }
    }

    std::optional<RolloutEntry> primary;
    if (file) {
        if (std::optional<FileStamp> stamp = file_stamp(*file)) {
            if (auto meta = cached_session_meta(*file, stamp->modified_ms, stamp->size))
                primary = RolloutEntry{file->native(), std::move(*meta), stamp->modified_ms, stamp->size};
        }
    }
    std::string thread_id;
    if (primary) {
        thread_id = primary->meta.id;
    } else if (auto row = find_row(session); row && *row) {
        thread_id = (*row)->id;
    }
    if (thread_id.empty()) {
        if (file) return std::vector<fs::path>{*file};
        return std::vector<fs::path>{};
    }
    std::vector<RolloutEntry> entries = scan(thread_id);
    if (primary) {
        fs::path primary_canonical = canonical_of(primary->path, ec);
        bool known = std::any_of(entries.begin(), entries.end(), [&](const RolloutEntry& e) {
            if (fs::path(e.path) == fs::path(primary->path)) return true;
            std::error_code ec2;
            fs::path c = canonical_of(e.path, ec2);
            return !ec && !ec2 && c == primary_canonical;
        });
        if (!known) entries.push_back(std::move(*primary));
    }
    return ordered_paths(std::move(entries));
}

}  // namespace

namespace {

// The tree roots of the home that lie inside it, named as joined and as
// resolved.
struct TreeRoots {
    std::vector<WalkedFile> roots;
    // Neither tree's canonical root lies within the other's: the walked files
    // then have distinct canonical paths.
    bool apart = true;
};

TreeRoots rollout_tree_roots(const fs::path& codex_home, const fs::path& canonical_home) {
    TreeRoots out;
    for (std::string_view tree : {kLiveTree, kArchivedTree}) {
        fs::path joined = codex_home / tree;
        std::error_code ec;
        fs::path canonical = fs::canonical(joined, ec);
        if (ec || !is_path_inside(canonical_home, canonical)) continue;
        out.roots.push_back(WalkedFile{joined.native(), canonical.native()});
    }
    for (std::size_t i = 0; i < out.roots.size(); ++i)
        for (std::size_t j = 0; j < out.roots.size(); ++j)
            if (i != j && is_path_inside(fs::path(out.roots[i].canonical), fs::path(out.roots[j].canonical)))
                out.apart = false;
    return out;
}

// The probes of the walked files (`in_order`, in path order) that count: the
// first file in path order keeps a canonical path; later ones naming the same
// file are dropped, whatever their thread. The texts stay where they are until
// the end, so they are looked up there. Files known by the names walked in
// trees apart cannot share one.
std::vector<RolloutProbe*> first_of_each_file(const std::vector<std::optional<RolloutProbe>*>& in_order, bool apart,
                                             const std::optional<std::string>& thread_filter) {
    const bool distinct = apart && std::all_of(in_order.begin(), in_order.end(), [](const auto* p) {
                              return !*p || (*p)->walked_name;
                          });
    std::unordered_set<std::string_view> taken;
    if (!distinct) taken.reserve(in_order.size());
    std::vector<RolloutProbe*> kept;
    kept.reserve(in_order.size());
    for (std::optional<RolloutProbe>* probe : in_order) {
        if (!*probe || (!distinct && !taken.insert((*probe)->canonical).second) || !(*probe)->entry) continue;
        if (thread_filter && (*probe)->entry->meta.id != *thread_filter) continue;
        kept.push_back(&**probe);
    }
    return kept;
}

// One listed folder's rollout files and, once looked up, their probes.
struct ListedFolder {
    std::vector<WalkedFile> files;
    std::vector<std::optional<RolloutProbe>> probes;
    // The path a file was walked by: a plain file's went into its probe's
    // entry when it was looked up.
    const std::string& walked_path(std::size_t i) const {
        return files[i].path.empty() && probes[i] && probes[i]->entry ? probes[i]->entry->path : files[i].path;
    }
};

// The rollout files below the given tree roots, to any depth, without
// following or listing links, folders listed side by side (a queue of folders,
// not the call stack, holds deep trees), each folder's files probed as soon
// as it is listed; in no particular order. The probes look up what the data
// folder kept of each file, so they wait for the kept records, read beside the
// first folders' listing: the folders listed before then are probed by the
// thread that read them, and by the walk's threads as they go, rather than
// all files after the walk, which left the second thread idle.
std::deque<ListedFolder> walk_and_probe(std::vector<WalkedFile> roots, const fs::path& canonical_home) {
    // A new process's listing is over in a few tens of milliseconds: its
    // pool's threads would spend them taking turns on one processor.
    keep_pool_threads_apart();
    std::mutex mu;
    std::deque<ListedFolder> listed;      // never moved once added
    std::vector<ListedFolder*> waiting;   // listed before the kept records were read
    std::atomic<bool> kept_read{false};
    auto probe = [&](ListedFolder& folder) {
        // In path order here, on whichever thread probes the folder: the
        // folders then only need putting in order among themselves.
        std::sort(folder.files.begin(), folder.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
            return before_in_path_order(a.path, b.path);
        });
        folder.probes.resize(folder.files.size());
        for (std::size_t i = 0; i < folder.files.size(); ++i)
            folder.probes[i] = probe_rollout_file(folder.files[i], canonical_home, nullptr, nullptr, &folder.files[i]);
    };
    // The folders waiting are taken all at once and probed side by side: a
    // walk of a few hundred folders is often over before the kept records
    // are read, and one thread probing them one by one left the others idle.
    auto probe_waiting = [&] {
        for (;;) {
            std::vector<ListedFolder*> taken;
            {
                std::lock_guard lock(mu);
                if (waiting.empty()) return;
                taken.swap(waiting);
            }
            tbb::parallel_for_each(taken.begin(), taken.end(), [&](ListedFolder* folder) { probe(*folder); });
        }
    };
    tbb::task_group beside;
    beside.run([&] {
        read_kept_rollouts();
        kept_read.store(true, std::memory_order_release);
        probe_waiting();
    });
    try {
        tbb::parallel_for_each(std::move(roots), [&](const WalkedFile& dir, tbb::feeder<WalkedFile>& feeder) {
            std::vector<WalkedFile> folders, files;
            list_rollout_folder(dir, folders, files, nullptr, true);
            for (WalkedFile& f : folders) feeder.add(std::move(f));
            if (files.empty()) return;
            const bool ready = kept_read.load(std::memory_order_acquire);
            ListedFolder* mine = nullptr;
            {
                std::lock_guard lock(mu);
                mine = &listed.emplace_back(ListedFolder{std::move(files), {}});
                if (!ready) waiting.push_back(mine);
            }
            if (!ready) {
                // The records may have been read since, the waiting folders
                // looked for before this one was added.
                if (kept_read.load(std::memory_order_acquire)) probe_waiting();
                return;
            }
            probe(*mine);
            probe_waiting();
        });
    } catch (...) {
        beside.wait();
        throw;
    }
    beside.wait();
    // Listed after the last look for them, before the kept records were read.
    tbb::parallel_for_each(waiting.begin(), waiting.end(), [&](ListedFolder* folder) { probe(*folder); });
    return listed;
}

// The probes of a plain walk: those that count (`kept`, in path order) point
// into `all`, from where they are taken without another list made of them.
struct WalkProbes {
    std::deque<ListedFolder> all;
    std::vector<RolloutProbe*> kept;
};

// scan_rollout_files, with the canonical path of each entry beside it.
WalkProbes scan_with_canonicals(const fs::path& codex_home, const fs::path& canonical_home,
                                const std::optional<std::string>& thread_filter) {
    TreeRoots trees = rollout_tree_roots(codex_home, canonical_home);
    std::deque<ListedFolder> listed = walk_and_probe(std::move(trees.roots), canonical_home);
    struct Walked {
        const std::string* path;
        std::optional<RolloutProbe>* probe;
    };
    // Each folder's files are in path order already, sorted side by side as
    // the folders were probed (one sort of all files after the walk kept the
    // other thread idle). When each folder's files come whole before the
    // next folder's, as in a tree of day folders, the folders are put in
    // order by their first files; else all files are sorted again.
    std::size_t count = 0;
    std::vector<ListedFolder*> folders;
    folders.reserve(listed.size());
    for (ListedFolder& folder : listed) {
        count += folder.files.size();
        if (!folder.files.empty()) folders.push_back(&folder);
    }
    std::sort(folders.begin(), folders.end(), [](const ListedFolder* a, const ListedFolder* b) {
        return before_in_path_order(a->walked_path(0), b->walked_path(0));
    });
    bool runs_apart = true;
    for (std::size_t k = 1; k < folders.size() && runs_apart; ++k)
        runs_apart = before_in_path_order(folders[k - 1]->walked_path(folders[k - 1]->files.size() - 1),
                                          folders[k]->walked_path(0));
    std::vector<Walked> walked;
    walked.reserve(count);
    for (ListedFolder* folder : folders)
        for (std::size_t i = 0; i < folder->files.size(); ++i)
            walked.push_back(Walked{&folder->walked_path(i), &folder->probes[i]});
    if (!runs_apart) sort_in_path_order(walked, [](const Walked& w) -> const std::string& { return *w.path; });
    std::vector<std::optional<RolloutProbe>*> in_order;
    in_order.reserve(walked.size());
    for (const Walked& w : walked) in_order.push_back(w.probe);
    // A plain file's names went into its probe: the walk's lists hold little
    // but their own room now, given back here for what the listing makes next
    // (fresh memory is pages the system first has to clear).
    for (ListedFolder& folder : listed) std::vector<WalkedFile>().swap(folder.files);
    std::vector<RolloutProbe*> kept = first_of_each_file(in_order, trees.apart, thread_filter);
    return WalkProbes{std::move(listed), std::move(kept)};
}

// The same for a search's walk, each file read whole for `visitor`: the probes
// lie in the walk's lists of names, which are handed to `keep`.
std::vector<RolloutProbe*> scan_for_visitor(const fs::path& codex_home, const fs::path& canonical_home,
                                            const RolloutContentVisitor& visitor, std::shared_ptr<const void>& keep) {
    TreeRoots trees = rollout_tree_roots(codex_home, canonical_home);
    auto feed = std::make_shared<WalkFeed>();
    probe_for_visitor(std::move(trees.roots), *feed, canonical_home, visitor);
    std::vector<std::optional<RolloutProbe>*> in_order;
    in_order.reserve(feed->in_order().size());
    for (FedFile* f : feed->in_order()) in_order.push_back(&f->probe);
    std::vector<RolloutProbe*> out = first_of_each_file(in_order, trees.apart, std::nullopt);
    keep = std::move(feed);
    return out;
}

}  // namespace

std::optional<FileTimes> file_times(const fs::path& path, bool* regular) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (regular) *regular = S_ISREG(st.st_mode);
    return times_of(st);
}

bool is_rollout_file_name(std::string_view name) {
    return (name.ends_with(".jsonl") && name.size() > 6) || name.ends_with(".jsonl.zst");
}

std::vector<fs::path> rollout_trees(const fs::path& codex_home) {
    return {codex_home / kLiveTree, codex_home / kArchivedTree};
}

std::vector<RolloutEntry> scan_rollout_files(const fs::path& codex_home, const std::optional<std::string>& thread_filter) {
    std::error_code ec;
    fs::path canonical_home = fs::canonical(codex_home, ec);
    if (ec) return {};
    std::vector<RolloutEntry> entries;
    WalkProbes walked = scan_with_canonicals(codex_home, canonical_home, thread_filter);
    entries.reserve(walked.kept.size());
    for (RolloutProbe* probe : walked.kept) entries.push_back(std::move(*probe->entry));
    release_in_background(std::make_shared<const WalkProbes>(std::move(walked)));
    return entries;
}

std::optional<int64_t> rollout_sort_time(const RolloutEntry& entry) {
    if (entry.meta.timestamp)
        if (auto ms = parse_timestamp_ms(*entry.meta.timestamp)) return ms;
    const std::string_view name = path_text_file_name(entry.path);
    if (!is_valid_utf8(name) || !name.starts_with("rollout-") || name.size() < 27) return std::nullopt;
    return parse_name_time(name.substr(8, 19));
}

std::string_view path_text_file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// Full paths component by component, as path objects compare them; only
// called for files whose times and names are the same.
int compare_path_texts(const std::string& a, const std::string& b) {
    return a == b ? 0 : fs::path(a).compare(fs::path(b));
}

}  // namespace

std::weak_ordering rollout_order(const RolloutEntry& a, const RolloutEntry& b) {
    std::optional<int64_t> ta = rollout_sort_time(a), tb = rollout_sort_time(b);
    if (ta != tb) {
        if (!ta) return std::weak_ordering::less;
        if (!tb) return std::weak_ordering::greater;
        return *ta <=> *tb;
    }
    if (int c = path_text_file_name(a.path).compare(path_text_file_name(b.path)); c != 0)
        return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    int c = compare_path_texts(a.path, b.path);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

void sort_rollout_entries(std::vector<const RolloutEntry*>& entries) {
    if (entries.size() < 2) return;  // most threads have one file
    // Sort times are parsed once per entry rather than once per comparison.
    std::vector<std::pair<std::optional<int64_t>, const RolloutEntry*>> keys;
    keys.reserve(entries.size());
    for (const RolloutEntry* e : entries) keys.emplace_back(rollout_sort_time(*e), e);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return !x.first || (y.first && *x.first < *y.first);
        const RolloutEntry& a = *x.second;
        const RolloutEntry& b = *y.second;
        if (int c = path_text_file_name(a.path).compare(path_text_file_name(b.path)); c != 0) return c < 0;
        return compare_path_texts(a.path, b.path) < 0;
    });
    for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = keys[i].second;
}

void sort_rollout_entries(std::vector<RolloutEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<const RolloutEntry*> order;
    order.reserve(entries.size());
    for (const RolloutEntry& e : entries) order.push_back(&e);
    sort_rollout_entries(order);
    std::vector<RolloutEntry> sorted;
    sorted.reserve(entries.size());
    for (const RolloutEntry* e : order) sorted.push_back(std::move(entries[e - entries.data()]));
    entries = std::move(sorted);
}

Result<std::vector<fs::path>> thread_rollout_files(const fs::path& codex_home, std::string_view session) {
    return thread_files_with(
        canonical_home_of(codex_home), session,
        [&](const std::string& id) { return scan_rollout_files(codex_home, id); },
        [&](std::string_view s) { return find_state_thread(codex_home, s); }, system_canonical);
}

std::string codex_storage_error(std::string_view text) { return "Codex storage: " + std::string(text); }

CodexHomeSnapshot::CodexHomeSnapshot(fs::path codex_home) : CodexHomeSnapshot(std::move(codex_home), nullptr) {}

CodexHomeSnapshot::CodexHomeSnapshot(fs::path codex_home, const RolloutContentVisitor* visitor,
                                     const std::function<void()>& beside)
    : home_(std::move(codex_home)), canonical_home_(canonical_home_of(home_)) {
    if (!canonical_home_) return;

    // What the walk kept, in path order: a search's walk keeps it in its
    // lists of names; the plain walk here.
    WalkProbes own;
    std::vector<RolloutProbe*> probes;
    if (visitor) {
        // A search: the state rows (and whatever else it asks for) are read
        // beside the walk, by the pool's other threads; the walk starts on
        // this thread at once (a side task run here first held it back).
        kept_rows_ = true;
        tbb::task_group beside_walk;
        beside_walk.run([this] { state_threads(); });
        beside_walk.run([this] { paginated_thread_ids(); });
        if (beside) beside_walk.run([&] { beside(); });
        try {
            probes = scan_for_visitor(home_, *canonical_home_, *visitor, walk_lists_);
        } catch (...) {
            beside_walk.wait();
            throw;
        }
        beside_walk.wait();
    } else {
        own = scan_with_canonicals(home_, *canonical_home_, std::nullopt);
        probes = std::move(own.kept);
        if (beside) beside();
    }

    // The walk is over and the search waits on these tables: sized once, and
    // keyed by the texts of the entries themselves, which stay where they are
    // for the life of the snapshot.
    rollouts_.reserve(probes.size());
    canonical_.reserve(probes.size());
    read_times_.reserve(probes.size());
    unread_states_.reserve(probes.size());
    for (RolloutProbe* probe : probes) {
        rollouts_.push_back(std::move(*probe->entry));
        canonical_.push_back(std::move(probe->canonical));
        read_times_.push_back(probe->times);
        unread_states_.push_back(probe->unread);
    }
    // The two tables share nothing: built side by side.
    auto by_thread = [this] {
        by_thread_.reserve(rollouts_.size());
        thread_of_.reserve(rollouts_.size());
        for (std::size_t i = 0; i < rollouts_.size(); ++i) {
            auto [files, first] = by_thread_.try_emplace(rollouts_[i].meta.id);
            files->second.push_back(i);
            if (first) threads_in_order_.emplace_back(files->first, &files->second);
            thread_of_.push_back(&files->second);
        }
    };
    auto by_path = [this] {
        index_by_path_.reserve(rollouts_.size());
        for (std::size_t i = 0; i < rollouts_.size(); ++i) {
            // A path met twice answers for the first entry, with the first times read.
            auto [it, fresh] = index_by_path_.try_emplace(rollouts_[i].path, i);
            if (!fresh && !read_times_[it->second]) read_times_[it->second] = read_times_[i];
        }
    };
    tbb::parallel_invoke(by_thread, by_path);
}

std::optional<FileTimes> CodexHomeSnapshot::read_times(const fs::path& path) const {
    if (auto it = index_by_path_.find(path.native()); it != index_by_path_.end()) return read_times_[it->second];
    return std::nullopt;
}

std::optional<FileState> CodexHomeSnapshot::unread_state(std::string_view path) const {
    if (auto it = index_by_path_.find(path); it != index_by_path_.end()) return unread_states_[it->second];
    return std::nullopt;
}

std::vector<RolloutEntry> CodexHomeSnapshot::thread_entries(const std::string& thread_id) const {
    std::vector<RolloutEntry> out;
    if (auto it = by_thread_.find(thread_id); it != by_thread_.end())
        for (std::size_t i : it->second) out.push_back(rollouts_[i]);
    return out;
}

const Result<std::vector<CodexThreadRow>>& CodexHomeSnapshot::state_threads() const {
    std::call_once(rows_once_, [this] {
        rows_ = kept_rows_ ? kept_state_threads(home_) : read_state_threads(home_);
        if (!rows_) return;
        rows_by_id_.reserve(rows_->size());
        for (const CodexThreadRow& r : *rows_) rows_by_id_[r.id] = &r;
    });
    return rows_;
}

const std::unordered_map<std::string_view, const CodexThreadRow*>& CodexHomeSnapshot::state_threads_by_id() const {
    state_threads();
    return rows_by_id_;
}

const CodexHomeSnapshot::LatestDb& CodexHomeSnapshot::latest(std::string_view prefix) const {
    std::lock_guard lock(dbs_mu_);
    for (const LatestDb& known : dbs_)
        if (known.prefix == prefix) return known;
    LatestDb found{std::string(prefix), find_latest_db(home_, prefix), {}};
    if (found.path) {
        found.look.db = file_times(*found.path);
        found.look.wal = file_times(fs::path(found.path->native() + "-wal"), &found.look.wal_regular);
    }
    // Never moved once added: a deque keeps the places of those before.
    return dbs_.emplace_back(std::move(found));
}

std::optional<fs::path> CodexHomeSnapshot::latest_db(std::string_view prefix) const { return latest(prefix).path; }

std::optional<CodexHomeSnapshot::DbLook> CodexHomeSnapshot::db_look(std::string_view prefix) const {
    const LatestDb& found = latest(prefix);
    if (!found.path) return std::nullopt;
    return found.look;
}

const Result<std::unordered_set<std::string>>& CodexHomeSnapshot::paginated_thread_ids() const {
    std::call_once(paginated_once_, [this] { paginated_ = read_paginated_thread_ids(home_); });
    return paginated_;
}

Result<std::unordered_set<std::string>> read_paginated_thread_ids(const fs::path& codex_home) {
    auto history = open_thread_history_db(codex_home);
    if (!history) return std::unexpected(history.error());
    if (!*history) return std::unordered_set<std::string>{};
    return tallow::paginated_thread_ids(history->value().get());
}

const RolloutEntry* CodexHomeSnapshot::sole_rollout(std::string_view session) const {
    auto it = index_by_path_.find(session);
    if (it == index_by_path_.end()) return nullptr;
    const RolloutEntry& entry = rollouts_[it->second];
    return entry.meta.id.empty() || thread_of_[it->second]->size() == 1 ? &entry : nullptr;
}

Result<std::vector<fs::path>> CodexHomeSnapshot::thread_rollout_files(std::string_view session) const {
    // A file of the walk, named as the walk found it: its thread as walked.
    if (auto it = index_by_path_.find(session); it != index_by_path_.end()) {
        const RolloutEntry& entry = rollouts_[it->second];
        if (entry.meta.id.empty()) return std::vector<fs::path>{fs::path(entry.path)};
        // Most threads have one file: nothing to order.
        if (thread_of_[it->second]->size() == 1) return std::vector<fs::path>{fs::path(entry.path)};
        return ordered_paths(thread_entries(entry.meta.id));
    }
    return thread_files_with(
        canonical_home_, session, [&](const std::string& id) { return thread_entries(id); },
        [&](std::string_view s) -> Result<std::optional<CodexThreadRow>> {
            const auto& rows = state_threads();
            if (!rows) return std::unexpected(rows.error());
            return find_thread_in(*rows, s);
        },
        [&](const fs::path& path, std::error_code& ec) {
            if (auto it = index_by_path_.find(path.native()); it != index_by_path_.end())
                return fs::path(canonical_[it->second]);
            return fs::canonical(path, ec);
        });
}

}  // namespace tallow
