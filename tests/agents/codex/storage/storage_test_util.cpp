#include "storage_test_util.hpp"

#include <sqlite3.h>
#include <stdexcept>
#include <zstd.h>

#include "agents/codex/storage/rollout_access.hpp"

namespace tmtest {

std::string zstd_compress(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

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
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite: " + msg);
}

}  // namespace tmtest
