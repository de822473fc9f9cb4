#include "agents/codex/codex_adapter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <tbb/parallel_invoke.h>

#include "agents/codex/child_threads.hpp"
#include "agents/codex/codex_live.hpp"
#include "agents/codex/codex_prompt_line.hpp"
#include "agents/codex/hit_texts.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "agents/codex/rollout_facts.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/codex/storage/kept_rollouts.hpp"
#include "agents/codex/storage/kept_rollout_texts.hpp"
#include "agents/codex/storage/history_pass.hpp"
#include "agents/codex/storage/paginated_history.hpp"
#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/session_listing.hpp"
#include "agents/codex/storage/state_db.hpp"
#include "agents/codex/storage/storage_files.hpp"
#include "agents/codex/codex_follow.hpp"
#include "agents/codex/storage/title_index.hpp"
#include "agents/codex/storage/trash_preview.hpp"
#include "agents/codex/items/prompt_text.hpp"
#include "agents/model/raw_query_scan.hpp"
#include "agents/model/search_text.hpp"
#include "agents/codex/usage_records.hpp"
#include "agents/model/last_prompt.hpp"
#include "agents/model/prompt_mentions.hpp"
#include "util/background_release.hpp"
#include "util/dirs.hpp"
#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {


uint64_t as_unsigned_ms(int64_t ms) { return ms < 0 ? 0 : uint64_t(ms); }

