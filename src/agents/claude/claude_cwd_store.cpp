#include "agents/claude/claude_cwd_store.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <simdjson.h>

#include "util/dirs.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace tallow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "claude-cwd-v2.json";
constexpr std::size_t kMaxEntries = 100000;

struct Kept {
    ClaudeCwdEntry entry;
    bool used = false;  // looked up or stored by this process
};

struct Store {
    std::mutex mu;
    bool loaded = false;
    std::optional<fs::path> from;  // the kept file the entries were read from
    bool changed = false;
    std::unordered_map<std::string, Kept> entries;
};

Store& store() {
    static Store s;
    return s;
}

std::optional<fs::path> store_path() {
    auto data = app_data_dir();
    if (!data) return std::nullopt;
    return *data / "listing" / std::string(kFileName);
}

// One kept file: [path, size, modifiedNs, changedNs, device, inode, wholeEnd,
// stopped, cwd or null, mark, result or null].
std::optional<std::pair<std::string, ClaudeCwdEntry>> entry_of(simdjson::dom::element row) {
    simdjson::dom::array a;
    if (row.get_array().get(a) || a.size() != 11) return std::nullopt;
    std::string_view path, mark;
    ClaudeCwdEntry e;
    auto text_or_null = [&](size_t i, std::optional<std::string>& out) {
        simdjson::dom::element v = a.at(i).value_unsafe();
        if (v.is_null()) return true;
        std::string_view s;
        if (v.get_string().get(s)) return false;
        out = std::string(s);
        return true;
    };
    if (a.at(0).get_string().get(path) || a.at(1).get_uint64().get(e.state.size) ||
        a.at(2).get_int64().get(e.state.modifiedNs) || a.at(3).get_int64().get(e.state.changedNs) ||
        a.at(4).get_uint64().get(e.state.device) || a.at(5).get_uint64().get(e.state.inode) ||
        a.at(6).get_uint64().get(e.facts.wholeEnd) || a.at(7).get_bool().get(e.facts.stopped) ||
        !text_or_null(8, e.facts.cwd) || a.at(9).get_string().get(mark) || !text_or_null(10, e.result))
        return std::nullopt;
    e.facts.mark = std::string(mark);
    return std::pair{std::string(path), std::move(e)};
}

// Reads the kept file, again when the data folder moved (each test has its
// own); anything unreadable is left out, a damaged file as a whole.
void load(Store& s) {
    auto path = store_path();
    if (s.loaded && path == s.from) return;
    s.loaded = true;
    s.from = path;
    s.entries.clear();
    s.changed = false;
    if (!path) return;
    simdjson::padded_string bytes;
    if (simdjson::padded_string::load(path->string()).get(bytes)) return;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::array files;
    if (parser.parse(bytes).get(root) || root["files"].get_array().get(files)) return;
    for (simdjson::dom::element row : files)
        if (auto e = entry_of(row)) s.entries.insert_or_assign(std::move(e->first), Kept{std::move(e->second), false});
}

void write_text_or_null(JsonWriter& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

}  // namespace

std::optional<ClaudeCwdEntry> find_claude_cwd(const std::string& key) {
    Store& s = store();
    std::lock_guard lock(s.mu);
    load(s);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    it->second.used = true;
    return it->second.entry;
}

void remember_claude_cwd(std::string key, ClaudeCwdEntry entry) {
    Store& s = store();
    std::lock_guard lock(s.mu);
    load(s);
    s.entries.insert_or_assign(std::move(key), Kept{std::move(entry), true});
    s.changed = true;
}

void save_claude_cwds() {
    Store& s = store();
    std::string bytes;
    std::optional<fs::path> path;
    {
        std::lock_guard lock(s.mu);
        if (!s.changed) return;
        path = s.from;
        s.changed = false;
        // Past the limit, only the files this process looked at are kept.
        const bool all = s.entries.size() <= kMaxEntries;
        JsonWriter w;
        w.begin_object().key("files").begin_array();
        for (const auto& [path, kept] : s.entries) {
            if (!(all || kept.used) || !is_valid_utf8(path)) continue;
            const ClaudeCwdEntry& e = kept.entry;
            w.begin_array().string(path).uint(e.state.size).int64(e.state.modifiedNs).int64(e.state.changedNs);
            w.uint(e.state.device).uint(e.state.inode).uint(e.facts.wholeEnd).boolean(e.facts.stopped);
            write_text_or_null(w, e.facts.cwd);
            w.string(e.facts.mark);
            write_text_or_null(w, e.result);
            w.end_array();
        }
        w.end_array().end_object();
        bytes = w.take();
    }
    if (!path || path != store_path()) return;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return;
    static std::atomic<uint64_t> serial{0};
    const std::string tmp = std::string(kFileName) + "." + std::to_string(::getpid()) + "." +
                            std::to_string(serial.fetch_add(1)) + ".tmp";
    if (!write_new_file(path->parent_path(), tmp, bytes, 0644)) return;
    fs::rename(path->parent_path() / tmp, *path, ec);
    if (ec) fs::remove(path->parent_path() / tmp, ec);
}

void reload_claude_cwds() {
    Store& s = store();
    std::lock_guard lock(s.mu);
    s.entries.clear();
    s.loaded = false;
    s.from.reset();
    s.changed = false;
}

}  // namespace tallow
