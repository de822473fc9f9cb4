/*
 * Checks how the rollout files of a home folder are found, ordered, grouped by thread and shown to
 * a content visitor. Most tests build a small tree in a temporary folder, scan it and compare
 * paths, ids and sizes with a list written out by hand. Many questions are put twice, to the free
 * functions that look at the disk and to a CodexHomeSnapshot, and both answers must agree. The
 * later tests pass the snapshot a visitor, whose readings get the lines of each file while the
 * snapshot is being constructed. Tests that touch process-wide state, such as kept records or the
 * descriptor limit, set it up before they scan.
 */
#include "agents/codex/storage/rollout_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using tmtest::meta_line;

namespace {

// Keeps the order of the entries, so comparing its result checks the sorting as well as which
// files were listed.
std::vector<fs::path> paths_of(const std::vector<RolloutEntry>& entries) {
    std::vector<fs::path> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

// Builds an entry in memory only: the path need not exist on disk, and fields other than path and
// timestamp keep their defaults. That suits the sort tests, which use nothing else.
RolloutEntry entry(const std::string& path, std::optional<std::string> timestamp = std::nullopt) {
    RolloutEntry e;
    e.path = path;
    e.meta.timestamp = std::move(timestamp);
    return e;
}

}  // namespace

TEST(RolloutDiscovery, WalksBothTreesAndKeepsOneEntryPerFile) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    dir.write("home/sessions/a/x.jsonl", meta_line("t1") + "\n");
    // The same rollout in both forms gives one entry, the plain one, so x.jsonl.zst is absent from
    // the expected list. The z rollout below has no plain form and is listed under its compressed
    // name.
    dir.write("home/sessions/a/x.jsonl.zst", tmtest::zstd_compress(meta_line("t1") + "\n"));
    dir.write("home/sessions/b/z.jsonl.zst", tmtest::zstd_compress(meta_line("t2") + "\n"));
    // The suffix is matched by case: this file and j.json hold a valid meta line, so only their
    // names can keep them out.
    dir.write("home/sessions/b/upper.JSONL", meta_line("t3") + "\n");
    dir.write("home/sessions/b/j.json", meta_line("t3") + "\n");
    // Only the first line decides whether a file is a rollout; the valid meta line in second place
    // does not rescue it.
    dir.write("home/sessions/b/not-meta.jsonl", "{\"type\":\"response_item\"}\n" + meta_line("t4") + "\n");
    // Five folders down and without a final newline: neither the depth nor an unended first line
    // may drop the file.
    dir.write("home/sessions/deep/1/2/3/4/5/d.jsonl", meta_line("t5"));
    dir.write("home/archived_sessions/old.jsonl", meta_line("t6") + "\n");
    dir.write("elsewhere/e.jsonl", meta_line("t7") + "\n");
    // The target holds a valid rollout, so e.jsonl would show up in the list if the walk went
    // through linked folders below a tree.
    fs::create_directory_symlink(dir.path() / "elsewhere", home / "sessions/linked");

    std::vector<RolloutEntry> all = scan_rollout_files(home);
    EXPECT_EQ(paths_of(all), (std::vector<fs::path>{home / "archived_sessions/old.jsonl", home / "sessions/a/x.jsonl",
                                                    home / "sessions/b/z.jsonl.zst",
                                                    home / "sessions/deep/1/2/3/4/5/d.jsonl"}));
    // The text given to meta_line comes back as the id. The indexes follow path order, where
    // "archived_sessions" sorts before "sessions": 0 is old.jsonl, 1 is x.jsonl and 2 is
    // z.jsonl.zst.
    EXPECT_EQ(all[0].meta.id, "t6");
    EXPECT_EQ(all[2].meta.id, "t2");
    EXPECT_EQ(all[1].size, fs::file_size(home / "sessions/a/x.jsonl"));
    EXPECT_EQ(paths_of(scan_rollout_files(home, "t2")), (std::vector<fs::path>{home / "sessions/b/z.jsonl.zst"}));
    // A home that does not exist gives an empty list, not an error.
    EXPECT_TRUE(scan_rollout_files(dir.path() / "missing").empty());