// The newest state database and its "-wal" as they are now. A change there
// changes the stamp of every database thread and so drops the texts kept for
// them: the history's kept counts are used only while it is unchanged too,
// when those threads' texts are kept wherever a search read them.
std::string state_db_guard(const fs::path& home) {
    const std::optional<fs::path> db = find_latest_db(home, kStateDbPrefix);
    if (!db) return {};
    std::string out = path_cache_key(*db);
    const DbState state = db_state(*db);
    for (const std::optional<FileState>& f : {state.db, state.wal}) {
        const FileState v = f.value_or(FileState{});
        out += f ? '1' : '0';
        for (uint64_t word : {v.size, uint64_t(v.modifiedNs), uint64_t(v.changedNs), v.device, v.inode})
            out.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    return out;
}

// The paginated history as one search sees it: read once for the counts of
// the list and a byte test of every thread, on a thread of its own (spreading
// the rows over the oneTBB pool) from the moment the search starts, beside the
// walk of the home; and one reader for the sessions the search reads, opened
// on that thread once the read is done. When the data folder keeps the counts
// for the databases' present state, the rows are not read for them: the
// threads' texts, kept or read whole, answer the search's test, and the byte
// test is read only for a test they do not answer.
class SearchHistory {
public:
    // `raw_query`: `query` prepared for the byte tests; it outlives this.
    SearchHistory(fs::path home, std::string_view query, const RawQuery& raw_query)
        : home_(std::move(home)), query_(query), raw_query_(raw_query) {
        auto read = [this]() -> Start {
            Start start;
            try {
                // Taken before anything is read: a change after it leaves
                // counts that the next search does not take.
                start.guard = state_db_guard(home_);
                start.kept = kept_history_counts(home_, start.guard);
                if (!start.kept) start.pass = read_pass();
            } catch (...) {
            }
            // The reader is opened here too, long before the search's tests
            // of its sessions would wait for it to open.
            if (!stop_) {
                try {
                    reader();
                } catch (...) {
                }
            }
            return start;
        };
        try {
            start_ = std::async(std::launch::async, read).share();
        } catch (const std::system_error&) {
            start_ = std::async(std::launch::deferred, read).share();
        }
    }

    // A search that ends before the pass does stops it.
    ~SearchHistory() { stop_ = true; }
    SearchHistory(const SearchHistory&) = delete;
    SearchHistory& operator=(const SearchHistory&) = delete;

    // Every thread's counts (waits for them); none when they could not be
    // read.
    const PaginatedCountTable* counts() const {
        const Start& start = start_.get();
        if (start.kept) return start.kept.get();
        return start.pass && start.pass->counts ? &*start.pass->counts : nullptr;
    }
    // Whether a database-only session can hold the query, from its items'
    // bytes; none when the pass cannot tell, or when it was not read and
    // `texts_answer` (the session's texts answer the test without it).
    std::optional<bool> can_hold(const std::string& path, const std::string& needle, bool texts_answer) const {
        if (needle != query_) return std::nullopt;
        const HistoryPass* read = pass(texts_answer);
        if (!read) return std::nullopt;
        auto id = parse_codex_locator(path);
        if (!id) return std::nullopt;
        return read->can_hold.contains(*id);
    }
    // The threads of can_hold whose items after a hit need not be read;
    // none when the pass cannot tell (or was not read, as for can_hold).
    const WholeThreads* whole(bool texts_answer) const {
        const HistoryPass* read = pass(texts_answer);
        return read && read->whole ? &*read->whole : nullptr;
    }
    const PaginatedHistoryReader& reader() const {
        std::call_once(reader_once_, [this] { reader_.emplace(home_); });
        return *reader_;
    }
    // Keeps the pass's counts for the next search.
    void keep() const {
        if (start_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        if (const Start& start = start_.get(); start.pass) keep_history_counts(*start.pass, start.guard);
        save_kept_history_counts();
    }

private:
    struct Start {
        std::string guard;  // state_db_guard, taken first
        std::shared_ptr<const PaginatedCountTable> kept;
        std::optional<HistoryPass> pass;
    };
    std::optional<HistoryPass> read_pass() const {
        try {
            return read_history_pass(home_, &raw_query_, 0, &stop_);
        } catch (...) {
        }
        return std::nullopt;
    }
    // The pass: the one the search started with, or, when the counts were
    // kept, one read now unless `texts_answer`.
    const HistoryPass* pass(bool texts_answer) const {
        const Start& start = start_.get();
        if (!start.kept) return start.pass ? &*start.pass : nullptr;
        if (texts_answer) return nullptr;
        std::call_once(late_once_, [this] { late_ = read_pass(); });
        return late_ ? &*late_ : nullptr;
    }

    const fs::path home_;
    const std::string query_;
    const RawQuery& raw_query_;
    std::atomic<bool> stop_{false};
    mutable std::once_flag reader_once_, late_once_;
    mutable std::optional<PaginatedHistoryReader> reader_;
    mutable std::optional<HistoryPass> late_;
    // Last: it is waited for first when the search ends.
    std::shared_future<Start> start_;
};

// A search's one read of every rollout file: while the batch's walk reads a
// file from start to end, its listing summary and last activity go to their
// caches and its raw scan for the search's query is kept here, so that no
// later step of the search opens the file again to answer them.
class RolloutSearchPass final : public RolloutContentVisitor {
public:
    // `prepared`: `query` prepared for the byte tests; it outlives this.
    RolloutSearchPass(std::string_view query, const RawQuery& prepared)
        : needle_(query), query_(needle_.empty() ? nullptr : &prepared) {}

    std::unique_ptr<Reading> start() const override { return std::make_unique<FileReading>(*this); }
    // Once a file's scan has seen every piece, the rest of the file matters
    // to the search no more: of its listing facts the walk takes only the last
    // activity (which ranks the rows), and a summary is read when a row is
    // built.
    bool decides_early() const override { return query_ != nullptr; }
    // A file whose whole texts are kept for its state needs no byte test: the
    // search answers its thread from those texts (complete_session_row), and
    // its listing facts are kept too.
    bool answered_unread(std::string_view path, const struct stat& st) const override {
        return query_ != nullptr && holds_rollout_texts(path, file_state_of(st));
    }
    // The listing facts of files the walk left partly unread.
    const PartialRolloutFacts& partial_facts() const { return partial_; }

    // The query prepared once for the batch, when `needle` is its query.
    const RawQuery* query_for(const std::string& needle) const {
        return query_ && needle == needle_ ? query_ : nullptr;
    }
    // What the raw scan of `query_for` saw in a file the walk read. Asked
    // only once the walk that fills the scans has ended, so without the lock.
    const RawScan* scanned(const std::string& file) const {
        auto it = scans_.find(file);
        return it == scans_.end() ? nullptr : &it->second;
    }
    // Calls fn(path) for every file the walk read; once the walk has ended.
    template <class Fn>
    void for_each_scanned(Fn&& fn) const {
        for (const auto& [path, scan] : scans_) fn(path);
    }

private:
    class FileReading final : public Reading {
    public:
        explicit FileReading(const RolloutSearchPass& pass) : pass_(pass) {
            if (pass.query_) scan_.emplace(*pass.query_);
        }
        void run(std::string& buffer, std::string_view lines, bool last) override {
            if (!facts_kept_) facts_.run(buffer, lines, last);
            if (scan_ && !scan_->all_pieces_seen()) scan_user_lines(lines);
        }
        void join(Reading& later) override {
            auto& other = static_cast<FileReading&>(later);
            if (!facts_kept_) facts_.join(other.facts_);
            if (scan_ && other.scan_) scan_->merge(*other.scan_);
        }
        bool decided() const override { return scan_ && scan_->all_pieces_seen(); }
        void skipped(uint64_t from, uint64_t to) override {
            if (!facts_kept_) facts_.skipped(from, to);
        }
        // The listing takes a file's kept facts then: the reading is the
        // byte test alone, and a decided one reads no tail.
        void facts_kept() override { facts_kept_ = true; }
        bool wants_tail() const override { return !facts_kept_; }
        void finish(const RolloutEntry& entry) override {
            if (!facts_kept_) {
                facts_.store(entry.path, entry.modified_ms, entry.size);
                // What a compressed file left undecoded is decoded again whole.
                if (!facts_.read_whole() && !is_compressed_rollout_text(entry.path))
                    pass_.partial_.keep(entry.path, entry.modified_ms, entry.size, std::move(facts_));
            }
            if (!scan_) return;
            std::lock_guard lock(pass_.mu_);
            // A file seen again replaces its scan (which cannot be assigned);
            // otherwise the key is hashed once.
            auto [it, fresh] = pass_.scans_.try_emplace(entry.path, std::move(*scan_));
            if (fresh) return;
            pass_.scans_.erase(it);
            pass_.scans_.emplace(entry.path, std::move(*scan_));
        }

    private:
        // Runs hold whole lines, and no form of a query piece or of an edit
        // mark holds a line feed: what a line holds counts only when its
        // bytes can stand in a user text. Tool
        // output, reasoning and the other records no search text comes from
        // are most of a rollout's bytes; their kind is read only off lines
        // that hold something the scan looks for. (A user-role message gives
        // a prompt images only; a clipboard mark that makes labels of them
        // stands in the prompt's own line. A reminder of a title from the
        // title index is looked at apart.)
        void scan_user_lines(std::string_view lines) {
            scan_->add_lines(lines, [](std::string_view line) {
                return rollout_line_user_part(line) == UserTextPart::Text;
            });
        }

        const RolloutSearchPass& pass_;
        RolloutFactsReading facts_;
        std::optional<RawScan> scan_;
        bool facts_kept_ = false;
    };

    const std::string needle_;
    const RawQuery* query_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, RawScan> scans_;
    mutable PartialRolloutFacts partial_;
};

// One walk of the home, its listed sessions and its title index, shared by the
// calls of one search.
class CodexBatch final : public AgentBatch {
public:
    CodexBatch(fs::path home, std::string_view query)
        : home_(home), query_(query), raw_query(query), history(home, query, raw_query), rollout_pass(query, raw_query),
          // The title index and what it says of the query are read beside
          // the walk rather than by the first tests, which the others wait on.
          snapshot(std::move(home), &rollout_pass, [this] { reminder_can_hold(query_); }),
          facts(&rollout_pass.partial_facts()) {}

private:
    // Before the snapshot, whose walk fills them in beside it.
    const fs::path home_;
    const std::string query_;
    mutable std::once_flag index_once_, query_reminder_once_;
    mutable SessionIndex index_;
    mutable std::unordered_set<std::string> query_reminder_threads_;

    // The threads whose rename reminder holds the batch's query.
    const std::unordered_set<std::string>& query_reminder_threads() const {
        std::call_once(query_reminder_once_, [this] {
            for (const auto& [id, entry] : index())
                if (reminder_holds(entry, query_)) query_reminder_threads_.insert(id);
        });
        return query_reminder_threads_;
    }

public:
    // The query prepared once for the history pass and the walk's scans.
    const RawQuery raw_query;
    // Next: its read begins before the walk.
    SearchHistory history;
    // Before the snapshot, whose walk feeds it.
    RolloutSearchPass rollout_pass;
    CodexHomeSnapshot snapshot;
    CodexRolloutFacts facts;

    // What the walk and the rows learned of the rollout files goes to the
    // data folder, for the next search or listing.
    void finish() const override {
        // The files the walk read whose thread the search does not list
        // (sub-agents' threads, mostly): the next walk leaves them
        // unread too.
        if (reads_texts && entries())
            rollout_pass.for_each_scanned([this](const std::string& file) {
                struct stat st{};
                if (!place_of(file) && ::stat(file.c_str(), &st) == 0) keep_rollout_unasked(file, file_state_of(st));
            });
        save_kept_rollouts();
        save_kept_rollout_texts();
        save_kept_state_threads();
        history.keep();
    }

    // The sessions listed without internal and archived ones.
    const Result<std::vector<CodexSessionEntry>>& entries() const {
        std::call_once(entries_once_, [this] {
            entries_ = collect_codex_sessions(snapshot, false, false, facts);
            if (!entries_) return;
            // The search waits on these tables, which share nothing: built
            // side by side.
            auto by_cwd = [this] {
                for (const CodexSessionEntry& e : *entries_) {
                    auto [it, fresh] = by_cwd_.try_emplace(e.meta().cwd);
                    if (fresh) projects_.push_back(&it->second);
                    it->second.push_back(&e);
                }
            };
            auto places = [this] {
                places_.reserve(entries_->size());
                for (std::size_t i = 0; i < entries_->size(); ++i) {
                    const CodexSessionEntry& e = (*entries_)[i];
                    // A row names its entry by a path that is UTF-8; two
                    // entries of one path are told apart by neither.
                    if (!is_valid_utf8(e.path())) continue;
                    auto [it, fresh] = places_.try_emplace(e.path(), i);
                    if (!fresh) it->second = kShared;
                }
                held_ = std::make_unique<std::atomic<signed char>[]>(entries_->size());
                for (std::size_t i = 0; i < entries_->size(); ++i) held_[i].store(kUnknown, std::memory_order_relaxed);
            };
            tbb::parallel_invoke(by_cwd, places);
        });
        return entries_;
    }
    // The place in entries() of the one entry whose row has the path `path`.
    std::optional<std::size_t> place_of(std::string_view path) const {
        if (!entries()) return std::nullopt;
        auto it = places_.find(path);
        if (it == places_.end() || it->second == kShared) return std::nullopt;
        return it->second;
    }
    // Whether the search lists the entry's row bare and builds it once it gets
    // to the session (complete_session_row): a row read from rollout files,
    // found again by its path.
    bool builds_late(const CodexSessionEntry& entry) const {
        return codex_row_from_files(entry) && place_of(entry.path()) == std::size_t(&entry - entries_->data());
    }
    // Whether the session at `place` holds the batch's query, as contains_any
    // found out ahead of the search's test of it; none when not asked yet.
    void keep_held(std::size_t place, bool held) const { held_[place].store(held ? 1 : 0); }
    std::optional<bool> held(std::string_view path, std::string_view needle) const {
        if (needle != query_) return std::nullopt;
        std::optional<std::size_t> place = place_of(path);
        if (!place) return std::nullopt;
        const signed char held = held_[*place].load();
        if (held == kUnknown) return std::nullopt;
        return held == 1;
    }
    const std::string& query() const { return query_; }
    // storage_change_stamp of the session in the snapshot. A search takes a
    // hit's stamp for its texts and again for its test and its read: a stamp
    // the snapshot's looks alone give is worked out once.
    uint64_t change_stamp(const std::string& path) const {
        {
            std::lock_guard lock(stamps_mu_);
            if (auto it = stamps_.find(path); it != stamps_.end()) return it->second;
        }
        bool settled = false;
        const uint64_t stamp = storage_change_stamp(snapshot, path, settled);
        if (settled) {
            std::lock_guard lock(stamps_mu_);
            stamps_.try_emplace(path, stamp);
        }
        return stamp;
    }
    // Whether the search may still read whole, to keep its texts, a thread
    // of `bytes`: a search reads at most a sixth of the listed threads' bytes
    // so (4 MiB on a small home), which keeps a first search from being held
    // up reading them all; the threads past them are kept by the searches
    // after it.
    bool may_read_whole(uint64_t bytes) const {
        std::call_once(budget_once_, [this] {
            int64_t total = 0;
            if (entries())
                for (const CodexSessionEntry& e : *entries()) total += static_cast<int64_t>(e.size);
            whole_read_budget_.store(std::max(total / 6, kLeastWholeReadBytes));
        });
        // A thread larger than what is left is read while something is left:
        // else a large one would never be kept.
        return whole_read_budget_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed) > 0;
    }
    // Whether the walk's scan of the session's one rollout file saw the
    // batch's query, a single piece, in its user-text lines. (The pieces of a
    // longer query may each be in other lines.)
    bool walk_saw_query(std::string_view path) const {
        if (raw_query.pieces().size() != 1) return false;
        const RolloutEntry* sole = snapshot.sole_rollout(path);
        const RawScan* seen = sole ? rollout_pass.scanned(sole->path) : nullptr;
        return seen && seen->all_pieces_seen();
    }
    const SessionIndex& index() const {
        std::call_once(index_once_, [this] { index_ = read_session_index(home_); });
        return index_;
    }
    // The snapshot's state rows by id, for the reads of database-only
    // threads; none when the rows could not be read.
    const FirstStateRows* first_state_rows() const {
        std::call_once(first_rows_once_, [this] {
            if (const auto& rows = snapshot.state_threads()) first_rows_ = tallow::first_state_rows(*rows);
        });
        return first_rows_ ? &*first_rows_ : nullptr;
    }
    // The sessions of each project as entries() lists them, the projects in
    // the order of their first session.
    const std::vector<const std::vector<const CodexSessionEntry*>*>& projects() const {
        entries();
        return projects_;
    }
    // The sessions of one project as entries() lists them, in its order.
    const std::vector<const CodexSessionEntry*>& sessions_in(const std::string& cwd) const {
        entries();
        static const std::vector<const CodexSessionEntry*> none;
        auto it = by_cwd_.find(cwd);
        return it == by_cwd_.end() ? none : it->second;
    }
    // Whether the query can be in a rename reminder of some named thread.
    bool reminder_can_hold(const std::string& needle) const {
        // The batch's own query, which every test asks about, is answered once.
        if (needle == query_) return !query_reminder_threads().empty();
        std::lock_guard lock(mu_);
        auto [it, fresh] = reminders_.try_emplace(needle, false);
        if (fresh) it->second = any_reminder_holds(index(), needle);
        return it->second;
    }
    // Whether the query can be in the rename reminder of the thread `id`: a
    // session's reminder comes from its own thread's entry only. A common
    // word is in some thread's name, which would otherwise send every
    // session whose bytes do not hold it to a read.
    bool reminder_can_hold(const std::string& needle, const std::string& id) const {
        if (needle == query_) return query_reminder_threads().contains(id);
        auto it = index().find(id);
        return it != index().end() && reminder_holds(it->second, needle);
    }

    // Whether the query can take in any of a rename reminder's own words
    // around the name. Such a reminder comes from the title index and from a
    // rename inside the rollout alike, and no file holds those words.
    static bool reminder_words_can_hold(const std::string& needle) {
        static const std::pair<std::string, std::string> around = [] {
            auto text = [](std::string_view name) {
                std::string out;
                for (const Block& b : rename_reminder_message(std::nullopt, name).blocks)
                    if (b.text) out += *b.text;
                return out;
            };
            const std::string x = text("x"), y = text("y");
            const size_t at = size_t(std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin());
            return std::pair{unicode_lower(x.substr(0, at)), unicode_lower(x.substr(std::min(at + 1, x.size())))};
        }();
        const auto& [before, after] = around;
        if (before.find(needle) != std::string::npos || after.find(needle) != std::string::npos) return true;
        // A match that starts in the words before the name or ends in those after it.
        for (size_t k = 1; k < needle.size(); ++k)
            if (before.ends_with(std::string_view(needle).substr(0, k)) ||
                after.starts_with(std::string_view(needle).substr(needle.size() - k)))
                return true;
        return false;
    }
    static bool reminder_holds(const SessionIndexEntry& entry, const std::string& needle) {
        Msg reminder = rename_reminder_message(std::nullopt, entry.thread_name);
        for (const Block& b : reminder.blocks)
            if (b.text && unicode_lower(*b.text).find(needle) != std::string::npos) return true;
        return false;
    }
    static bool any_reminder_holds(const SessionIndex& index, const std::string& needle) {
        for (const auto& [id, entry] : index)
            if (reminder_holds(entry, needle)) return true;
        return false;
    }

    // A database-only session that contains_any read whole and found the
    // query in: the search reads it next, and takes this read (made when the
    // session's stamp was `stamp`) instead of making it again.
    void keep_read(const std::string& path, uint64_t stamp, std::vector<Msg> messages) const {
        std::lock_guard lock(mu_);
        kept_reads_.insert_or_assign(path, Kept<std::vector<Msg>>{stamp, std::move(messages)});
    }
    std::optional<std::vector<Msg>> take_read(const std::string& path, uint64_t stamp) const {
        return take(kept_reads_, path, stamp);
    }
    // The same for the texts of such a session up to its first that holds
    // `needle`, which the search's hit reads next (for that query only).
    void keep_texts(const std::string& path, uint64_t stamp, std::string_view needle,
                    std::vector<SearchTextEntry> texts) const {
        std::lock_guard lock(mu_);
        kept_texts_.insert_or_assign(path, Kept<QueryTexts>{stamp, {std::string(needle), std::move(texts)}});
    }
    std::optional<std::vector<SearchTextEntry>> take_texts(const std::string& path, uint64_t stamp,
                                                           std::string_view q) const {
        std::optional<QueryTexts> kept = take(kept_texts_, path, stamp);
        if (!kept || kept->first != q) return std::nullopt;
        return std::move(kept->second);
    }

private:
    template <class T>
    struct Kept {
        uint64_t stamp = 0;
        T value;
    };
    template <class T>
    std::optional<T> take(std::unordered_map<std::string, Kept<T>>& kept, const std::string& path,
                          uint64_t stamp) const {
        std::lock_guard lock(mu_);
        auto it = kept.find(path);
        if (it == kept.end()) return std::nullopt;
        std::optional<T> out;
        if (it->second.stamp == stamp) out = std::move(it->second.value);
        kept.erase(it);
        return out;
    }
    mutable std::unordered_map<std::string, Kept<std::vector<Msg>>> kept_reads_;
    using QueryTexts = std::pair<std::string, std::vector<SearchTextEntry>>;
    mutable std::unordered_map<std::string, Kept<QueryTexts>> kept_texts_;
    static constexpr std::size_t kShared = std::size_t(-1);
    static constexpr signed char kUnknown = -1;
    mutable std::once_flag entries_once_, first_rows_once_;
    // Keyed by the paths of entries_.
    mutable std::unordered_map<std::string_view, std::size_t> places_;
    mutable std::unique_ptr<std::atomic<signed char>[]> held_;
    mutable std::optional<FirstStateRows> first_rows_;
    // Keyed by the texts of entries_.
    mutable std::unordered_map<std::string_view, std::vector<const CodexSessionEntry*>> by_cwd_;
    mutable std::vector<const std::vector<const CodexSessionEntry*>*> projects_;  // into by_cwd_
    mutable Result<std::vector<CodexSessionEntry>> entries_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, bool> reminders_;
    mutable std::mutex stamps_mu_;
    mutable std::unordered_map<std::string, uint64_t> stamps_;
    static constexpr int64_t kLeastWholeReadBytes = int64_t{4} << 20;
    mutable std::once_flag budget_once_;
    mutable std::atomic<int64_t> whole_read_budget_{0};
};

const CodexBatch* current_batch() { return dynamic_cast<const CodexBatch*>(BatchScope::current()); }

// A listing's own walk of the home and the sessions collected from it, which
// point into it: freed off the path of the answer (thousands of entries, each
// with its texts, take a while to free).
struct OwnWalk {
    std::optional<CodexHomeSnapshot> own;
    Result<std::vector<CodexSessionEntry>> read;
};

// The sessions of the home: the current batch's when the flags are the
// batch's, else those of a walk made here (kept in `own` and `read`).
const Result<std::vector<CodexSessionEntry>>& listed_sessions(std::optional<CodexHomeSnapshot>& own,
                                                              Result<std::vector<CodexSessionEntry>>& read,
                                                              bool includeInternal, bool includeArchived,
                                                              const CodexRolloutFacts& facts) {
    if (const CodexBatch* batch = current_batch(); batch && !includeInternal && !includeArchived) return batch->entries();
    auto home = codex_home();
    if (!home) {
        read = std::unexpected(home.error());
        return read;
    }
    own.emplace(*home);
    read = collect_codex_sessions(*own, includeInternal, includeArchived, facts);
    return read;
}

// A file's last real prompt: forwards through a compressed rollout (the last
// qualifying line wins), backwards from the end of a plain one.
std::optional<std::string> file_last_prompt(const fs::path& file) {
    auto resolved = resolve_rollout_path(file);
    if (!resolved) return std::nullopt;
    if (!is_compressed_rollout(*resolved)) return find_last_line_backwards(*resolved, codex_prompt_from_line);
    auto reader = open_codex_rollout(*resolved);
    if (!reader) return std::nullopt;
    std::optional<std::string> candidate;
    for_each_text_line(**reader, [&](std::string&, std::string_view text) {
        if (auto prompt = codex_prompt_from_line(text)) candidate = std::move(prompt);
    });
    return candidate;
}

}  // namespace

