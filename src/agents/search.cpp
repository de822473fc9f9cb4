#include "agents/search.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <functional>
#include <limits>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unicode/utf8.h>

#include "agents/search_generation.hpp"
#include "util/background_release.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

// Moves `i` past the character that starts there (one byte for an ill-formed
// one) and gives it, or a negative value for an ill-formed byte.
int32_t step_scalar(std::string_view s, size_t& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size(), i + 4));
    int32_t j = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(p, j, len, c);
    i = c < 0 ? i + 1 : static_cast<size_t>(j);
    return c;
}

// The number of characters, counted no further than `most`.
size_t count_scalars(std::string_view s, size_t most = SIZE_MAX) {
    size_t n = 0;
    for (size_t i = 0; i < s.size() && n < most; ++n) step_scalar(s, i);
    return n;
}

// The byte offset of character `k` (the end when the text is shorter).
size_t offset_of_scalar(std::string_view s, size_t k) {
    size_t i = 0;
    for (size_t n = 0; n < k && i < s.size(); ++n) step_scalar(s, i);
    return i;
}

// The text split at runs of Unicode white space and joined with single spaces.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const int32_t c = step_scalar(s, i);
        if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(s.substr(start, i - start));
    }
    return out;
}

constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kSnippetContext = 60;

// ---------------------------------------------------------------------------
// The search pool
// ---------------------------------------------------------------------------

// Four threads named "search-0".."search-3" that run index ranges for any
// number of searches at once; each batch is taken index by index, so that a
// slow session does not hold up the ones after it.
class SearchPool {
public:
    static constexpr int kThreads = 4;

    // Built on the first call and kept for the life of the process; none when
    // its threads could not be started.
    static SearchPool* get() {
        static SearchPool* pool = [] () -> SearchPool* {
            auto* p = new SearchPool();
            try {
                for (int i = 0; i < kThreads; ++i) std::thread([p, i] { p->work(i); }).detach();
            } catch (const std::exception&) {
                return nullptr;  // threads already started keep waiting; the pool stays unused
            }
            started_.store(true);
            return p;
        }();
        return pool;
    }
    // Whether get() has built the pool already.
    static bool started() { return started_.load(); }

    struct Batch;
    using Task = std::function<void(size_t)>;

    // Starts fn(i) for every i below n on the pool's threads; wait() on the
    // batch returns once all have ended. Batches run in the order submitted.
    std::shared_ptr<Batch> submit(size_t n, Task fn) {
        auto batch = std::make_shared<Batch>();
        batch->n = n;
        batch->fn = std::move(fn);
        if (n == 0) return batch;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(batch);
        }
        cv_.notify_all();
        return batch;
    }

    // Waits for every call of the batch; gives the first exception one threw.
    static std::exception_ptr wait(Batch& batch) {
        std::unique_lock lock(batch.mu);
        batch.cv.wait(lock, [&] { return batch.finished == batch.n; });
        return batch.error;
    }

    struct Batch {
        size_t n = 0;
        Task fn;
        std::atomic<size_t> next{0};
        std::mutex mu;
        std::condition_variable cv;
        size_t finished = 0;
        std::exception_ptr error;
    };

