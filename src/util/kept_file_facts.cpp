#include "util/kept_file_facts.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <simdjson.h>

#include "util/dirs.hpp"
#include "util/file_write.hpp"
#include "util/regular_file.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStateFields = 6;  // path, size, modifiedNs, changedNs, device, inode

// A row's path and state; false when the row is not [path, size, modifiedNs,
// changedNs, device, inode, fact…] with `fact_count` facts.
bool row_state(simdjson::dom::element row, std::size_t fact_count, simdjson::dom::array& a, std::string_view& path,
               FileState& state) {
    if (row.get_array().get(a) || a.size() != kStateFields + fact_count) return false;
    auto it = a.begin();
    return !(*it).get_string().get(path) && !(*++it).get_uint64().get(state.size) &&
           !(*++it).get_int64().get(state.modifiedNs) && !(*++it).get_int64().get(state.changedNs) &&
           !(*++it).get_uint64().get(state.device) && !(*++it).get_uint64().get(state.inode);
}

// The facts of a row as a whole parse gives them: each value without spaces.
std::vector<std::string> minified_facts(const simdjson::dom::array& a) {
    std::vector<std::string> facts;
    facts.reserve(a.size() - kStateFields);
    std::size_t i = 0;
    for (simdjson::dom::element v : a)
        if (i++ >= kStateFields) facts.push_back(simdjson::minify(v));
    return facts;
}

// The end of the JSON value that begins at `at` in `text`: an array or
// object ends at the bracket that closes it, outside strings; a string at its
// closing quote; anything else before the next comma or closing bracket, or
// at the end of the text. npos when the text ends inside a string, array or
// object. Only where values begin and end is found here: the values are
// checked where they are parsed.
std::size_t value_end(std::string_view text, std::size_t at) {
    static constexpr auto kMarks = [] {
        std::array<bool, 256> marks{};
        for (const char c : std::string_view("\"[]{},")) marks[static_cast<unsigned char>(c)] = true;
        return marks;
    }();
    std::size_t depth = 0;
    bool in_string = false;
    for (; at < text.size(); ++at) {
        // Between strings (numbers, literals, spaces) only the marks count:
        // the bytes up to the next one are passed over.
        if (!in_string) {
            while (at < text.size() && !kMarks[static_cast<unsigned char>(text[at])]) ++at;
            if (at == text.size()) break;
        }
        const char c = text[at];
        if (in_string) {
            // Strings are most of a row: their end is searched for, not
            // walked to. A quote ends the string unless an odd run of
            // backslashes comes before it.
            const std::size_t begin = at;
            for (;;) {
                const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
                if (!quote) return std::string_view::npos;
                at = static_cast<const char*>(quote) - text.data();
                std::size_t slashes = 0;
                while (at - slashes > begin && text[at - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
                ++at;
            }
            in_string = false;
            if (depth == 0) return at + 1;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (c == ',' && depth == 0) {
            return at;
        }
    }
    return depth == 0 && !in_string ? text.size() : std::string_view::npos;
}

// The rows of the kept file as its writer lays them out: {"files":[ROW,ROW…]}
// with ROW an array, each given to `row` as its own text, in order. False
// when the text is laid out otherwise; the rows seen by then were given.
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
        const std::size_t begin = at;
        at = value_end(text, at);
        if (at == std::string_view::npos) return false;
        if (!row(text.substr(begin, at - begin))) return false;
    }
}

// Splits "F1,F2,…" into `count` facts as the writer lays them out (no space
// between or inside them but in strings); false when the text is not so.
bool split_written(std::string_view text, std::size_t count, std::string_view* out) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') return false;
            ++at;
        }
        const std::size_t end = value_end(text, at);
        if (end == std::string_view::npos || end == at) return false;
        out[i] = text.substr(at, end - at);
        at = end;
    }
    return at == text.size();
}

// Whether a fact's text as written may differ from what a whole parse gives
// for it: a space outside its strings, an escape in one, a number with a
// fraction or an exponent (each written back in one form). Such a fact is
// taken as the parse gives it.
bool differs_from_parsed(std::string_view text) {
    if (text.find('\\') != std::string_view::npos) return true;
    // Without an escape each string ends at the next quote: its bytes (most
    // of a row) are searched past, not looked at one by one.
    char before = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            at = text.find('"', at + 1);
            if (at == std::string_view::npos) return false;
            before = '"';
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '.') return true;
        if ((c == 'e' || c == 'E') && before >= '0' && before <= '9') return true;
        before = c;
    }
    return false;
}

}  // namespace

