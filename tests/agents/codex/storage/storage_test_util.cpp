/*
 * Points the test process at a scratch home before the tests run, and gives the storage tests
 * their fixtures and read-back helpers. The environment is registered by a static initialiser, so
 * a test need not call anything to get it. The helpers report failure by throwing
 * `std::runtime_error`, which fails the running test without an assertion at the call.
 */
#include "storage_test_util.hpp"

#include <sqlite3.h>
#include <stdexcept>
#include <zstd.h>

#include <gtest/gtest.h>
#include <memory>

#include "agents/codex/storage/rollout_access.hpp"
#include "support/test_support.hpp"

namespace tmtest {

namespace {

// Every test of this binary runs with its home, data folder and agent folders
// pointing into a scratch folder, so that nothing here can read the real home.
class ScratchHomeEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        const std::string home = dir_->path().string();
        const std::string data = (dir_->path() / "data").string();
        env_.push_back(std::make_unique<ScopedEnv>("TALLOWMERE_TEST_HOME", home.c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home.c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("TALLOWMERE_DATA_DIR", data.c_str()));
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CODEX_ROLLOUT_TRACE_ROOT", "OTEL_LOG_RAW_API_BODIES"})
            env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    void TearDown() override {
        // The variables go first, so that none of them is still held when the folder they name is
        // removed.
        env_.clear();
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// googletest takes ownership of the environment and deletes it, so nothing here may. The pointer
// exists only to run the registration.
[[maybe_unused]] ::testing::Environment* const kScratchHome =
    ::testing::AddGlobalTestEnvironment(new ScratchHomeEnvironment);

}  // namespace


std::vector<std::string> read_rollout_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    auto reader = tallow::open_codex_rollout(path);
    if (!reader) throw std::runtime_error(reader.error().text);
    std::string line;
    for (;;) {
        auto more = (*reader)->read_line(line);
        if (!more) throw std::runtime_error(more.error());
        if (!*more) break;
        lines.push_back(line);
    }
    return lines;
}

// The arguments are pasted in unescaped, so a quote or backslash in one of them would break the
// JSON. `payload` stays open until the last line, whose `}}` closes it and then the record.
std::string meta_line(const std::string& id, const std::string& timestamp, const std::string& cwd) {
    std::string payload = "{\"id\":\"" + id + "\",\"cwd\":\"" + cwd + "\"";
    if (!timestamp.empty()) payload += ",\"timestamp\":\"" + timestamp + "\"";
    return "{\"timestamp\":\"2020-01-01T00:00:00Z\",\"type\":\"session_meta\",\"payload\":" + payload + "}}";
}

void sql_exec(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) throw std::runtime_error("sqlite open");
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    // The message belongs to SQLite and is copied before it is freed; freeing null, as after a
    // success, does nothing. The connection is closed before the result is checked, so failed SQL
    // does not leave it open.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + msg);
}

}  // namespace tmtest