Result<std::vector<ProjectSummary>> CodexAdapter::list_projects(bool includeInternal, bool includeArchived) const {
    auto walked = std::make_shared<OwnWalk>();
    const std::optional<CodexHomeSnapshot>& own = walked->own;
    const auto& entries = listed_sessions(walked->own, walked->read, includeInternal, includeArchived, CodexRolloutFacts{});
    if (!entries) return std::unexpected(entries.error());
    std::vector<ProjectSummary> rows;
    auto add_project = [&](const std::string& cwd) {
        ProjectSummary& row = rows.emplace_back();
        row.dirName = row.displayPath = cwd;
        std::error_code ec;
        row.exists = fs::is_directory(fs::path(cwd), ec);
        return rows.size() - 1;
    };
    auto count = [&](std::size_t project, const CodexSessionEntry& e) {
        ProjectSummary& row = rows[project];
        row.sessionCount += 1;
        row.lastModified = std::max(row.lastModified, as_unsigned_ms(e.modified_ms));
    };
    if (!own) {
        // A search's batch has grouped its sessions by project already: its
        // listing waits on this, so they are not grouped again.
        for (const std::vector<const CodexSessionEntry*>* sessions : current_batch()->projects()) {
            const std::size_t project = add_project(sessions->front()->meta().cwd);
            for (const CodexSessionEntry* e : *sessions) count(project, *e);
        }
    } else {
        std::unordered_map<std::string_view, std::size_t> by_cwd;
        for (const CodexSessionEntry& e : *entries) {
            auto [it, fresh] = by_cwd.try_emplace(e.meta().cwd, rows.size());
            if (fresh) add_project(e.meta().cwd);
            count(it->second, e);
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProjectSummary& a, const ProjectSummary& b) { return a.lastModified > b.lastModified; });
    save_kept_rollouts();
    release_in_background(std::move(walked));
    return rows;
}

