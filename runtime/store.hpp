// What the review runtime keeps between starts, in one SQLite database
// ("review-runtime/runtime.db", WAL, owner-only): the review model settings
// (whether a key is set, never the key: that lives in the keyring or its own file), the captures, the runs with their progress, the finished
// reports and the benchmark comparisons with their reviews. One connection,
// one lock: every call runs whole under it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallow::runtime {

struct ModelSettings {
    std::string baseUrl;
    std::string modelId;
    bool hasKey = false;
    uint64_t version = 0;
};

struct CaptureRow {
    std::string id;
    std::string agent;
    std::string sessionPath;
};

// A run as kept: its progress is the JSON text of what is done so far.
struct RunRow {
    std::string id;
    std::string captureId;
    uint64_t modelVersion = 0;
    std::string promptVersion;
    std::optional<std::string> question;
    std::string state;
    std::optional<std::string> failureCode;
    uint64_t completed = 0;
    uint64_t total = 0;
    std::string progress;
};

enum class Put { Stored, Same, Conflict };

class Store {
public:
    // Opens (making it when missing, owner-only) the database file.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::expected<ModelSettings, std::string> settings();
    // `dropLegacyKey`: the key changed or was cleared, so a key an older
    // runtime left in the clear goes (see drop_legacy_key); else it stays
    // until it is moved to where keys are kept.
    std::expected<void, std::string> save_settings(const ModelSettings& s, bool dropLegacyKey);
    // A key that an older runtime kept in the clear in this database.
    std::expected<std::optional<std::string>, std::string> legacy_key();
    // Once that key is safe elsewhere: its column blanked and the bytes it
    // left in the file and its journal overwritten.
    std::expected<void, std::string> drop_legacy_key();

    std::expected<void, std::string> add_capture(const CaptureRow& c);

    std::expected<std::optional<RunRow>, std::string> run(const std::string& id);
    std::expected<void, std::string> put_run(const RunRow& r);
    // Every run still going becomes "INTERRUPTED" (after a stop, or at start
    // for runs a crash left behind).
    std::expected<void, std::string> interrupt_open_runs();

    // A finished report with its history entry; also the run's final row, in
    // one transaction.
    std::expected<void, std::string> finish_run(const RunRow& r, const std::string& agent,
                                                const std::string& sessionPath, const std::string& entry,
                                                const std::string& report);
    std::expected<std::optional<std::string>, std::string> report(const std::string& id);
    // History entries newest first; agent and session filter when given.
    std::expected<std::vector<std::string>, std::string> reports(const std::optional<std::string>& agent,
                                                                 const std::optional<std::string>& sessionPath,
                                                                 uint64_t offset, uint64_t limit);

    // A comparison under its id; the same id with other content is a conflict.
    std::expected<Put, std::string> put_benchmark(const std::string& id, const std::string& canonical,
                                                  const std::string& body);
    std::expected<std::optional<std::string>, std::string> benchmark(const std::string& id);
    std::expected<std::vector<std::string>, std::string> benchmarks(uint64_t offset, uint64_t limit);
    // The review of a comparison: none when the comparison is unknown; an
    // empty optional inside when no review was saved.
    std::expected<std::optional<std::optional<std::string>>, std::string> benchmark_review(const std::string& id);
    std::expected<bool, std::string> put_benchmark_review(const std::string& id, const std::string& review);

    // Held by a stop so that nothing writes after the runs were marked.
    std::mutex& lock() { return mutex_; }
    // interrupt_open_runs for a caller that holds lock().
    void interrupt_open_runs_locked();

private:
    using Value = std::variant<std::nullptr_t, int64_t, std::string>;
    using Row = std::vector<Value>;
    explicit Store(sqlite3* db) : db_(db) {}
    std::expected<void, std::string> checkpoint_locked();
    std::expected<void, std::string> exec(const char* sql, const std::vector<Value>& binds,
                                          const std::function<void(const Row&)>& each = {});
    sqlite3* db_;
    std::mutex mutex_;
};

}  // namespace tallow::runtime
