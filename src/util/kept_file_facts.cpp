#include "util/kept_file_facts.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iterator>

#include <simdjson.h>

#include "util/dirs.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStateFields = 6;  // path, size, modifiedNs, changedNs, device, inode

std::optional<std::pair<std::string, KeptFileFacts::Record>> record_of(simdjson::dom::element row,
                                                                       std::size_t fact_count) {
    simdjson::dom::array a;
    if (row.get_array().get(a) || a.size() != kStateFields + fact_count) return std::nullopt;
    std::string_view path;
    KeptFileFacts::Record r;
    if (a.at(0).get_string().get(path) || a.at(1).get_uint64().get(r.state.size) ||
        a.at(2).get_int64().get(r.state.modifiedNs) || a.at(3).get_int64().get(r.state.changedNs) ||
        a.at(4).get_uint64().get(r.state.device) || a.at(5).get_uint64().get(r.state.inode))
        return std::nullopt;
    r.facts.reserve(fact_count);
    for (std::size_t i = 0; i < fact_count; ++i) r.facts.push_back(simdjson::minify(a.at(kStateFields + i).value_unsafe()));
    return std::pair{std::string(path), std::move(r)};
}

// The rows of the kept file as its writer lays them out: {"files":[ROW,ROW…]}
// with ROW an array, each given to `row` as its own text, in order. False
// when the text is laid out otherwise; the rows seen by then were given.
// Only where each row begins and ends is found here: the rows are checked as
// they are parsed.
template <class Row>
bool for_each_laid_out_row(std::string_view text, Row&& row) {
    constexpr std::string_view kHead = "{\"files\":[";
    if (!text.starts_with(kHead)) return false;
    std::size_t at = kHead.size();
    for (bool first = true;; first = false) {
        if (at >= text.size()) return false;
        if (text[at] == ']') return text.substr(at + 1) == "}";
        if (!first) {
            if (text[at] != ',') return false;
            ++at;
        }
        if (at >= text.size() || text[at] != '[') return false;
        // The row ends at the bracket that closes its first one, outside
        // strings.
        const std::size_t begin = at;
        std::size_t depth = 0;
        bool in_string = false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (in_string) {
                if (c == '\\') ++at;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                break;
            }
        }
        if (at >= text.size()) return false;
        ++at;
        if (!row(text.substr(begin, at - begin))) return false;
    }
}

}  // namespace

KeptFileFacts::KeptFileFacts(std::string file_name, std::size_t fact_count, std::size_t max_entries)
    : file_name_(std::move(file_name)), fact_count_(fact_count), max_entries_(max_entries) {}

namespace {

// The data folder's "listing" folder. A listing looks it up for every file
// (the folder may have moved since the last look: a test's does), so it is
// worked out again only when a variable it is found from has changed.
// Each thread first compares the variables with those it saw last, without
// a lock: a listing's threads look the folder up for every file at once. A
// thread takes the folder anew once another worked it out again, so that all
// hand out the same one.
std::shared_ptr<const fs::path> listing_folder() {
    static constexpr const char* kNames[] = {"TALLOWMERE_DATA_DIR", "XDG_DATA_HOME", "TALLOWMERE_TEST_HOME", "HOME"};
    struct Known {
        std::array<std::optional<std::string>, std::size(kNames)> seen;
        std::shared_ptr<const fs::path> folder;
        uint64_t generation = 0;  // none yet
        bool same_as(const char* const* now) const {
            for (std::size_t i = 0; i < std::size(kNames); ++i)
                if (now[i] ? !seen[i] || *seen[i] != now[i] : seen[i].has_value()) return false;
            return true;
        }
    };
    static std::atomic<uint64_t> generation{0};
    const char* now[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i) now[i] = std::getenv(kNames[i]);
    thread_local Known mine;
    if (mine.generation != 0 && mine.generation == generation.load(std::memory_order_acquire) && mine.same_as(now))
        return mine.folder;
    static std::mutex mu;
    static Known shared;
    std::lock_guard lock(mu);
    if (shared.generation == 0 || !shared.same_as(now)) {
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            shared.seen[i] = now[i] ? std::optional<std::string>(now[i]) : std::nullopt;
        auto data = app_data_dir();
        shared.folder = data ? std::make_shared<const fs::path>(*data / "listing") : nullptr;
        shared.generation = generation.load(std::memory_order_relaxed) + 1;
        generation.store(shared.generation, std::memory_order_release);
    }
    mine = shared;
    return mine.folder;
}

}  // namespace

std::optional<fs::path> KeptFileFacts::path() const {
    auto folder = listing_folder();
    if (!folder) return std::nullopt;
    return *folder / file_name_;
}

// Anything unreadable is left out: a damaged file as a whole, a damaged row
// alone.
bool KeptFileFacts::current() const { return loaded_ && listing_folder() == folder_; }

