/*
 * Keeps the price table in a JSON file with a time stamp, and holds the last refresh error and the
 * running flag in memory. Loading reads the file under a size limit, parses it strictly and then
 * judges its age; one bad entry rejects the whole file. Writing serialises the table, fills a
 * temporary file and renames it into place. The status joins the error and the flag with the model
 * count and generation of the installed table.
 */
#include "stats/pricing_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <openssl/rand.h>
#include <simdjson.h>

#include "util/dirs.hpp"
#include "util/file_write.hpp"
#include "util/regular_file.hpp"

namespace fs = std::filesystem;

namespace tallow {

namespace {

constexpr const char* kCacheName = "model-pricing-v5.json";

// Never destroyed: a refresh thread may record its failure during exit.
std::mutex& g_error_lock = *new std::mutex;
std::optional<std::string>& g_last_error = *new std::optional<std::string>;
std::atomic<bool> g_refresh_running{false};

int64_t unix_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A random version 4 UUID, lower-case and hyphenated; empty when the system
// gives no random bytes.
std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return {};
    // The high half of byte 6 becomes 4, the version (0xab turns into 0x4b); the next line sets
    // the top two bits of byte 8 to 10, the variant.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the groups 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// Reads a whole regular file of at most kMaxPricingBytes, never through a link.
std::optional<std::string> read_small_file(const fs::path& path) {
    struct stat st {};
    // A first check by name only. The file can change before it is opened, so the open refuses a
    // link again and the loop below counts the bytes really read.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxPricingBytes)
        return std::nullopt;
    auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!file) return std::nullopt;
    std::string bytes;
    // One byte beyond the limit makes an oversized file show itself: exactly kMaxPricingBytes
    // passes, one more fills the buffer and is refused.
    bytes.resize(size_t(kMaxPricingBytes) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file->fd.get(), bytes.data() + got, bytes.size() - got);
        // A read cut short by a signal is repeated; a short read just continues until 0 marks the
        // end.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += size_t(n);
    }
    if (got > kMaxPricingBytes) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

// The members of an object, refusing one whose keys repeat.
bool unique_keys(simdjson::dom::object obj) {
    std::unordered_set<std::string_view> seen;
    // The parser keeps repeated keys and a lookup by name gives the first, so a repeat would
    // otherwise pass unnoticed.
    for (auto field : obj)
        if (!seen.insert(field.key).second) return false;
    return true;
}

std::optional<double> number(simdjson::dom::element v) {
    double d = 0;
    // Integers are taken too, so a price written as 3 reads as 3.0; a quoted "3" is refused.
    if (!v.is_number() || v.get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
}

std::optional<ModelCosts> cached_costs(simdjson::dom::element v) {
    simdjson::dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS || !unique_keys(obj)) return std::nullopt;
    ModelCosts c;
    // The two arrays run in parallel: the name at an index belongs to the pointer at the same
    // index. All four prices are required.
    double* prices[] = {&c.input, &c.output, &c.cache_write, &c.cache_read};
    const char* names[] = {"input", "output", "cache_write", "cache_read"};
    for (int i = 0; i < 4; ++i) {
        simdjson::dom::element p;
        if (obj[names[i]].get(p) != simdjson::SUCCESS) return std::nullopt;
        auto d = number(p);
        if (!d) return std::nullopt;
        *prices[i] = *d;
    }
    simdjson::dom::element ctx;
    // Optional: without it the default of ModelCosts stays. If present it must be an integer from
    // 0 to UINT32_MAX; a negative number fails in get_uint64 and 3.0 fails the type test.
    if (obj["context"].get(ctx) == simdjson::SUCCESS) {
        uint64_t n = 0;
        if (!(ctx.is_int64() || ctx.is_uint64()) || ctx.get_uint64().get(n) != simdjson::SUCCESS || n > UINT32_MAX)
            return std::nullopt;
        c.context = uint32_t(n);
    }
    return c;
}

}  // namespace

std::optional<fs::path> pricing_cache_path() {
    auto data = app_data_dir();
    if (!data) return std::nullopt;
    const fs::path folder = *data / "pricing";
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        // A missing folder is accepted, because write_pricing_cache needs the path before it
        // creates the folder. Any other error gives no path.
        if (errno != ENOENT) return std::nullopt;
    } else if (!S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return folder / kCacheName;
}

// The key names must stay the same as those parse_pricing_cache and cached_costs look up, or a
// written file is rejected when read.
std::string serialize_pricing_cache(const PricingCacheFile& file) {
    JsonWriter w;
    w.begin_object().key("timestamp_secs").uint(file.timestamp_secs).key("data").begin_object();
    for (const auto& [model, c] : file.data) {
        w.key(model).begin_object();
        w.key("input").dbl(c.input).key("output").dbl(c.output);
        w.key("cache_write").dbl(c.cache_write).key("cache_read").dbl(c.cache_read);
        w.key("context").uint(c.context).end_object();
    }
    w.end_object().end_object();
    return w.take();
}