Result<SessionList> CodexAdapter::list_sessions(const std::string& projectKey, uint64_t offset, uint64_t limit,
                                                bool includeInternal, bool includeArchived) const {
    auto walked = std::make_shared<OwnWalk>();
    const std::optional<CodexHomeSnapshot>& own = walked->own;
    CodexRolloutFacts facts;
    const auto& entries = listed_sessions(walked->own, walked->read, includeInternal, includeArchived, facts);
    if (!entries) return std::unexpected(entries.error());
    const CodexBatch* batch = current_batch();
    const fs::path home = own ? own->home() : batch->snapshot.home();
    std::vector<const CodexSessionEntry*> project;
    if (own) {
        for (const CodexSessionEntry& e : *entries)
            if (e.meta().cwd == projectKey) project.push_back(&e);
    } else {
        project = batch->sessions_in(projectKey);
    }
    std::stable_sort(project.begin(), project.end(), [](const CodexSessionEntry* a, const CodexSessionEntry* b) {
        uint64_t ma = as_unsigned_ms(a->modified_ms), mb = as_unsigned_ms(b->modified_ms);
        if (ma != mb) return ma > mb;
        if (a->meta().id != b->meta().id) return a->meta().id < b->meta().id;
        return fs::path(a->path()) < fs::path(b->path());  // component by component
    });
    SessionList list;
    list.total = project.size();
    SessionIndex read_index;
    if (own) read_index = read_session_index(home);
    const SessionIndex& index = own ? read_index : batch->index();
    std::vector<const CodexSessionEntry*> page;
    for (uint64_t i = offset; i < project.size() && i - offset < limit; ++i) page.push_back(project[i]);
    // A search counts every thread of the paginated history in one pass;
    // otherwise, or when that pass could not count, the database is asked.
    Result<std::optional<CodexDb>> history = std::optional<CodexDb>();
    auto counts = [&]() -> Result<PaginatedCountSource> {
        if (const PaginatedCountTable* table = own ? nullptr : batch->history.counts())
            return PaginatedCountSource{nullptr, table};
        history = open_thread_history_db(home);
        if (!history) return std::unexpected(history.error());
        return PaginatedCountSource{*history ? history->value().get() : nullptr, nullptr};
    };
    // A search's rows read from rollout files are built as it gets to them:
    // for most sessions it never does. The others are built here, where a
    // failure to count leaves the project out.
    std::vector<const CodexSessionEntry*> built;
    std::vector<std::size_t> built_at;
    list.sessions.resize(page.size());
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (!own && batch->builds_late(*page[i])) {
            list.sessions[i] = codex_bare_row(*page[i]);
        } else {
            built.push_back(page[i]);
            built_at.push_back(i);
        }
    }
    auto rows = codex_session_summaries(built, index, facts, counts);
    if (!rows) return std::unexpected(rows.error());
    for (std::size_t k = 0; k < built.size(); ++k) list.sessions[built_at[k]] = std::move((*rows)[k]);
    save_kept_rollouts();
    // The rows are copies: the walk goes before the list is written.
    release_in_background(std::move(walked));
    return list;
}