    CodexHomeSnapshot snap(home);
    EXPECT_EQ(snap.rollouts(), all);
    EXPECT_EQ(snap.thread_entries("t2"), scan_rollout_files(home, "t2"));
}

TEST(RolloutDiscovery, TreesThatAreLinks) {
    tmtest::TempDir dir;
    // "sessions" linked to a folder inside the home: walked.
    const fs::path home = dir.path() / "home";
    dir.write("home/store/r.jsonl", meta_line("in") + "\n");
    fs::create_directory_symlink(home / "store", home / "sessions");
    EXPECT_EQ(paths_of(scan_rollout_files(home)), (std::vector<fs::path>{home / "sessions/r.jsonl"}));

    // Linked outside the home: skipped.
    const fs::path home2 = dir.path() / "home2";
    // The file is a valid rollout, so the empty result below can only come from where the link
    // leads.
    dir.write("out/r.jsonl", meta_line("out") + "\n");
    fs::create_directories(home2);
    fs::create_directory_symlink(dir.path() / "out", home2 / "sessions");
    EXPECT_TRUE(scan_rollout_files(home2).empty());

    // Both trees are one folder: listed once, under "archived_sessions".
    const fs::path home3 = dir.path() / "home3";
    dir.write("home3/sessions/r.jsonl", meta_line("same") + "\n");
    fs::create_directory_symlink(home3 / "sessions", home3 / "archived_sessions");
    EXPECT_EQ(paths_of(scan_rollout_files(home3)), (std::vector<fs::path>{home3 / "archived_sessions/r.jsonl"}));
}

