#include "agents/codex/storage/kept_rollouts.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <simdjson.h>

#include "agents/codex/storage/rollout_access.hpp"
#include "agents/codex/storage/rollout_meta.hpp"
#include "util/bounded_cache.hpp"
#include "util/json_writer.hpp"
#include "util/kept_file_facts.hpp"

namespace tallow {

namespace {

// The facts of a record, each null until learned.
enum Fact : std::size_t { kMeta, kActivity, kSummary, kLater, kFacts };

KeptFileFacts& store() {
    static KeptFileFacts s("codex-rollouts-v2.json", kFacts);
    return s;
}

// A record's facts past the meta (JSON texts), back to back in one text: a
// listing sees every file of the home, and a text for each fact was as many
// allocations per file.
struct SeenFacts {
    std::string text;
    uint32_t end[kFacts] = {};  // where each fact ends in `text`; kMeta's is empty
    std::string_view get(std::size_t fact) const {
        const uint32_t from = fact == 0 ? 0 : end[fact - 1];
        return std::string_view(text).substr(from, end[fact] - from);
    }
    template <class Fact>
    void assign(const Fact* facts) {
        std::size_t bytes = 0;
        for (std::size_t i = kActivity; i < kFacts; ++i) bytes += facts[i].size();
        text.reserve(bytes);
        for (std::size_t i = kActivity; i < kFacts; ++i) {
            text.append(facts[i]);
            end[i] = static_cast<uint32_t>(text.size());
        }
    }
    void set(std::size_t fact, std::string_view json) {
        const uint32_t from = fact == 0 ? 0 : end[fact - 1], was = end[fact] - from;
        text.replace(from, was, json);
        for (std::size_t i = fact; i < kFacts; ++i) end[i] = end[i] - was + static_cast<uint32_t>(json.size());
    }
};
// The state each file was last seen at by a walk of this process, with the
// time and size the listing hands on with it. When the walk took the file's
// record whole, the record's other facts are kept here too, so that the
// listing's later look at them needs no second lookup in the store; whatever
// is kept of the file later is changed here as well.
struct Seen {
    FileState state;
    FileStamp stamp;
    bool has_facts = false;
    SeenFacts facts;
};
// In parts by the path's hash: a listing's threads see thousands of files at once.
// Looks take a table's lock shared: the listing's threads then look up each
// file's facts side by side, and with a plain lock they took turns often
// enough to put one of them to sleep dozens of times a listing.
struct SeenFiles {
    static constexpr std::size_t kParts = 16;
    // A path with the hash it was looked up by: neither the part nor its
    // table hashes the path again.
    struct Key {
        std::string text;
        std::size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const { return key.hash; }
        std::size_t operator()(const HashedKey& key) const { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        static std::string_view text_of(const Key& key) { return key.text; }
        static std::string_view text_of(const HashedKey& key) { return key.text; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return text_of(a) == text_of(b);
        }
    };
    struct alignas(64) Part {
        std::shared_mutex mu;
        std::unordered_map<Key, Seen, KeyHash, KeyEqual> files;
    } parts[kParts];
    Part& of(const HashedKey& key) { return parts[key.hash % kParts]; }
};
SeenFiles& seen() {
    static SeenFiles s;
    return s;
}

// `hashed` is `key`'s (only its hash is used once the key is moved).
void see(std::string key, const HashedKey& hashed, Seen now) {
    SeenFiles::Part& part = seen().of(hashed);
    std::lock_guard lock(part.mu);
    // A listing sees every file of the home: room for many at once, rather
    // than the table grown and its entries moved again step by step.
    if (part.files.empty()) part.files.reserve(1024);
    part.files.insert_or_assign(SeenFiles::Key{std::move(key), hashed.hash}, std::move(now));
}

// `facts`, when given, are the whole record's, taken at this state.
void see(std::string key, const HashedKey& hashed, const struct stat& st,
         std::vector<std::string>* facts = nullptr) {
    Seen now;
    now.state = file_state_of(st);
    now.stamp = stamp_of(st);
    if (facts) {
        now.has_facts = true;
        now.facts.assign(facts->data());
    }
    see(std::move(key), hashed, std::move(now));
}

// The state the file was seen at, when at this time and size; `look` is shown
// the fact's text, where it lies, when the walk kept it.
struct NoLook {
    void operator()(std::string_view) const {}
};
template <class Look = NoLook>
std::optional<FileState> seen_at(const HashedKey& key, int64_t modified_ms, uint64_t size, Fact fact = kMeta,
                                 Look look = {}) {
    SeenFiles::Part& part = seen().of(key);
    std::shared_lock lock(part.mu);
    auto it = part.files.find(key);
    if (it == part.files.end() || it->second.stamp.modified_ms != modified_ms || it->second.stamp.size != size)
        return std::nullopt;
    if (it->second.has_facts) look(it->second.facts.get(fact));
    return it->second.state;
}

// The fact as `parse` takes it from its JSON text, when the file was seen at
// this time and size and its record holds that state and has the fact. The
// last activity of every file of the home is looked up after the walk: its
// text is parsed where the walk left it, and the path is its own key, as
// most are, rather than copied into one.
template <class Parse>
auto kept_fact(std::string_view path, int64_t modified_ms, uint64_t size, Fact fact, Parse parse)
    -> decltype(parse(std::string_view())) {
    std::string made;
    const std::string_view key = is_path_cache_key(path) ? path : std::string_view(made = text_path_cache_key(path));
    const HashedKey hashed(key);
    decltype(parse(std::string_view())) out;
    bool looked = false;
    std::optional<FileState> state = seen_at(hashed, modified_ms, size, fact, [&](std::string_view json) {
        looked = true;
        if (json != "null") out = parse(json);
    });
    if (!state || looked) return out;
    std::optional<std::string> json = store().find_fact(hashed, *state, fact);
    if (!json || *json == "null") return std::nullopt;
    return parse(*json);
}

void keep_fact(std::string_view path, int64_t modified_ms, uint64_t size, Fact fact, std::string json) {
    const std::string key = text_path_cache_key(path);
    const HashedKey hashed(key);
    std::optional<FileState> state = seen_at(hashed, modified_ms, size);
    if (!state || !store().put_fact(key, *state, fact, json)) return;
    SeenFiles::Part& part = seen().of(hashed);
    std::lock_guard lock(part.mu);
    auto it = part.files.find(hashed);
    if (it != part.files.end() && it->second.has_facts && it->second.state == *state)
        it->second.facts.set(fact, json);
}

bool parse_fact(std::string_view json, simdjson::dom::array& out) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element v;
    return !parser.parse(json.data(), json.size(), true).get(v) && !v.get_array().get(out);
}

// The optional text of a fact array's element; false when neither text nor null.
bool text_or_null(simdjson::dom::element v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out = std::string(s);
    return true;
}

// The facts' texts are this program's own writing, and each row of the kept
// file was parsed whole when read: their usual forms are taken apart here
// without a second parse. Anything else (an escape in a text, say) goes to
// the parser, which has the last word.

// The meta as written: [id, cwd, text or null ×3], no text with an escape.
std::optional<CodexSessionMeta> plain_meta(std::string_view json) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']' || json.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::optional<std::string> fields[5];
    std::size_t at = 1;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) {
            if (at >= json.size() || json[at] != ',') return std::nullopt;
            ++at;
        }
        if (json.substr(at, 4) == "null") {
            at += 4;
            continue;
        }
        if (at >= json.size() || json[at] != '"') return std::nullopt;
        const std::size_t close = json.find('"', at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        fields[i] = std::string(json.substr(at + 1, close - at - 1));
        at = close + 1;
    }
    if (at != json.size() - 1 || !fields[0] || !fields[1]) return std::nullopt;
    return CodexSessionMeta{std::move(*fields[0]), std::move(*fields[1]), std::move(fields[2]), std::move(fields[3]),
                            std::move(fields[4])};
}