Result<std::vector<Msg>> CodexAdapter::read_session(const std::string& path) const {
    const CodexBatch* batch = current_batch();
    if (!batch) return read_codex_session_for_display(path);
    if (has_codex_locator_prefix(path))
        if (auto kept = batch->take_read(path, change_stamp(path))) return std::move(*kept);
    return read_codex_session_for_display(path, &batch->snapshot, &batch->history.reader(), &batch->index());
}

Result<std::vector<Msg>> CodexAdapter::read_session_head(const std::string& path, uint64_t bytes) const {
    return read_codex_session_head(path, bytes);
}

Result<SessionTranscript> CodexAdapter::read_child_session(const std::string& parentPath,
                                                           const std::string& childThreadId) const {
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    return read_child_thread(*home, parentPath, childThreadId);
}

Result<TokenUsage> CodexAdapter::session_usage(const std::string& path) const {
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    if (has_codex_locator_prefix(path)) return TokenUsage{};
    auto turns = usage_records(path);
    if (!turns) return std::unexpected(turns.error());
    TokenUsage sum;
    for (const UsageTurn& t : *turns) {
        for (const UsageRecord& r : t.records) {
            sum.inputTokens += r.usage.inputTokens;
            sum.outputTokens += r.usage.outputTokens;
            sum.cacheCreationInputTokens += r.usage.cacheCreationInputTokens;
            sum.cacheCreation1hInputTokens += r.usage.cacheCreation1hInputTokens;
            sum.cacheReadInputTokens += r.usage.cacheReadInputTokens;
            sum.reasoningOutputTokens += r.usage.reasoningOutputTokens;
            sum.total += r.usage.total;
        }
    }
    return sum;
}