TEST(RolloutDiscovery, SortTimeAndOrder) {
    struct Case {
        RolloutEntry e;
        std::optional<int64_t> ms;
    };
    // A timestamp in the meta line wins over the time in the name: 05:06:08.250 gives
    // 1741064768250 although the name says 05-06-07. One that cannot be parsed, "yesterday", falls
    // back to the name. The name is read as UTC and must hold a real date with dashes in its time,
    // so February 30 and 05:06:07 give no time. The shortest name that works is "rollout-" plus 19
    // characters, 8 + 19 = 27 bytes; one byte less gives none.
    const std::vector<Case> cases = {
        {entry("/s/rollout-2025-03-04T05-06-07-abc.jsonl"), 1741064767000},
        {entry("/s/rollout-2025-03-04T05-06-07-abc.jsonl", "2025-03-04T05:06:08.250Z"), 1741064768250},
        {entry("/s/rollout-2025-03-04T05-06-07-abc.jsonl", "yesterday"), 1741064767000},
        {entry("/s/rollout-2025-02-30T05-06-07-abc.jsonl"), std::nullopt},
        {entry("/s/rollout-2025-03-04T05:06:07-abc.jsonl"), std::nullopt},
        {entry("/s/rollout-2025-03-04T05-06-07"), 1741064767000},  // 27 bytes
        {entry("/s/rollout-2025-03-04T05-06-0"), std::nullopt},
        {entry("/s/session.jsonl"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rollout_sort_time(c.e), c.ms) << c.e.path;

    // Given out of order on purpose. Entries with no time come first, by path; then those with a
    // time, earliest first, with equal times settled by path. So /a/same precedes /b/same, and
    // both precede /a/rollout-...-01 because midnight is a second earlier.
    std::vector<RolloutEntry> v = {
        entry("/b/rollout-2025-01-01T00-00-02-x.jsonl"),
        entry("/a/rollout-2025-01-01T00-00-01-y.jsonl"),
        entry("/z/plain.jsonl"),
        entry("/b/same.jsonl", "2025-01-01T00:00:00Z"),
        entry("/a/same.jsonl", "2025-01-01T00:00:00Z"),
        entry("/a/no-time.jsonl"),
    };
    sort_rollout_entries(v);
    EXPECT_EQ(paths_of(v), (std::vector<fs::path>{"/a/no-time.jsonl", "/z/plain.jsonl", "/a/same.jsonl",
                                                  "/b/same.jsonl", "/a/rollout-2025-01-01T00-00-01-y.jsonl",
                                                  "/b/rollout-2025-01-01T00-00-02-x.jsonl"}));
    // Neighbours must compare strictly below zero, so no two different paths tie and the order
    // does not depend on the input. Writing i + 1 < size() also keeps the bound from wrapping on
    // an empty vector.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) EXPECT_TRUE(rollout_order(v[i], v[i + 1]) < 0);
}

TEST(RolloutDiscovery, ThreadRolloutFiles) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path live = home / "sessions/2025/rollout-2025-01-02T00-00-00-t.jsonl";
    const fs::path archived = home / "archived_sessions/rollout-2025-01-01T00-00-00-t.jsonl.zst";
    dir.write("home/sessions/2025/rollout-2025-01-02T00-00-00-t.jsonl", meta_line("t") + "\n");
    dir.write("home/archived_sessions/rollout-2025-01-01T00-00-00-t.jsonl.zst",
              tmtest::zstd_compress(meta_line("t") + "\n"));
    dir.write("home/sessions/2025/rollout-2025-01-03T00-00-00-o.jsonl", meta_line("other") + "\n");
    dir.write("home/sessions/loose.jsonl", "not a meta line\n");
    dir.write("outside/rollout.jsonl", meta_line("t") + "\n");
    // The row ties a path that exists nowhere on disk to thread "t". It is the only way to get
    // from that path to the thread's files, which a check below relies on.
    tmtest::sql_exec(home / "state_1.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                     "INSERT INTO threads VALUES ('t', '" + (dir.path() / "gone/rollout.jsonl").string() + "', '/w');");

    CodexHomeSnapshot snap(home);
    // Asks the disk and the snapshot the same question and compares the whole results, errors
    // included, before handing back the first. Each expectation below therefore covers both ways.
    auto both = [&](const std::string& session) {
        auto a = thread_rollout_files(home, session);
        auto b = snap.thread_rollout_files(session);
        EXPECT_EQ(a, b) << session;
        return a;
    };
    const std::vector<fs::path> thread = {archived, live};
    // Asking with one file brings back each file that shares its id, from both trees. The archived
    // one comes first, being a day earlier by name.
    EXPECT_EQ(both(live.string()).value(), thread);
    const fs::path alone = home / "sessions/2025/rollout-2025-01-03T00-00-00-o.jsonl";
    EXPECT_EQ(both(alone.string()).value(), std::vector<fs::path>{alone});
    // Named by its plain form, the compressed file is found and gives the same thread.
    EXPECT_EQ(both(home / "archived_sessions/rollout-2025-01-01T00-00-00-t.jsonl").value(), thread);
    // A bare thread id gives a successful but empty list, even though files of thread "t" exist;
    // an id with a dot in it is refused as invalid instead.
    EXPECT_EQ(both("codex://t").value(), std::vector<fs::path>{});
    EXPECT_EQ(both("codex://a.b").error(), "Invalid Codex history path");
    // This file exists and carries the id "t", yet its place outside the home is enough to refuse
    // it.
    EXPECT_EQ(both((dir.path() / "outside/rollout.jsonl").string()).error(),
              "Codex rollout is outside the history root");
    // A missing file outside the home that a state row names: that row's thread.
    EXPECT_EQ(both((dir.path() / "gone/rollout.jsonl").string()).value(), thread);
    // Without a meta line there is no id to match on, so the file stands alone.
    EXPECT_EQ(both((home / "sessions/loose.jsonl").string()).value(),
              std::vector<fs::path>{home / "sessions/loose.jsonl"});
    // Missing but inside the home, with no state row naming it: an empty list, not an error.
    EXPECT_EQ(both((home / "sessions/none.jsonl").string()).value(), std::vector<fs::path>{});
    EXPECT_FALSE(thread_rollout_files(dir.path() / "no-home", live.string()).has_value());
}

TEST(RolloutDiscovery, SnapshotAgreesThroughLinks) {
    tmtest::TempDir dir;
    // The home is reached through a link, its live tree is a link to a folder
    // inside it, and a link in that tree leads out of the home.
    dir.write("real/store/2025/rollout-2025-01-02T00-00-00-t.jsonl", meta_line("t") + "\n");
    dir.write("real/archived_sessions/rollout-2025-01-01T00-00-00-t.jsonl", meta_line("t") + "\n");
    dir.write("outside/rollout-2025-01-03T00-00-00-t.jsonl", meta_line("t") + "\n");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "home");
    const fs::path home = dir.path() / "home";
    fs::create_directory_symlink(home / "store", home / "sessions");
    // The link has a rollout name and its target carries the same id "t", so it would join the
    // thread if links out of the home were followed.
    fs::create_symlink(dir.path() / "outside/rollout-2025-01-03T00-00-00-t.jsonl",
                       home / "store/2025/rollout-2025-01-03T00-00-00-t.jsonl");

    CodexHomeSnapshot snap(home);
    // Results are spelled under the home as the caller gave it and under the tree's own name, not
    // under "real" or "store", whichever spelling the question used.
    const std::vector<fs::path> thread = {home / "archived_sessions/rollout-2025-01-01T00-00-00-t.jsonl",
                                          home / "sessions/2025/rollout-2025-01-02T00-00-00-t.jsonl"};
    struct Case {
        fs::path session;
        std::optional<std::vector<fs::path>> files;  // none: refused as outside the home
    };
    // The first four cases name one file in different ways: through the tree, its target folder,
    // the real home and a dotted path. The last goes through the link that leads out.
    const std::vector<Case> cases = {
        {home / "sessions/2025/rollout-2025-01-02T00-00-00-t.jsonl", thread},
        {home / "store/2025/rollout-2025-01-02T00-00-00-t.jsonl", thread},
        {dir.path() / "real/sessions/2025/rollout-2025-01-02T00-00-00-t.jsonl", thread},
        {home / "sessions/2025/../2025/rollout-2025-01-02T00-00-00-t.jsonl", thread},
        {home / "sessions/2025/rollout-2025-01-03T00-00-00-t.jsonl", std::nullopt},
    };
    for (const Case& c : cases) {
        auto fresh = thread_rollout_files(home, c.session.string());
        auto snapped = snap.thread_rollout_files(c.session.string());
        EXPECT_EQ(fresh, snapped) << c.session;
        // value_or turns an unexpected refusal into an empty list, so the comparison fails and
        // names the session instead of throwing out of the loop.
        if (c.files) EXPECT_EQ(snapped.value_or(std::vector<fs::path>{}), *c.files) << c.session;
        else EXPECT_FALSE(snapped.has_value()) << c.session;
    }
}

TEST(RolloutMeta, CachedWhileStampHolds) {
    tmtest::TempDir dir;
    fs::path p = dir.write("r.jsonl", meta_line("first") + "\n");
    auto stamp = file_stamp(p).value();
    EXPECT_EQ(cached_session_meta(p, stamp.modified_ms, stamp.size)->id, "first");
    // "first" and "other" have five letters each, so the size cannot give the change away. The old
    // stamp is passed in by hand, which keeps the test independent of how finely the file system
    // records times.
    dir.write("r.jsonl", meta_line("other") + "\n");  // same size
    EXPECT_EQ(cached_session_meta(p, stamp.modified_ms, stamp.size)->id, "first");
    // One millisecond of difference in the stamp is enough to have the file read again.
    EXPECT_EQ(cached_session_meta(p, stamp.modified_ms + 1, stamp.size)->id, "other");
    // An empty first line is not skipped in search of a meta line: the result is none.
    EXPECT_EQ(read_session_meta(dir.write("bad.jsonl", "\n" + meta_line("x"))), std::nullopt);
}

// The walk takes rollouts by name at any depth, in path order (component by
// component), and leaves out links, other names and folders named like files:
// with a folder's files before, between and after those of its subfolders,
// and with folders of day folders whose files follow one another whole.
TEST(RolloutDiscovery, WalkTakesRolloutNamesInPathOrder) {
    const std::vector<std::vector<std::string>> cases = {
        {"sessions/a/b.jsonl", "sessions/a-b.jsonl", "sessions/..jsonl", "sessions/z/y/x/deep.jsonl",
         "sessions/c.jsonl.zst", "archived_sessions/old.jsonl"},
        {"sessions/2026/01/02/rollout-b.jsonl", "sessions/2026/01/02/rollout-a.jsonl",
         "sessions/2026/01/10/rollout-c.jsonl", "sessions/2025/12/31/rollout-z.jsonl",
         "sessions/2026/01/1/rollout-d.jsonl", "sessions/2026/01/1-/rollout-e.jsonl",
         "archived_sessions/2026/01/02/rollout-f.jsonl", "archived_sessions/rollout-g.jsonl"},
    };
    for (const std::vector<std::string>& taken : cases) {
        tmtest::TempDir dir;
        const fs::path home = dir.path() / "home";
        for (const std::string& rel : taken) {
            std::string line = meta_line(rel) + "\n";
            dir.write("home/" + rel, rel.ends_with(".zst") ? tmtest::zstd_compress(line) : line);
        }
        // All of these hold a valid meta line, so the name or the place must rule them out:
        // nothing before the suffix, the wrong suffix, or a folder that merely looks like a
        // rollout.
        for (const std::string& rel :
             {"sessions/.jsonl", "sessions/a.json", "sessions/a.jsonl.gz", "sessions/dir.jsonl/inner.txt"})
            dir.write("home/" + rel, meta_line("other") + "\n");
        // The second case has no sessions/a of its own; without this the folder link below would
        // point at nothing there.
        fs::create_directories(home / "sessions/a");
        fs::create_symlink(home / taken.front(), home / "sessions/link.jsonl");
        fs::create_directory_symlink(home / "sessions/a", home / "sessions/linked-dir");

        std::vector<fs::path> want;
        for (const std::string& rel : taken) want.push_back(home / rel);
        // Paths compare component by component, unlike strings. "a/b.jsonl" comes before
        // "a-b.jsonl" because "a" is less than "a-b.jsonl", while as strings '-' sorts before '/'
        // and the order would flip. In the second case the day folders come out as 02, 1, 1-, 10.
        std::sort(want.begin(), want.end());
        std::vector<fs::path> got;
        for (const RolloutEntry& e : scan_rollout_files(home)) got.push_back(e.path);
        EXPECT_EQ(got, want) << taken.front();
        const CodexHomeSnapshot snap(home);
        std::vector<fs::path> snapped;
        for (const RolloutEntry& e : snap.rollouts()) snapped.push_back(e.path);
        EXPECT_EQ(snapped, want) << taken.front();
    }
}

// A new process's walk looks up every file's kept record, whether its folder
// was listed before the records were read or after: with many folders in both
// trees, its entries are those of the walk that read the files, and every
// file counts as seen (its later facts are found).
TEST(RolloutDiscovery, WalkWithKeptRecordsGivesWhatReadingGave) {
    tmtest::IsolatedEnv env;
    const fs::path home = env.root() / "codex";
    for (int day = 0; day < 40; ++day) {
        const std::string folder = "sessions/2026/01/" + std::to_string(day) + "/";
        tmtest::write_bytes(home / (folder + "rollout-a.jsonl"), meta_line("a" + std::to_string(day)) + "\n");
        tmtest::write_bytes(home / (folder + "rollout-b.jsonl.zst"),
                            tmtest::zstd_compress(meta_line("b" + std::to_string(day)) + "\n"));
        tmtest::write_bytes(home / ("archived_sessions/" + std::to_string(day) + "/old.jsonl"),
                            meta_line("c" + std::to_string(day)) + "\n");
    }
    // Takes up the records anew before the first scan, so that this scan has to read the files and
    // can serve as the reference.
    reload_kept_rollouts();
    const std::vector<RolloutEntry> read = scan_rollout_files(home);
    // 40 folders with three files each: a plain one, a compressed one and an archived one.
    ASSERT_EQ(read.size(), 120u);
    // Each record is filed under the path, time and size that the scan reported; the lookup after
    // the reload uses the same three values. The 7 is just a value to recognise.
    for (const RolloutEntry& e : read) keep_rollout_activity(e.path, e.modified_ms, e.size, KeptActivity{true, 7});
    // Must come before the reload, which is meant to find these records again.
    save_kept_rollouts();

    reload_kept_rollouts();  // as a new process
    // This scan also has to run before the lookups below, since it is what marks the files as
    // seen.
    EXPECT_EQ(scan_rollout_files(home), read);
    for (const RolloutEntry& e : read) {
        const auto kept = kept_rollout_activity(e.path, e.modified_ms, e.size);
        EXPECT_TRUE(kept && kept->ms == 7) << e.path;
    }
    reload_kept_rollouts();
}

namespace {

// Keeps, per listed file, the bytes its reading saw and how many runs were
// flagged last.
class RecordingVisitor final : public RolloutContentVisitor {
public:
    struct Seen {
        std::string bytes;
        std::size_t lasts = 0;
    };
    // Each reading gets an object of its own, so run and join can collect bytes without a lock;
    // only finish touches shared state.
    std::unique_ptr<Reading> start() const override { return std::make_unique<Recording>(*this); }
    // Returns a copy made under the lock, so the caller can go through it freely.
    std::map<std::string, Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    class Recording final : public Reading {
    public:
        explicit Recording(const RecordingVisitor& owner) : owner_(owner) {}
        void run(std::string&, std::string_view lines, bool last) override {
            seen_.bytes += lines;
            // Adds one for a true flag, so the total shows a missing end (0) as well as a repeated
            // one (2).
            seen_.lasts += last;
        }
        // Appends the later part behind this one, so the bytes come out right only if parts are
        // joined in file order. The cast holds because start() makes no other kind of reading.
        void join(Reading& later) override {
            auto& other = static_cast<Recording&>(later);
            seen_.bytes += other.seen_.bytes;
            seen_.lasts += other.seen_.lasts;
        }
        // Files may finish on different threads, hence the lock. Storing under the entry's path
        // leaves files that were not listed without a record.
        void finish(const RolloutEntry& entry) override {
            std::lock_guard lock(owner_.mu_);
            owner_.seen_[entry.path] = seen_;
        }

    private:
        // A plain reference: the visitor must outlive its readings. It is const because start()
        // is, which is why the map and mutex are mutable.
        const RecordingVisitor& owner_;
        Seen seen_;
    };
    mutable std::mutex mu_;
    mutable std::map<std::string, Seen> seen_;
};

}  // namespace

// A walk with a visitor shows it every listed file whole and in order, large
// files too (read in parts side by side), and lists what a walk without one
// lists.
TEST(RolloutDiscovery, VisitorSeesEveryFileWholeInOrder) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    std::string big = meta_line("big") + "\n";
    // Numbered lines make every stretch of the file different, so a lost, repeated or swapped part
    // changes the bytes. The padding varies from 0 to 899 characters, which keeps line ends from
    // falling at regular distances.
    for (int i = 0; big.size() < 9 * 1024 * 1024; ++i) big += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 900, 'x') + "\"}\n";
    // The second line alone is over 9 MiB, so a part of the file can lie wholly within one line.
    // The last line has no newline and must still arrive.
    const std::string long_line = meta_line("long") + "\n{\"pad\":\"" + std::string(9 * 1024 * 1024, 'y') + "\"}\n{}";
    const std::map<std::string, std::string> plain = {
        {"sessions/a/big.jsonl", big},
        {"sessions/a/long.jsonl", long_line},
        {"sessions/b/small.jsonl", meta_line("small") + "\n{}\n"},
        {"sessions/b/empty.jsonl", ""},
        {"archived_sessions/old.jsonl", meta_line("old")},
    };
    for (const auto& [rel, content] : plain) dir.write("home/" + rel, content);
    const std::string packed = meta_line("packed") + "\n{\"x\":1}\n";
    dir.write("home/sessions/c/packed.jsonl.zst", tmtest::zstd_compress(packed));
    // A compressed copy beside a plain rollout is left to the plain one.
    dir.write("home/sessions/b/small.jsonl.zst", tmtest::zstd_compress(meta_line("small-packed") + "\n"));
    // Has a rollout name but is a pipe. An ordinary open for reading would wait for a writer that
    // does not exist, so the walk must get past it without blocking.
    fs::path fifo = home / "sessions/b/fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    RecordingVisitor visitor;
    CodexHomeSnapshot seen(home, &visitor);
    CodexHomeSnapshot plain_walk(home);
    EXPECT_EQ(seen.rollouts(), plain_walk.rollouts());
    // Big, long, small, old and packed. The empty file has no meta line, and neither the pipe nor
    // the compressed copy of small is listed.
    ASSERT_EQ(seen.rollouts().size(), 5u);
    const auto recorded = visitor.seen();
    ASSERT_EQ(recorded.size(), 5u);
    for (const RolloutEntry& entry : seen.rollouts()) {
        const std::string rel = fs::relative(entry.path, home).native();
        // For a compressed file the visitor gets the unpacked text, while the entry's size,
        // checked below, is that of the file on disk.
        const std::string& want = rel.ends_with(".zst") ? packed : plain.at(rel);
        ASSERT_TRUE(recorded.contains(entry.path)) << rel;
        const auto& got = recorded.at(entry.path);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes, not megabytes of
        // content.
        EXPECT_TRUE(got.bytes == want) << rel << " " << got.bytes.size() << " of " << want.size();
        EXPECT_EQ(got.lasts, 1u) << rel;
        EXPECT_EQ(entry.size, fs::file_size(entry.path)) << rel;
        ASSERT_TRUE(seen.read_times(entry.path)) << rel;
        EXPECT_EQ(seen.read_times(entry.path)->size, entry.size) << rel;
    }
}