// The activity as written: [true or false, milliseconds].
std::optional<KeptActivity> plain_activity(std::string_view json) {
    KeptActivity out;
    std::size_t at = 0;
    if (json.starts_with("[true,")) {
        out.found = true;
        at = 6;
    } else if (json.starts_with("[false,")) {
        at = 7;
    } else {
        return std::nullopt;
    }
    if (json.size() <= at + 1 || json.back() != ']') return std::nullopt;
    const std::string_view digits = json.substr(at, json.size() - at - 1);
    if ((digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.ms);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

void write_text_or_null(JsonWriter& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

}  // namespace

std::optional<CodexSessionMeta> kept_rollout_meta(std::string_view path, const struct stat& st,
                                                  std::optional<KeptActivity>* activity) {
    std::string key = text_path_cache_key(path);
    const HashedKey hashed(key);
    // The record is looked at where the store holds it: only the facts kept
    // beside the state seen, and the meta's texts, are copied out of it.
    // What the look takes lies in one place, so that the look holds one
    // reference and is made without an allocation of its own.
    struct Taken {
        Seen now;
        std::optional<CodexSessionMeta> plain;
        std::string json;  // the meta when not in its plain form
    } taken;
    taken.now.state = file_state_of(st);
    taken.now.stamp = stamp_of(st);
    const bool kept = store().look_at_facts(hashed, taken.now.state, [&taken, activity](const std::string_view* facts) {
        taken.now.has_facts = true;
        taken.now.facts.assign(facts);
        if (!(taken.plain = plain_meta(facts[kMeta]))) taken.json = std::string(facts[kMeta]);
        // Only the form this program writes: any other is left to the
        // listing's own look, which parses it.
        if (activity) *activity = plain_activity(facts[kActivity]);
    });
    if (!kept && activity) activity->reset();
    see(std::move(key), hashed, std::move(taken.now));
    std::optional<CodexSessionMeta>& plain = taken.plain;
    const std::string& json = taken.json;
    if (!kept) return std::nullopt;
    if (plain) return std::move(plain);
    simdjson::dom::array a;
    if (!parse_fact(json, a) || a.size() != 5) return std::nullopt;
    CodexSessionMeta meta;
    std::string_view id, cwd;
    if (a.at(0).get_string().get(id) || a.at(1).get_string().get(cwd) ||
        !text_or_null(a.at(2).value_unsafe(), meta.timestamp) ||
        !text_or_null(a.at(3).value_unsafe(), meta.parent_thread_id) ||
        !text_or_null(a.at(4).value_unsafe(), meta.spawn_parent_id))
        return std::nullopt;
    meta.id = std::string(id);
    meta.cwd = std::string(cwd);
    return meta;
}

void keep_rollout_meta(std::string_view path, const struct stat& st, const CodexSessionMeta& meta) {
    const std::string key = text_path_cache_key(path);
    JsonWriter w;
    w.begin_array().string(meta.id).string(meta.cwd);
    write_text_or_null(w, meta.timestamp);
    write_text_or_null(w, meta.parent_thread_id);
    write_text_or_null(w, meta.spawn_parent_id);
    w.end_array();
    std::vector<std::string> facts{w.take(), "null", "null", "null"};
    store().put(key, KeptFileFacts::Record{file_state_of(st), facts});
    see(key, HashedKey(key), st, &facts);
}

void saw_rollout(std::string_view path, const struct stat& st) {
    std::string key = text_path_cache_key(path);
    const HashedKey hashed(key);
    see(std::move(key), hashed, st);
}

bool kept_rollout_facts(std::string_view path, const struct stat& st) {
    std::string key = text_path_cache_key(path);
    const HashedKey hashed(key);
    std::optional<std::vector<std::string>> facts = store().find_facts(hashed, file_state_of(st));
    // A compressed file's last activity is never kept nor asked for: the
    // listing ranks such a file by its thread's or its own time. Asking for
    // it anyway made every walk take each compressed file's summary again,
    // line by line, though the record held it.
    const bool compressed = is_compressed_rollout_text(path);
    bool all = facts.has_value();
    for (std::size_t i = kMeta; all && i < kLater; ++i)
        all = (*facts)[i] != "null" || (i == kActivity && compressed);
    see(std::move(key), hashed, st, facts ? &*facts : nullptr);
    return all;
}

std::optional<KeptActivity> kept_rollout_activity(std::string_view path, int64_t modified_ms, uint64_t size) {
    return kept_fact(path, modified_ms, size, kActivity, [](std::string_view json) -> std::optional<KeptActivity> {
        if (auto plain = plain_activity(json)) return plain;
        simdjson::dom::array a;
        KeptActivity out;
        if (!parse_fact(json, a) || a.size() != 2 || a.at(0).get_bool().get(out.found) ||
            a.at(1).get_uint64().get(out.ms))
            return std::nullopt;
        return out;
    });
}

std::optional<RolloutSummary> kept_rollout_summary(std::string_view path, int64_t modified_ms, uint64_t size) {
    return kept_fact(path, modified_ms, size, kSummary, [](std::string_view json) -> std::optional<RolloutSummary> {
        simdjson::dom::array a;
        RolloutSummary out;
        std::string_view title;
        if (!parse_fact(json, a) || a.size() != 3 || a.at(0).get_string().get(title) ||
            !text_or_null(a.at(1).value_unsafe(), out.recorded_name) || a.at(2).get_uint64().get(out.message_count))
            return std::nullopt;
        out.prompt_title = std::string(title);
        return out;
    });
}

void keep_rollout_activity(std::string_view path, int64_t modified_ms, uint64_t size, KeptActivity activity) {
    JsonWriter w;
    w.begin_array().boolean(activity.found).uint(activity.ms).end_array();
    keep_fact(path, modified_ms, size, kActivity, w.take());
}

void keep_rollout_summary(std::string_view path, int64_t modified_ms, uint64_t size, const RolloutSummary& summary) {
    JsonWriter w;
    w.begin_array().string(summary.prompt_title);
    write_text_or_null(w, summary.recorded_name);
    w.uint(summary.message_count).end_array();
    keep_fact(path, modified_ms, size, kSummary, w.take());
}

std::optional<KeptLaterLines> kept_rollout_later_lines(std::string_view path, const struct stat& st) {
    std::optional<std::string> json = store().find_fact(text_path_cache_key(path), file_state_of(st), kLater);
    simdjson::dom::array a;
    KeptLaterLines out;
    if (!json || !parse_fact(*json, a) || a.size() != 2 || a.at(1).get_bool().get(out.decodes)) return std::nullopt;
    if (uint64_t from = 0; !a.at(0).is_null()) {
        if (a.at(0).get_uint64().get(from)) return std::nullopt;
        out.no_images_from = from;
    }
    return out;
}

void keep_rollout_later_lines(std::string_view path, const struct stat& st, const KeptLaterLines& later) {
    const std::string key = text_path_cache_key(path);
    const FileState state = file_state_of(st);
    JsonWriter w;
    w.begin_array();
    if (later.no_images_from) w.uint(*later.no_images_from);
    else w.null();
    w.boolean(later.decodes).end_array();
    std::string json = w.take();
    if (!store().put_fact(key, state, kLater, json)) return;
    const HashedKey hashed(key);
    SeenFiles::Part& part = seen().of(hashed);
    std::lock_guard lock(part.mu);
    auto it = part.files.find(hashed);
    if (it != part.files.end() && it->second.has_facts && it->second.state == state)
        it->second.facts.set(kLater, json);
}

void read_kept_rollouts() { store().prepare(); }

void save_kept_rollouts() { store().save(); }

std::function<void()> take_kept_rollouts_for_saving() { return store().take_for_saving(); }

void reload_kept_rollouts() {
    store().reload();
    for (SeenFiles::Part& part : seen().parts) {
        std::lock_guard lock(part.mu);
        part.files.clear();
    }
}

}  // namespace tallow