Result<std::optional<std::string>> CodexAdapter::last_prompt(const std::string& path) const {
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    if (has_codex_locator_prefix(path)) {
        auto messages = read_session(path);
        if (!messages) return std::unexpected(messages.error());
        for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
            if (m->role != "user") continue;
            std::string joined;
            bool first = true;
            for (const Block& b : m->blocks) {
                if (!b.text) continue;
                if (!first) joined += '\n';
                joined += *b.text;
                first = false;
            }
            return std::optional<std::string>(clean_prompt_text(joined));
        }
        return std::optional<std::string>();
    }
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    auto files = thread_rollout_files(*home, path);
    if (!files) return std::unexpected(files.error());
    for (auto f = files->rbegin(); f != files->rend(); ++f) {
        if (auto prompt = file_last_prompt(*f)) return prompt;
    }
    return std::optional<std::string>();
}

Result<std::vector<UsageTurn>> CodexAdapter::usage_records(const std::string& path) const {
    if (auto ok = validate_history_path("codex", path); !ok) return std::unexpected(ok.error());
    if (has_codex_locator_prefix(path)) return std::vector<UsageTurn>{};
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    auto files = thread_rollout_files(*home, path);
    if (!files) return std::unexpected(files.error());
    auto collected = collect_usage_records(*files, true, std::nullopt);
    if (!collected) return std::unexpected(collected.error());
    return std::move(collected->turns);
}

uint64_t CodexAdapter::change_stamp(const std::string& path) const {
    if (const CodexBatch* batch = current_batch()) return batch->change_stamp(path);
    auto home = codex_home();
    if (!home) return 0;
    return storage_change_stamp(*home, path);
}

namespace {

// Whether the rollout files of a session can hold the query at all, from their
// bytes alone: false only when no user text of the session, as the reader
// builds it, can contain it.
bool rollouts_can_hold(const CodexHomeSnapshot& snapshot, const CodexBatch* batch, const std::string& path,
                       const std::string& needle) {
    // A session kept only in the databases has no rollout to look at.
    if (has_codex_locator_prefix(path)) return true;
    // The batch's walk scanned the files it read for the batch's query.
    const RawQuery* prepared = batch ? batch->rollout_pass.query_for(needle) : nullptr;
    const bool walk_scanned = prepared != nullptr;
    // Most threads of a search are one walked file: its path is at hand.
    std::vector<std::string> listed;
    std::span<const std::string> files;
    const RolloutEntry* sole = walk_scanned ? snapshot.sole_rollout(path) : nullptr;
    if (sole) {
        files = std::span<const std::string>(&sole->path, 1);
    } else {
        auto found = snapshot.thread_rollout_files(path);
        if (!found || found->empty()) return true;  // the full read decides
        for (const fs::path& file : *found) listed.push_back(file.native());
        files = listed;
    }

    std::optional<RawQuery> own;
    if (!prepared) prepared = &own.emplace(needle);
    RawScan scan(*prepared);
    for (const std::string& file : files) {
        if (const RawScan* seen = walk_scanned ? batch->rollout_pass.scanned(file) : nullptr) {
            scan.merge(*seen);
            if (scan.all_pieces_seen()) return true;
            continue;
        }
        auto resolved = resolve_rollout_path(fs::path(file));
        if (!resolved || !scan.add_file(resolved->string(), is_compressed_rollout(*resolved))) return true;
        if (scan.all_pieces_seen()) return true;
    }
    if (scan.incomplete()) return true;
    // The reader takes Markdown links to files out of prompts and puts image
    // labels in place of clipboard image paths, and adds a reminder of a name
    // given later: a query can then span text that no file holds as it is.
    if (scan.saw_link() || scan.saw_clipboard()) return true;
    if (CodexBatch::reminder_words_can_hold(needle)) return true;
    // Else the query can be only in the name of a reminder from the title
    // index: that of the thread the reader takes from the first session meta
    // with an id; for a thread of one file whose first line is such a meta,
    // the one the walk read.
    if (batch && sole && !sole->meta.id.empty()) return batch->reminder_can_hold(needle, sole->meta.id);
    if (batch) return batch->reminder_can_hold(needle);
    return CodexBatch::any_reminder_holds(read_session_index(snapshot.home()), needle);
}

// Whether the texts of a thread kept only in the paginated history hold the
// batch's query, from its texts kept for the databases' state (`stamp`, taken
// before any read) or else from a read of every text, kept for the next
// search; a hit's texts go to the batch for the search's test. None where
// that does not settle it (no database, a read that fails).
std::optional<bool> database_texts_hold(const CodexBatch& batch, const std::string& path, uint64_t stamp) {
    const std::optional<fs::path> db = batch.snapshot.latest_db(kThreadHistoryDbPrefix);
    if (!db) return std::nullopt;
    const std::optional<FileState> state = file_state(db->string());
    if (!state) return std::nullopt;
    const std::string guard = database_guard(stamp);
    const std::string& q = batch.query();
    std::vector<SearchTextEntry> entries;
    if (std::optional<KeptRolloutTexts> kept = kept_rollout_texts(path, *state, guard)) {
        auto held = kept_texts_holding(*kept, q);
        if (!held) return std::nullopt;
        if (held->empty()) return false;
        entries = std::move(*held);
    } else {
        auto read = read_projection_texts(batch.snapshot, batch.history.reader(), path, batch.first_state_rows());
        if (!read) return std::nullopt;
        keep_rollout_texts(path, *state, guard, *read);
        if (std::none_of(read->begin(), read->end(),
                         [&](const SearchTextEntry& e) { return lowered_contains(e.text, q); }))
            return false;
        entries = std::move(*read);
    }
    batch.keep_texts(path, stamp, q, std::move(entries));
    return true;
}

}  // namespace