void KeptFileFacts::load() {
    std::shared_ptr<const fs::path> folder = listing_folder();
    if (loaded_ && folder == folder_) return;
    folder_ = folder;
    std::optional<fs::path> p;
    if (folder) p = *folder / file_name_;
    if (loaded_ && p == from_) return;
    loaded_ = true;
    from_ = p;
    records_.clear();
    changed_ = false;
    if (!p) return;
    simdjson::padded_string bytes;
    if (simdjson::padded_string::load(p->string()).get(bytes)) return;
    simdjson::dom::parser parser;
    auto take = [&](simdjson::dom::element row) {
        if (auto r = record_of(row, fact_count_))
            records_.insert_or_assign(std::move(r->first), Kept{std::move(r->second), false});
    };
    // Row by row, as the writer lays them out: one parse of the whole file
    // takes memory about ten times its size, which a new process first has
    // to be given, and that cost more than the parse. A row that is not JSON
    // leaves out the file as a whole, as the whole parse does. Any other
    // layout is parsed whole.
    const std::string_view text(bytes.data(), bytes.size());
    const bool laid_out = for_each_laid_out_row(text, [&](std::string_view row) {
        simdjson::dom::element element;
        // The rest of the file and its padding lie after each row.
        if (parser.parse(row.data(), row.size(), false).get(element)) return false;
        take(element);
        return true;
    });
    if (laid_out) return;
    records_.clear();
    simdjson::dom::element root;
    simdjson::dom::array files;
    if (parser.parse(bytes).get(root) || root["files"].get_array().get(files)) return;
    records_.reserve(files.size());
    for (simdjson::dom::element row : files) take(row);
}

template <class Look>
auto KeptFileFacts::looked_up(const std::string& key, Look look) -> decltype(look(std::declval<const Record&>())) {
    auto in_records = [&]() -> decltype(look(std::declval<const Record&>())) {
        auto it = records_.find(key);
        if (it == records_.end()) return std::nullopt;
        it->second.used.store(true, std::memory_order_relaxed);
        return look(it->second.record);
    };
    {
        std::shared_lock lock(mu_);
        if (current()) return in_records();
    }
    std::unique_lock lock(mu_);
    load();
    return in_records();
}

std::optional<KeptFileFacts::Record> KeptFileFacts::find(const std::string& key) {
    return looked_up(key, [](const Record& r) -> std::optional<Record> { return r; });
}

std::optional<std::string> KeptFileFacts::find_fact(const std::string& key, const FileState& state, std::size_t fact) {
    if (fact >= fact_count_) return std::nullopt;
    return looked_up(key, [&](const Record& r) -> std::optional<std::string> {
        if (!(r.state == state)) return std::nullopt;
        return r.facts[fact];
    });
}

std::optional<std::vector<std::string>> KeptFileFacts::find_facts(const std::string& key, const FileState& state) {
    return looked_up(key, [&](const Record& r) -> std::optional<std::vector<std::string>> {
        if (!(r.state == state)) return std::nullopt;
        return r.facts;
    });
}

void KeptFileFacts::prepare() {
    {
        std::shared_lock lock(mu_);
        if (current()) return;
    }
    std::unique_lock lock(mu_);
    load();
}

void KeptFileFacts::put(std::string key, Record record) {
    if (record.facts.size() != fact_count_) return;
    std::unique_lock lock(mu_);
    load();
    records_.insert_or_assign(std::move(key), Kept{std::move(record), true});
    changed_ = true;
}

bool KeptFileFacts::put_fact(const std::string& key, const FileState& state, std::size_t fact, std::string json) {
    if (fact >= fact_count_) return false;
    std::unique_lock lock(mu_);
    load();
    auto it = records_.find(key);
    if (it == records_.end() || !(it->second.record.state == state)) return false;
    if (it->second.record.facts[fact] != json) {
        it->second.record.facts[fact] = std::move(json);
        changed_ = true;
    }
    it->second.used = true;
    return true;
}

void KeptFileFacts::save() {
    std::string bytes;
    std::optional<fs::path> target;
    {
        std::unique_lock lock(mu_);
        if (!changed_) return;
        target = from_;
        changed_ = false;
        const bool all = records_.size() <= max_entries_;
        JsonWriter w;
        w.begin_object().key("files").begin_array();
        for (const auto& [key, kept] : records_) {
            if (!(all || kept.used) || !is_valid_utf8(key)) continue;
            const FileState& s = kept.record.state;
            w.begin_array().string(key).uint(s.size).int64(s.modifiedNs).int64(s.changedNs);
            w.uint(s.device).uint(s.inode);
            for (const std::string& fact : kept.record.facts) w.raw(fact);
            w.end_array();
        }
        w.end_array().end_object();
        bytes = w.take();
    }
    // The data folder may have moved since the records were read (a test's).
    if (!target || target != path()) return;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return;
    static std::atomic<uint64_t> serial{0};
    const std::string tmp = file_name_ + "." + std::to_string(::getpid()) + "." +
                            std::to_string(serial.fetch_add(1)) + ".tmp";
    if (!write_new_file(target->parent_path(), tmp, bytes, 0644)) return;
    fs::rename(target->parent_path() / tmp, *target, ec);
    if (ec) fs::remove(target->parent_path() / tmp, ec);
}

void KeptFileFacts::reload() {
    std::unique_lock lock(mu_);
    records_.clear();
    loaded_ = false;
    from_.reset();
    folder_.reset();
    changed_ = false;
}

}  // namespace tallow