// A search's walk keeps only some listed folders open for their files (a
// share of the descriptors the process may hold); the files of the folders
// past those are opened by path, and every file is still read whole.
TEST(RolloutDiscovery, VisitorReadsFilesOfFoldersPastThoseKeptOpen) {
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    // Only the soft limit is lowered, which lets the process raise it again without special
    // rights. A limit already below 32 is left alone.
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 32);  // keeps 4 folders open
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Puts the limit back on every way out after this point, a failed ASSERT included. Being
    // declared before the folder and the snapshots, it is destroyed after them.
    struct Restore {
        struct rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    std::map<std::string, std::string> want;
    // 24 day folders are far more than the few kept open, so many files have to be opened by path.
    // The compressed file in each folder covers both kinds of reading.
    for (int day = 0; day < 24; ++day) {
        const std::string folder = "sessions/2025/01/" + std::to_string(day) + "/";
        want[folder + "a.jsonl"] = meta_line("a" + std::to_string(day)) + "\n{}\n";
        want[folder + "b.jsonl.zst"] = meta_line("b" + std::to_string(day)) + "\n";
        dir.write("home/" + folder + "a.jsonl", want[folder + "a.jsonl"]);
        dir.write("home/" + folder + "b.jsonl.zst", tmtest::zstd_compress(want[folder + "b.jsonl.zst"]));
    }
    RecordingVisitor visitor;
    CodexHomeSnapshot searched(home, &visitor);
    EXPECT_EQ(searched.rollouts(), CodexHomeSnapshot(home).rollouts());
    const auto recorded = visitor.seen();
    ASSERT_EQ(recorded.size(), want.size());
    for (const auto& [rel, content] : want) {
        ASSERT_TRUE(recorded.contains((home / rel).native())) << rel;
        EXPECT_EQ(recorded.at((home / rel).native()).bytes, content) << rel;
    }
}