private:
    void work(int index) {
        const std::string name = "search-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                batch = queue_.front();
                if (batch->next.load() >= batch->n) {
                    // Every index handed out: the batch leaves the queue.
                    queue_.pop_front();
                    continue;
                }
            }
            for (size_t i; (i = batch->next.fetch_add(1)) < batch->n;) {
                std::exception_ptr error;
                try {
                    batch->fn(i);
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard lock(batch->mu);
                if (error && !batch->error) batch->error = error;
                if (++batch->finished == batch->n) batch->cv.notify_all();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Batch>> queue_;
    static inline std::atomic<bool> started_{false};
};

// Starting threads is slow where page tables are costly (~0.4 ms a thread,
// several ms for the data-parallel pool's first use): in a fresh process the
// search pool is built, the data-parallel pool woken and the freeing thread
// started, on a helper thread while the walk of the agent's storage starts.
// Gives the pool, or none when it could not be built.
class PoolStart {
public:
    PoolStart() {
        if (SearchPool::started()) return;
        try {
            helper_ = std::thread([this] {
                tbb::parallel_for(0, 2, [](int) {});
                pool_ = SearchPool::get();
                start_background_release();
            });
        } catch (const std::system_error&) {
        }
    }
    ~PoolStart() {
        if (helper_.joinable()) helper_.join();
    }
    PoolStart(const PoolStart&) = delete;
    PoolStart& operator=(const PoolStart&) = delete;

    SearchPool* get() {
        if (!helper_.joinable()) return SearchPool::get();
        helper_.join();
        return pool_;
    }

private:
    std::thread helper_;
    SearchPool* pool_ = nullptr;
};

// ---------------------------------------------------------------------------
// One session's test
// ---------------------------------------------------------------------------

struct Candidate {
    const ProjectSummary* project;
    const SessionSummary* session;
};

SearchHit hit_of(const Candidate& c, std::string field, std::string snippet) {
    SearchHit h;
    h.projectKey = c.project->dirName;
    h.projectDisplay = c.project->displayPath;
    h.session = *c.session;
    h.matchedField = std::move(field);
    h.snippet = std::move(snippet);
    return h;
}

std::optional<SearchHit> text_hit(const Candidate& c, const std::vector<SearchTextEntry>& entries,
                                  std::string_view q) {
    auto s = make_snippet(entries, q);
    if (!s) return std::nullopt;
    SearchHit h = hit_of(c, "text", std::move(s->snippet));
    h.matchMsgIndex = s->index;
    h.matchMsgUuid = std::move(s->uuid);
    return h;
}

class SessionTester {
public:
    SessionTester(const AgentAdapter& agent, std::string_view q, SearchScope scope,
                  const std::atomic<uint64_t>& generation, uint64_t requestId, SearchTextCache& cache)
        : agent_(agent), q_(q), scope_(scope), generation_(generation), requestId_(requestId), cache_(cache) {}

    bool current() const { return generation_.load() == requestId_; }

    std::optional<SearchHit> test(const Candidate& c) const {
        const SessionSummary& s = *c.session;
        if (scope_ != SearchScope::Keyword) {
            if (lowered_contains(s.id, q_)) return hit_of(c, "id", s.id);
            if (scope_ == SearchScope::Id) return std::nullopt;
        }
        if (lowered_contains(s.title, q_)) return hit_of(c, "title", s.title);
        if (!current()) return std::nullopt;

        // A session the cache has never held needs its stamp only once it is
        // read; the stamp is still taken before the read, so that a change made
        // while reading leaves an entry that no longer counts.
        std::optional<uint64_t> stamp;
        if (cache_.holds(s.path)) {
            stamp = agent_.change_stamp(s.path);
            if (auto cached = cache_.find(s.path, *stamp)) return text_hit(c, *cached, q_);
        }
        if (!agent_.contains_any(s.path, std::string(q_)) || !current()) return std::nullopt;
        if (!stamp) stamp = agent_.change_stamp(s.path);
        // Another thread may have read the session meanwhile.
        if (auto cached = cache_.find(s.path, *stamp)) return text_hit(c, *cached, q_);
        auto texts = agent_.read_search_hit_texts(s.path, q_);
        if (!texts) return std::nullopt;
        auto entries = std::make_shared<const std::vector<SearchTextEntry>>(std::move(texts->entries));
        auto hit = text_hit(c, *entries, q_);
        // The first texts only would answer a later query wrongly.
        if (texts->complete) cache_.store(s.path, *stamp, std::move(entries));
        return hit;
    }

private:
    const AgentAdapter& agent_;
    std::string_view q_;
    SearchScope scope_;
    const std::atomic<uint64_t>& generation_;
    uint64_t requestId_;
    SearchTextCache& cache_;
};

// Completes the project rows that the hits name and that the listing
// answered without their paths, each as soon as a part of the search brings
// its first hit, beside the parts still to come; then gives the hits those
// paths.
class HitProjects {
public:
    HitProjects(const AgentAdapter& agent, const AgentBatch* batch, const std::vector<ProjectSummary>& projects)
        : agent_(agent), batch_(batch) {
        for (const ProjectSummary& p : projects) by_key_.try_emplace(p.dirName, &p);
    }
    ~HitProjects() { group_.wait(); }
    HitProjects(const HitProjects&) = delete;
    HitProjects& operator=(const HitProjects&) = delete;

    // Starts completing the projects of hits[from..] not started yet.
    void start(const std::vector<SearchHit>& hits, size_t from) {
        for (size_t i = from; i < hits.size(); ++i) {
            auto it = by_key_.find(hits[i].projectKey);
            if (it == by_key_.end() || !slot_.try_emplace(it->first, full_.size()).second) continue;
            auto* out = full_.emplace_back(std::make_unique<std::optional<ProjectSummary>>()).get();
            group_.run([this, out, row = it->second] {
                const BatchScope scope(batch_);
                *out = agent_.complete_project_row(*row);
            });
        }
    }

    void finish(std::vector<SearchHit>& hits) {
        group_.wait();
        for (SearchHit& h : hits) {
            auto it = slot_.find(h.projectKey);
            if (it != slot_.end() && *full_[it->second]) h.projectDisplay = (*full_[it->second])->displayPath;
        }
    }

private:
    const AgentAdapter& agent_;
    const AgentBatch* batch_;
    std::unordered_map<std::string_view, const ProjectSummary*> by_key_;
    std::unordered_map<std::string_view, size_t> slot_;
    std::vector<std::unique_ptr<std::optional<ProjectSummary>>> full_;
    tbb::task_group group_;
};

Result<std::vector<SearchHit>> run_search(const AgentAdapter& agent, const SearchRequest& request,
                                          const std::atomic<uint64_t>& generation, SearchTextCache& cache) {
    const std::string q = prepare_search_query(request.query);
    if (q.empty()) return std::vector<SearchHit>{};
    PoolStart pool_start;
    // One view of the agent's storage serves the listing and every test.
    std::shared_ptr<AgentBatch> batch = agent.open_batch(q);
    if (batch) batch->reads_texts = request.scope != SearchScope::Id;
    const BatchScope scope(batch.get());
    auto projects = agent.list_projects(false, false);
    if (!projects) return std::unexpected(projects.error());

    // Projects are listed side by side. The sessions are then tested in the
    // order the answer lists its hits (newest first, then project and session
    // order), a part at a time, so that once a part brings the hits up to the
    // most that are answered, the older sessions are left untested: for a
    // common word most sessions hold it, and each would be read whole.
    struct Listed {
        const ProjectSummary* project = nullptr;
        std::vector<SessionSummary> sessions;
    };
    std::vector<const ProjectSummary*> wanted;
    for (const ProjectSummary& p : *projects)
        if (!request.projectKey || p.dirName == *request.projectKey) wanted.push_back(&p);
    std::vector<Listed> listed(wanted.size());
    const SessionTester tester(agent, q, request.scope, generation, request.requestId, cache);
    tbb::parallel_for(size_t(0), wanted.size(), [&](size_t k) {
        const BatchScope listing(batch.get());
        if (!tester.current()) return;
        auto list = agent.list_sessions(wanted[k]->dirName, 0, std::numeric_limits<uint64_t>::max(), false, false);
        if (!list || list->sessions.empty()) return;
        listed[k].project = wanted[k];
        listed[k].sessions = std::move(list->sessions);
    });
    std::vector<SessionSummary*> order;
    for (Listed& l : listed)
        for (SessionSummary& s : l.sessions) order.push_back(&s);
    std::vector<const ProjectSummary*> project_of(order.size());
    for (size_t k = 0, i = 0; k < listed.size(); ++k)
        for (size_t j = 0; j < listed[k].sessions.size(); ++j) project_of[i++] = listed[k].project;
    std::vector<size_t> rank(order.size());
    for (size_t i = 0; i < rank.size(); ++i) rank[i] = i;
    std::stable_sort(rank.begin(), rank.end(),
                     [&](size_t a, size_t b) { return order[a]->modified > order[b]->modified; });
    std::vector<std::optional<SearchHit>> found(order.size());
    std::vector<SearchHit> hits;
    // The projects that hits are found in get their paths as the hits come:
    // the listing left them out, since finding one reads a session file of
    // the project.
    HitProjects hit_projects(agent, batch.get(), *projects);
    // The pool's threads start beside the listing; the tests need them first.
    SearchPool* pool = pool_start.get();
    if (pool == nullptr) return std::unexpected<std::string>("failed to build search thread pool");
    // The first part holds a little more than the hits answered; the next ones
    // are sized from the share of hits so far.
    size_t part_size = kMaxSearchHits + kMaxSearchHits / 4;
    for (size_t from = 0; from < rank.size() && hits.size() < kMaxSearchHits && tester.current();) {
        const size_t n = std::min(part_size, rank.size() - from);
        const size_t need = kMaxSearchHits - hits.size();
        // Rows the listing left bare are completed side by side first (on
        // every core: for a word that no session holds, that is the search).
        // Each thread takes the next row as it gets free, the largest files
        // first, so that the part does not wait on a large file started last.
        std::vector<SessionSummary*> rows(n);
        for (size_t i = 0; i < n; ++i) rows[i] = order[rank[from + i]];
        std::stable_sort(rows.begin(), rows.end(),
                         [](const SessionSummary* a, const SessionSummary* b) { return a->size > b->size; });
        std::atomic<size_t> next{0};
        const int workers = std::max(1, std::min(tbb::this_task_arena::max_concurrency(), static_cast<int>(n)));
        tbb::parallel_for(0, workers, [&](int) {
            const BatchScope scope(batch.get());
            for (size_t i; tester.current() && (i = next.fetch_add(1)) < n;)
                if (auto full = agent.complete_session_row(*rows[i])) *rows[i] = std::move(*full);
        });
        // Sessions are handed out in rank order, so a session whose betters in
        // the part already hold the hits still wanted cannot reach the answer:
        // it is not tested, nor is any after it.
        std::vector<std::atomic<bool>> is_hit(n);
        std::atomic<size_t> hits_in_part{0}, cutoff{n};
        auto part = pool->submit(n, [&, from, need, shared = batch.get()](size_t i) {
            const BatchScope scope(shared);
            if (i >= cutoff.load()) return;
            // Hits anywhere in the part bound those before this session.
            if (hits_in_part.load() >= need) {
                size_t better = 0;
                for (size_t k = 0; k < i && better < need; ++k) better += is_hit[k].load(std::memory_order_acquire);
                if (better >= need) {
                    for (size_t c = cutoff.load(); i < c && !cutoff.compare_exchange_weak(c, i);) {
                    }
                    return;
                }
            }
            if (!tester.current()) return;
            const size_t at = rank[from + i];
            found[from + i] = tester.test(Candidate{project_of[at], order[at]});
            if (!found[from + i]) return;
            is_hit[i].store(true, std::memory_order_release);
            hits_in_part.fetch_add(1);
        });
        if (auto error = SearchPool::wait(*part)) std::rethrow_exception(error);
        const size_t before = hits.size();
        for (size_t i = from; i < from + n && hits.size() < kMaxSearchHits; ++i)
            if (found[i]) hits.push_back(std::move(*found[i]));
        if (tester.current()) hit_projects.start(hits, before);
        from += n;
        const size_t got = hits.size() - before, still = kMaxSearchHits - hits.size();
        part_size = got == 0 ? n * 2 : std::max<size_t>(64, still * n / got + still / 4 + 8);
    }
    hit_projects.finish(hits);
    if (batch) batch->finish();
    // What the search built (a walk of a large home, its tables and scans) is
    // freed elsewhere: freeing it took longer than sorting the hits.
    struct Leftovers {
        std::shared_ptr<AgentBatch> batch;
        Result<std::vector<ProjectSummary>> projects;
        std::vector<Listed> listed;
        std::vector<std::optional<SearchHit>> found;
    };
    release_in_background(
        std::make_shared<const Leftovers>(std::move(batch), std::move(projects), std::move(listed), std::move(found)));
    if (!tester.current()) return std::vector<SearchHit>{};
    return hits;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public pieces
// ---------------------------------------------------------------------------

SearchScope search_scope(const std::optional<std::string>& scope) {
    if (scope == "id") return SearchScope::Id;
    if (scope == "keyword") return SearchScope::Keyword;
    return SearchScope::All;
}

void write_json(JsonWriter& w, const SearchHit& v) {
    w.begin_object();
    w.key("projectKey").string(v.projectKey);
    w.key("projectDisplay").string(v.projectDisplay);
    w.key("session");
    write_json(w, v.session);
    w.key("matchedField").string(v.matchedField);
    w.key("snippet").string(v.snippet);
    w.key("matchMsgIndex");
    if (v.matchMsgIndex) w.uint(*v.matchMsgIndex); else w.null();
    w.key("matchMsgUuid");
    if (v.matchMsgUuid) w.string(*v.matchMsgUuid); else w.null();
    w.end_object();
}

void write_json(JsonWriter& w, const std::vector<SearchHit>& v) {
    w.begin_array();
    for (const SearchHit& h : v) write_json(w, h);
    w.end_array();
}

std::string search_lower(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    return unicode_lower(text);
}

std::string prepare_search_query(std::string_view query) { return search_lower(trim_white_space(query)); }

std::optional<SearchSnippet> make_snippet(const std::vector<SearchTextEntry>& entries, std::string_view q) {
    for (const SearchTextEntry& e : entries) {
        const std::optional<size_t> place = lowered_find(e.text, q);
        if (!place) continue;
        const size_t t = *place;
        const size_t a = count_scalars(q);
        // Past the window's end the text's length only tells whether it goes
        // on: a long prompt is not counted to its end.
        const size_t n = count_scalars(e.text, t + a + kSnippetContext + 1);
        const size_t end = std::min(t + a + kSnippetContext, n);
        // Lower-casing can lengthen the text before the match (U+0130 becomes
        // two characters), so the window's start is held at its end.
        const size_t begin = std::min(t >= kSnippetContext ? t - kSnippetContext : 0, end);
        const size_t from = offset_of_scalar(e.text, begin);
        const size_t to = from + offset_of_scalar(std::string_view(e.text).substr(from), end - begin);
        std::string raw;
        if (t > kSnippetContext) raw += kEllipsis;
        raw.append(e.text, from, to - from);
        if (t + a + kSnippetContext < n) raw += kEllipsis;
        return SearchSnippet{collapse_white_space(raw), e.uuid.optional(), e.index};
    }
    return std::nullopt;
}

uint64_t SearchTextCache::size_of(const std::vector<SearchTextEntry>& entries) {
    uint64_t size = 0;
    for (const SearchTextEntry& e : entries) size += e.text.size() + (e.uuid ? e.uuid->size() : 0) + 56;
    return size;
}

bool SearchTextCache::holds(const std::string& path) const {
    std::shared_lock lock(mu_);
    return map_.contains(path);
}

SearchTextCache::Entries SearchTextCache::find(const std::string& path, uint64_t stamp) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(path);
    if (it == map_.end() || it->second.stamp != stamp) return nullptr;
    return it->second.entries;
}

void SearchTextCache::store(const std::string& path, uint64_t stamp, Entries entries) {
    const uint64_t size = entries ? size_of(*entries) : 0;
    std::unique_lock lock(mu_);
    Slot& slot = map_[path];
    total_ -= std::min(total_, slot.size);
    slot = Slot{std::move(entries), stamp, counter_++, size};
    total_ = size > std::numeric_limits<uint64_t>::max() - total_ ? std::numeric_limits<uint64_t>::max() : total_ + size;
    if (total_ <= limit_) return;
    std::vector<std::pair<uint64_t, const std::string*>> order;
    order.reserve(map_.size());
    for (const auto& [key, s] : map_) order.emplace_back(s.seq, &key);
    std::sort(order.begin(), order.end());
    std::vector<std::string> drop;
    for (const auto& [seq, key] : order) {
        if (total_ <= keep_) break;
        total_ -= std::min(total_, map_.at(*key).size);
        drop.push_back(*key);
    }
    for (const std::string& key : drop) map_.erase(key);
}

uint64_t SearchTextCache::total() const {
    std::shared_lock lock(mu_);
    return total_;
}

SearchTextCache& search_text_cache() {
    static SearchTextCache* cache = new SearchTextCache();
    return *cache;
}

Result<std::vector<SearchHit>> search_adapter_sessions(const AgentAdapter& agent, const SearchRequest& request,
                                                       std::atomic<uint64_t>& generation, SearchTextCache& cache) {
    generation.store(request.requestId);
    return run_search(agent, request, generation, cache);
}

Result<std::vector<SearchHit>> search_agent_sessions(const std::string& agent, const SearchRequest& request) {
    search_generation.store(request.requestId);
    auto adapter = agent_for(agent);
    if (!adapter) return std::unexpected(adapter.error());
    return run_search(**adapter, request, search_generation, search_text_cache());
}

}  // namespace tallow