bool CodexAdapter::contains_any(const std::string& path, const std::string& needle) const {
    const CodexBatch* batch = current_batch();
    std::optional<CodexHomeSnapshot> own;
    if (!batch) {
        auto home = codex_home();
        if (!home) return false;
        own.emplace(*home);
    }
    const CodexHomeSnapshot& snapshot = batch ? batch->snapshot : *own;
    if (batch)
        if (std::optional<bool> held = batch->held(path, needle)) return *held;
    // Whether a database-only session's texts, kept or read whole, answer
    // the test below.
    const bool texts_answer = batch && batch->reads_texts && needle == batch->query();
    // A session kept only in the databases: the batch looked at its items.
    if (batch && !needle.empty() && has_codex_locator_prefix(path))
        if (std::optional<bool> can = batch->history.can_hold(path, needle, texts_answer); can && !*can)
            return false;
    // Most sessions of a search cannot match: their bytes say so without
    // reading them into messages.
    if (!needle.empty() && !rollouts_can_hold(snapshot, batch, path, needle)) return false;

    // Only the user messages' texts are looked at: the rollout lines that
    // cannot give one (tool output, most of a session's bytes) are not parsed,
    // and a thread of one file is read only up to the first that holds the
    // query. A session that holds the query is read whole by the search after
    // this; one kept only in the databases is read whole here already, and
    // that read is kept for it when it is the one read_session would make.
    const bool database_only = batch && has_codex_locator_prefix(path);
    if (batch && !database_only)
        if (std::optional<bool> held = rollout_user_texts_hold(snapshot, path, needle, batch->index())) return *held;
    const uint64_t stamp = database_only ? batch->change_stamp(path) : 0;
    // A thread kept only in the database is read only up to the first user
    // message whose searchable text holds the query: those texts are what the
    // search reads of it next. (Where no such text is, the search finds no
    // hit in it, whatever the other texts hold.)
    if (database_only && texts_answer)
        if (std::optional<bool> held = database_texts_hold(*batch, path, stamp)) return *held;
    if (database_only)
        if (auto texts =
                read_projection_texts_until(snapshot, batch->history.reader(), path, needle, batch->first_state_rows(),
                                            batch->history.whole(texts_answer))) {
            if (!texts->held) return false;
            batch->keep_texts(path, stamp, needle, std::move(texts->entries));
            return true;
        }
    auto messages = read_codex_session(snapshot, path, batch ? &batch->history.reader() : nullptr,
                                       batch ? &batch->index() : nullptr, nullptr, true);
    if (!messages) return false;
    enrich_each_message(*messages);
    if (!user_messages_hold(*messages, needle)) return false;
    if (database_only && validate_history_path("codex", path))
        if (auto preview = read_trash_preview(path); preview && !*preview)
            batch->keep_read(path, stamp, std::move(*messages));
    return true;
}

Result<SearchTexts> CodexAdapter::read_search_hit_texts(const std::string& path, std::string_view q) const {
    if (const CodexBatch* batch = current_batch()) {
        if (auto kept = batch->take_texts(path, change_stamp(path), q)) return SearchTexts{std::move(*kept), false};
        if (auto first = read_rollout_texts_until(batch->snapshot, path, q, batch->index()))
            return SearchTexts{std::move(*first), false};
    }
    return AgentAdapter::read_search_hit_texts(path, q);
}