// A tree reached again through the other (a link into it) lists each file
// once, under its first name in path order, in a search's walk as in a plain
// one; so does a compressed file that resolves to a plain one listed already.
TEST(RolloutDiscovery, FilesReachedTwiceAreListedOnce) {
    tmtest::TempDir dir;
    const fs::path nested = dir.path() / "nested";
    dir.write("nested/sessions/2025/r.jsonl", meta_line("r") + "\n");
    // Both names lead to one r.jsonl. "archived_sessions" sorts first, so the file is listed there
    // and the real path under sessions/2025 is dropped.
    fs::create_directory_symlink(nested / "sessions/2025", nested / "archived_sessions");
    const fs::path resolved = dir.path() / "resolved";
    dir.write("resolved/sessions/b.jsonl", meta_line("b") + "\n");
    dir.write("resolved/sessions/a.jsonl.zst", tmtest::zstd_compress(meta_line("a") + "\n"));
    // The plain name beside a.jsonl.zst is a link to b.jsonl. The compressed file gives way to
    // a.jsonl, which is the same file as b.jsonl, and a.jsonl comes first in path order; so one
    // entry remains of the three names.
    fs::create_symlink(resolved / "sessions/b.jsonl", resolved / "sessions/a.jsonl");

    const std::vector<std::pair<fs::path, std::vector<fs::path>>> cases = {
        {nested, {nested / "archived_sessions/r.jsonl"}},
        {resolved, {resolved / "sessions/a.jsonl"}},
    };
    for (const auto& [home, want] : cases) {
        EXPECT_EQ(paths_of(scan_rollout_files(home)), want) << home;
        RecordingVisitor visitor;
        CodexHomeSnapshot searched(home, &visitor);
        EXPECT_EQ(paths_of(searched.rollouts()), want) << home;
    }
}