KeptFileFacts::KeptFileFacts(std::string file_name, std::size_t fact_count, std::size_t max_entries)
    : fact_count_(fact_count), max_entries_(max_entries), place_(std::move(file_name)) {}

namespace {

// The data folder's "listing" folder. A listing looks it up for every file
// (the folder may have moved since the last look: a test's does), so it is
// worked out again only when a variable it is found from has changed.
// Each thread first compares the variables with those it saw last, without
// a lock: a listing's threads look the folder up for every file at once. A
// thread takes the folder anew once another worked it out again, so that all
// hand out the same one. Handed out as the thread's own copy: comparing it
// with the store's takes no count of its users, which both threads of a
// listing would otherwise change for every file.
const std::shared_ptr<const fs::path>& listing_folder() {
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
    // The four looked for in one pass over the environment, each as getenv
    // finds it (its first entry), rather than a pass for each: a listing
    // looks the folder up for every file.
    static constexpr auto kLengths = [] {
        std::array<std::size_t, std::size(kNames)> lengths{};
        for (std::size_t i = 0; i < std::size(kNames); ++i) lengths[i] = std::char_traits<char>::length(kNames[i]);
        return lengths;
    }();
    const char* now[std::size(kNames)] = {};
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        for (std::size_t i = 0; i < std::size(kNames); ++i)
            if (!now[i] && text[0] == kNames[i][0] && std::strncmp(text, kNames[i], kLengths[i]) == 0 &&
                text[kLengths[i]] == '=')
                now[i] = text + kLengths[i] + 1;
    }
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

bool KeptFilePlace::current() const { return loaded_ && listing_folder() == folder_; }

bool KeptFilePlace::moved() {
    std::shared_ptr<const fs::path> folder = listing_folder();
    if (loaded_ && folder == folder_) return false;
    folder_ = folder;
    std::optional<fs::path> p;
    if (folder) p = *folder / name_;
    if (loaded_ && p == from_) return false;
    loaded_ = true;
    from_ = std::move(p);
    return true;
}

bool KeptFilePlace::still_there() const {
    auto folder = listing_folder();
    return from_ && folder && *from_ == *folder / name_;
}

bool KeptFilePlace::replace(std::string_view bytes) const {
    if (!still_there()) return false;
    const fs::path& target = *from_;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    static std::atomic<uint64_t> serial{0};
    const std::string tmp =
        name_ + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
    // What is kept here (titles, working folders, prompts' texts) is copied
    // out of the user's sessions: readable by the user alone.
    if (!write_new_file(target.parent_path(), tmp, bytes, 0600)) return false;
    fs::rename(target.parent_path() / tmp, target, ec);
    if (ec) fs::remove(target.parent_path() / tmp, ec);
    return !ec;
}

void KeptFilePlace::forget() {
    loaded_ = false;
    from_.reset();
    folder_.reset();
}

// Anything unreadable is left out: a damaged file as a whole, a damaged row
// alone.
void KeptFileFacts::load() {
    if (!place_.moved()) return;
    records_.clear();
    keys_.clear();
    text_.clear();
    changed_ = false;
    const std::optional<fs::path>& p = place_.read_from();
    if (!p) return;
    auto file = open_regular_file(*p);
    if (!file) return;
    const auto size = static_cast<std::size_t>(file->st.st_size);
    text_.resize(size + simdjson::SIMDJSON_PADDING);
    uint64_t got = 0;
    if (!pread_fully(file->fd.get(), text_.data(), size, 0, got)) return text_.clear();
    const std::string_view text(text_.data(), got);
    simdjson::dom::parser parser;
    // Keyed by the path as the file has it when it needed no unescaping.
    auto key_of = [&](std::string_view path, std::string_view raw) -> std::string_view {
        if (raw.size() > path.size() + 2 && raw[1] == '"' && raw[path.size() + 2] == '"' &&
            raw.substr(2, path.size()) == path)
            return raw.substr(2, path.size());
        return keys_.emplace_back(path);
    };
    // Row by row, as the writer lays them out: one parse of the whole file
    // takes memory about ten times its size, which a new process first has
    // to be given, and that cost more than the parse. Each row is parsed to
    // check it, and its facts are left in the file's bytes (copying them out
    // for every row cost more than the parse): a new process asks for a few.
    // A row that is not JSON leaves out the file as a whole, as the whole
    // parse does. Any other layout is parsed whole.
    // Room for about as many rows as the file's size allows (a row is its
    // path, five numbers and the facts: a few hundred bytes), rather than the
    // table grown and its records linked again step by step as they come.
    records_.reserve(size / 256);
    const bool laid_out = for_each_laid_out_row(text, [&](std::string_view row) {
        simdjson::dom::element element;
        simdjson::dom::array a;
        std::string_view path;
        FileState state;
        // The rest of the file and its padding lie after each row.
        if (parser.parse(row.data(), row.size(), false).get(element)) return false;
        if (!row_state(element, fact_count_, a, path, state)) return true;
        // The facts follow the six fields of the state: the path, then five
        // numbers. A row whose facts are all as a whole parse gives them (no
        // space outside strings, no escape, no fraction) holds them as
        // written, with a comma at the top level between each two.
        std::size_t at = value_end(row, 1);
        for (std::size_t i = 1; i < kStateFields && at < row.size(); ++i) at = row.find(',', at + 1);
        const bool as_written = at < row.size() && !differs_from_parsed(row.substr(at + 1, row.size() - at - 2));
        const std::string_view written = as_written ? row.substr(at + 1, row.size() - at - 2) : std::string_view();
        const std::string_view key = key_of(path, row);
        if (as_written) records_.insert_or_assign(key, Kept(state, written, {}, false));
        else records_.insert_or_assign(key, Kept(state, {}, minified_facts(a), false));
        return true;
    });
    if (laid_out) return;
    records_.clear();
    keys_.clear();
    simdjson::dom::element root;
    simdjson::dom::array files;
    if (parser.parse(text_.data(), text.size(), false).get(root) || root["files"].get_array().get(files)) return;
    records_.reserve(files.size());
    for (simdjson::dom::element row : files) {
        simdjson::dom::array a;
        std::string_view path;
        FileState state;
        if (!row_state(row, fact_count_, a, path, state)) continue;
        records_.insert_or_assign(keys_.emplace_back(path), Kept(state, {}, minified_facts(a), false));
    }
}

std::vector<std::string> KeptFileFacts::facts_of(const Kept& kept) const {
    if (!kept.own.empty()) return kept.own;
    std::vector<std::string_view> views(fact_count_);
    split_written(kept.written, fact_count_, views.data());  // checked when read
    return std::vector<std::string>(views.begin(), views.end());
}

std::string KeptFileFacts::fact_of(const Kept& kept, std::size_t fact) const {
    if (!kept.own.empty()) return kept.own[fact];
    std::size_t at = 0;
    for (std::size_t i = 0; i < fact; ++i) at = value_end(kept.written, at) + 1;  // checked when read
    return std::string(kept.written.substr(at, value_end(kept.written, at) - at));
}

template <class Look>
auto KeptFileFacts::looked_up(const HashedKey& key, Look look) -> decltype(look(std::declval<const Kept&>())) {
    auto in_records = [&]() -> decltype(look(std::declval<const Kept&>())) {
        auto it = records_.find(key);
        if (it == records_.end()) return std::nullopt;
        it->second.used.store(true, std::memory_order_relaxed);
        return look(it->second);
    };
    {
        std::shared_lock lock(mu_);
        if (place_.current()) return in_records();
    }
    std::unique_lock lock(mu_);
    load();
    return in_records();
}

std::optional<KeptFileFacts::Record> KeptFileFacts::find(const std::string& key) {
    return looked_up(HashedKey(key), [&](const Kept& k) -> std::optional<Record> { return Record{k.state, facts_of(k)}; });
}

std::optional<std::string> KeptFileFacts::find_fact(const std::string& key, const FileState& state, std::size_t fact) {
    return find_fact(HashedKey(key), state, fact);
}

std::optional<std::string> KeptFileFacts::find_fact(const HashedKey& key, const FileState& state, std::size_t fact) {
    if (fact >= fact_count_) return std::nullopt;
    return looked_up(key, [&](const Kept& k) -> std::optional<std::string> {
        if (!(k.state == state)) return std::nullopt;
        return fact_of(k, fact);
    });
}

bool KeptFileFacts::look_at_facts(const std::string& key, const FileState& state,
                                  const std::function<void(const std::string_view* facts)>& look) {
    return look_at_facts(HashedKey(key), state, look);
}

bool KeptFileFacts::look_at_facts(const HashedKey& key, const FileState& state,
                                  const std::function<void(const std::string_view* facts)>& look) {
    return looked_up(key, [&](const Kept& k) -> std::optional<bool> {
        if (!(k.state == state)) return std::nullopt;
        constexpr std::size_t kOnStack = 8;
        if (!k.own.empty() || fact_count_ > kOnStack) {
            const std::vector<std::string> facts = facts_of(k);
            const std::vector<std::string_view> views(facts.begin(), facts.end());
            look(views.data());
        } else {
            std::string_view views[kOnStack];
            split_written(k.written, fact_count_, views);  // checked when read
            look(views);
        }
        return true;
    }).has_value();
}

std::optional<std::vector<std::string>> KeptFileFacts::find_facts(const std::string& key, const FileState& state) {
    return find_facts(HashedKey(key), state);
}

std::optional<std::vector<std::string>> KeptFileFacts::find_facts(const HashedKey& key, const FileState& state) {
    return looked_up(key, [&](const Kept& k) -> std::optional<std::vector<std::string>> {
        if (!(k.state == state)) return std::nullopt;
        return facts_of(k);
    });
}

void KeptFileFacts::prepare() {
    {
        std::shared_lock lock(mu_);
        if (place_.current()) return;
    }
    std::unique_lock lock(mu_);
    load();
}

void KeptFileFacts::put(std::string key, Record record) {
    if (record.facts.size() != fact_count_) return;
    std::unique_lock lock(mu_);
    load();
    auto it = records_.find(key);
    if (it == records_.end()) it = records_.emplace(keys_.emplace_back(std::move(key)), Kept({}, {}, {}, true)).first;
    it->second = Kept(record.state, {}, std::move(record.facts), true);
    changed_ = true;
}

bool KeptFileFacts::put_fact(const std::string& key, const FileState& state, std::size_t fact, std::string json) {
    if (fact >= fact_count_) return false;
    std::unique_lock lock(mu_);
    load();
    auto it = records_.find(key);
    if (it == records_.end() || !(it->second.state == state)) return false;
    Kept& kept = it->second;
    if (kept.own.empty()) {
        if (fact_of(kept, fact) == json) {
            kept.used = true;
            return true;
        }
        kept.own = facts_of(kept);
    }
    if (kept.own[fact] != json) {
        kept.own[fact] = std::move(json);
        changed_ = true;
    }
    it->second.used = true;
    return true;
}

void KeptFileFacts::save() {
    if (std::function<void()> write = take_for_saving()) write();
}

std::function<void()> KeptFileFacts::take_for_saving() {
    std::string bytes;
    std::optional<KeptFilePlace> place;
    {
        std::unique_lock lock(mu_);
        if (!changed_) return {};
        place = place_;
        changed_ = false;
        const bool all = records_.size() <= max_entries_;
        // Rows in the order of their keys, not the table's: a listing looks
        // its files up folder by folder in path order, and a new process's
        // table then holds the records it looks at one after another in the
        // order it read them (in the table's order each lookup fell on memory
        // far from the last one's).
        std::vector<const decltype(records_)::value_type*> rows;
        rows.reserve(records_.size());
        for (const auto& row : records_)
            if ((all || row.second.used) && is_valid_utf8(row.first)) rows.push_back(&row);
        std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        JsonWriter w;
        w.begin_object().key("files").begin_array();
        for (const auto* row : rows) {
            const auto& [key, kept] = *row;
            const FileState& s = kept.state;
            w.begin_array().string(key).uint(s.size).int64(s.modifiedNs).int64(s.changedNs);
            w.uint(s.device).uint(s.inode);
            if (kept.own.empty()) w.raw(kept.written);  // the facts as read, commas between
            else
                for (const std::string& fact : kept.own) w.raw(fact);
            w.end_array();
        }
        w.end_array().end_object();
        bytes = w.take();
    }
    // The data folder may have moved since the records were read (a test's).
    return [place = std::move(*place), bytes = std::move(bytes)] { place.replace(bytes); };
}

void KeptFileFacts::reload() {
    std::unique_lock lock(mu_);
    records_.clear();
    keys_.clear();
    text_.clear();
    place_.forget();
    changed_ = false;
}

}  // namespace tallow