namespace {

// Whether the whole searchable texts of a thread of one rollout file hold the
// batch's query, from the texts kept for the file's state or else from a full
// read of the thread, whose texts are kept for the next search. A hit's texts
// go to the batch for the search's test. None where that does not settle it:
// a thread of several files or without an id in its first line, a trash
// preview, a read that fails, texts too large to keep.
//
// The search's hit in such a thread is the first of these texts that holds
// the query (a hit's texts up to the hit are the full read's, and a text that
// holds it is one of the user texts contains_any looks at): the answer is the
// one the reads up to the hit give.
std::optional<bool> whole_texts_hold(const CodexBatch& batch, const std::string& path, uint64_t size) {
    const RolloutEntry* sole = batch.snapshot.sole_rollout(path);
    if (!sole || sole->meta.id.empty()) return std::nullopt;
    if (auto preview = read_trash_preview(path); !preview || *preview) return std::nullopt;
    auto state_now = [&]() -> std::optional<FileState> {
        struct stat st{};
        if (::stat(sole->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return file_state_of(st);
    };
    // A file the walk answered unread is taken in the state its status gave,
    // as its row's facts are: its texts are kept for that state.
    std::optional<FileState> state = batch.snapshot.unread_state(sole->path);
    if (!state) state = state_now();
    if (!state) return std::nullopt;
    const SessionIndex& index = batch.index();
    const auto named = index.find(sole->meta.id);
    const std::string guard = title_entry_guard(named == index.end() ? nullptr : &named->second);
    const std::string& q = batch.query();
    if (std::optional<KeptRolloutTexts> kept = kept_rollout_texts(sole->path, *state, guard)) {
        auto entries = kept_texts_holding(*kept, q);
        if (!entries) return std::nullopt;
        if (entries->empty()) return false;
        // The stamp (only a hit's texts need one) counts for these texts
        // while the file still has the state they were kept under after it.
        const uint64_t stamp = batch.change_stamp(path);
        if (state_now() != state) return std::nullopt;
        batch.keep_texts(path, stamp, q, std::move(*entries));
        return true;
    }
    // A full read converts every line: a search makes only so many, and the
    // threads past them are kept by the searches after it.
    if (!batch.may_read_whole(size)) return std::nullopt;
    // Taken before the read, so that a change made while reading leaves
    // texts that no longer count.
    const uint64_t stamp = batch.change_stamp(path);
    auto messages =
        read_codex_session_for_display(path, &batch.snapshot, &batch.history.reader(), &batch.index());
    if (!messages) return std::nullopt;
    std::vector<SearchTextEntry> entries = search_text_entries(*messages);
    keep_rollout_texts(sole->path, *state, guard, entries);
    const bool holds =
        std::any_of(entries.begin(), entries.end(), [&](const SearchTextEntry& e) { return lowered_contains(e.text, q); });
    if (holds) batch.keep_texts(path, stamp, q, std::move(entries));
    return holds;
}

}  // namespace

std::optional<SessionSummary> CodexAdapter::complete_session_row(const SessionSummary& row) const {
    const CodexBatch* batch = current_batch();
    if (!batch) return std::nullopt;
    std::optional<std::size_t> place = batch->place_of(row.path);
    if (!place) return std::nullopt;
    const CodexSessionEntry& entry = (*batch->entries())[*place];
    std::optional<SessionSummary> full;
    if (batch->builds_late(entry)) full = *codex_session_summary(entry, batch->index(), nullptr, batch->facts);
    // The search's test of a session that its id or title does not answer
    // looks at its user texts, and a hit's texts up to the hit: the search
    // pool's four threads wait on those reads. Made here, they are spread over
    // every core beside the other rows, and the test takes what they found.
    const SessionSummary& built = full ? *full : row;
    const std::string& q = batch->query();
    if (!batch->reads_texts || lowered_contains(built.title, q) || lowered_contains(built.id, q)) return full;
    // (A database-only session's texts up to its hit are kept by contains_any.)
    const bool rollout = !has_codex_locator_prefix(row.path);
    if (rollout)
        if (std::optional<bool> held = whole_texts_hold(*batch, row.path, row.size)) {
            batch->keep_held(*place, *held);
            return full;
        }
    auto keep_texts = [&] {
        // Taken before the read, so that a change made while reading leaves
        // texts that no longer count.
        const uint64_t stamp = change_stamp(row.path);
        auto texts = read_rollout_texts_until(batch->snapshot, row.path, q, batch->index());
        if (texts) batch->keep_texts(row.path, stamp, q, std::move(*texts));
        return texts.has_value();
    };
    // A file whose user-text lines the walk saw the query in almost always
    // holds it: its texts up to the hit are read first, and once they are
    // found it holds the query (the hit's searchable text is one of the user
    // texts contains_any looks at), without a second read of the same lines
    // up to the same message for that.
    const bool texts_first = rollout && batch->walk_saw_query(row.path);
    const bool held = (texts_first && keep_texts()) || contains_any(row.path, q);
    if (held && rollout && !texts_first) keep_texts();
    batch->keep_held(*place, held);
    return full;
}

std::vector<std::string> CodexAdapter::storage_files(const std::string& path) const {
    auto home = codex_home();
    if (!home) return {};
    std::vector<std::string> out;
    for (const fs::path& p : session_storage_files(*home, path)) out.push_back(p.string());
    return out;
}

std::vector<fs::path> CodexAdapter::storage_file_trees(const std::string& path) const {
    auto home = codex_home();
    if (!home) return {};
    return session_storage_trees(*home, path);
}

bool CodexAdapter::storage_file_settled(const fs::path& created) const { return tallow::storage_file_settled(created); }

std::optional<std::string> CodexAdapter::session_title(const std::string& path) const {
    auto home = codex_home();
    if (!home) return std::nullopt;
    return codex_state_title(*home, path);
}

std::optional<Result<FollowStart>> CodexAdapter::start_follow(const std::string& path) const {
    return start_codex_follow(path);
}

std::shared_ptr<AgentBatch> CodexAdapter::open_batch(std::string_view query) const {
    auto home = codex_home();
    if (!home) return nullptr;
    return std::make_shared<CodexBatch>(*home, query);
}

std::string CodexAdapter::display_title(const std::string& path) const { return codex_display_title(path); }
CliCommand CodexAdapter::resume_command(const std::string& sessionId) const {
    // An id that looks like an option is marked as the positional value.
    if (sessionId.starts_with('-')) return cli_program().arg("resume").arg("--").arg(sessionId);
    return cli_program().arg("resume").arg(sessionId);
}
std::optional<std::string> CodexAdapter::missing_history_notice(const std::string& threadId,
                                                                const std::string& path) const {
    return codex_missing_history_notice(threadId, path);
}
Result<std::vector<CommandEntry>> CodexAdapter::list_commands(const std::string& cwd) const {
    return codex_list_commands(cwd);
}
LiveRunEvent CodexAdapter::parse_stream_event(const std::string& line) const { return codex_stream_event(line); }
std::optional<CliCommand> CodexAdapter::exec_args(const std::optional<std::string>& resumeId, const std::string& prompt,
                                                  const std::string& mode, const std::optional<std::string>& model,
                                                  const std::optional<std::string>& effort) const {
    return codex_exec_args(resumeId, prompt, mode, model, effort);
}
std::optional<std::string> CodexAdapter::image_block(simdjson::dom::element item) const {
    return input_image_source(item);
}

}  // namespace tallow