// A reading that throws (out of memory, say) ends the walk with its error
// rather than leaving the other threads waiting for its file.
TEST(RolloutDiscovery, VisitorThatThrowsEndsTheWalk) {
    class Throwing final : public RolloutContentVisitor {
        class Reading final : public RolloutContentVisitor::Reading {
            // Throws from within the reading of one file, on whichever thread has it; the other
            // files pass without effect.
            void run(std::string&, std::string_view lines, bool) override {
                if (lines.find("\"boom\"") != std::string_view::npos) throw std::runtime_error("boom");
            }
            void join(RolloutContentVisitor::Reading&) override {}
            void finish(const RolloutEntry&) override {}
        };

    public:
        std::unique_ptr<RolloutContentVisitor::Reading> start() const override { return std::make_unique<Reading>(); }
    };
    tmtest::TempDir dir;
    // Forty harmless files give other threads work around the failing one, whose name sorts after
    // all of them.
    for (int i = 0; i < 40; ++i) dir.write("home/sessions/s" + std::to_string(i) + ".jsonl", meta_line("t" + std::to_string(i)) + "\n");
    dir.write("home/sessions/x.jsonl", meta_line("x") + "\n{\"boom\":1}\n");
    Throwing visitor;
    // The walk runs inside the constructor, so the error must surface there, with its type intact.
    // A walk that left threads waiting would hang here rather than fail.
    EXPECT_THROW(CodexHomeSnapshot(dir.path() / "home", &visitor), std::runtime_error);
}