std::optional<PricingCacheFile> parse_pricing_cache(std::string_view bytes) {
    // Elements and key views point into the parser's memory, so it must outlive them. The input is
    // copied into a padded string because the parser reads past the end of the text.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(bytes)).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS || !unique_keys(obj)) return std::nullopt;
    PricingCacheFile file;
    simdjson::dom::element ts;
    if (obj["timestamp_secs"].get(ts) != simdjson::SUCCESS || !(ts.is_int64() || ts.is_uint64()) ||
        ts.get_uint64().get(file.timestamp_secs) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object data;
    if (obj["data"].get_object().get(data) != simdjson::SUCCESS || !unique_keys(data)) return std::nullopt;
    for (auto [key, value] : data) {
        auto costs = cached_costs(value);
        if (!costs) return std::nullopt;
        // The key is copied, since its view ends with the parser.
        file.data.emplace(std::string(key), *costs);
    }
    return file;
}

std::optional<CachedPrices> load_pricing_cache(const fs::path& path) { return load_pricing_cache(path, unix_now_secs()); }

std::optional<CachedPrices> load_pricing_cache(const fs::path& path, int64_t now_secs) {
    auto bytes = read_small_file(path);
    if (!bytes) return std::nullopt;
    auto file = parse_pricing_cache(*bytes);
    if (!file) return std::nullopt;
    // A clock before 1970 makes every cache stale; a time stamp in the future
    // counts as age 0.
    bool fresh = false;
    if (now_secs >= 0) {
        const uint64_t now = uint64_t(now_secs);
        const uint64_t age = now > file->timestamp_secs ? now - file->timestamp_secs : 0;
        // With a stamp of 1000, the table is fresh at 87399 (age 86399) and stale at 87400. A
        // stale table is still returned, marked as such.
        fresh = age < kPricingCacheFreshSecs;
    }
    return CachedPrices{std::move(file->data), fresh};
}

void write_pricing_cache(const PriceTable& table) {
    auto path = pricing_cache_path();
    if (!path) return;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return;
    // The folder must still be a plain one now that it exists.
    path = pricing_cache_path();
    if (!path) return;
    const int64_t now = unix_now_secs();
    const std::string bytes = serialize_pricing_cache({now > 0 ? uint64_t(now) : 0, table});
    // read_small_file would refuse a larger file, so the old cache is kept instead.
    if (bytes.size() > kMaxPricingBytes) return;
    const std::string uuid = random_uuid();
    if (uuid.empty()) return;
    // In the same folder, because a rename replaces its target in one step only within one file
    // system. The random name keeps two writers apart.
    const fs::path tmp = path->parent_path() / ("model-pricing-v5." + uuid + ".tmp");
    // O_EXCL makes the open fail if the name exists, so no existing file is written to.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // Flushed before the rename; otherwise a crash could leave the final name on incomplete
    // contents.
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Kept apart from the line above so that the descriptor is closed even when writing failed.
    const bool closed = ::close(fd) == 0;
    // The folder is checked once more right before the rename. If any step failed, the temporary
    // file is removed and the old cache stays.
    if (!written || !closed || !pricing_cache_path() || ::rename(tmp.c_str(), path->c_str()) != 0)
        ::unlink(tmp.c_str());
}

void set_pricing_error(std::optional<std::string> text) {
    std::lock_guard lock(g_error_lock);
    g_last_error = std::move(text);
}

// Given by reference so that a caller can test and set the flag in one atomic step.
std::atomic<bool>& pricing_refresh_running() { return g_refresh_running; }

// The values are read one after another, not under a common lock, so an install in between can
// pair an older count with a newer generation.
PricingStatus read_pricing_status() {
    PricingStatus s;
    s.modelCount = pricing_model_count();
    s.loaded = s.modelCount > 0;
    {
        std::lock_guard lock(g_error_lock);
        s.lastError = g_last_error;
    }
    s.fetching = g_refresh_running.load();
    s.generation = pricing_generation();
    return s;
}

void write_json(JsonWriter& w, const PricingStatus& s) {
    // lastError is written as null when there is none, so the object has the same keys each time.
    w.begin_object().key("loaded").boolean(s.loaded).key("fetching").boolean(s.fetching).key("lastError");
    if (s.lastError)
        w.string(*s.lastError);
    else
        w.null();
    w.key("modelCount").uint(s.modelCount).key("generation").uint(s.generation).end_object();
}

}  // namespace tallow
