// Codex's databases with any content. The first byte chooses the form:
// 0 the rest fills rows of the state and paginated-history tables (values of
// any SQLite type, columns present or not), so that odd values reach the
// readers; 1 and 2 the rest as the state or paginated-history database file
// as it is. Every command that reads them must answer, and a reply that
// succeeds must be JSON.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_home.hpp"

namespace {

// Relative to the Codex home. The same path is written to disk, bound into rows and read back, and
// its trailing id matches the third entry of kIds, so a random row can point at a file that
// exists.
constexpr const char* kRollout = "sessions/2026/01/02/rollout-2026-01-02T03-04-05-019c0000-0000-7000-8000-000000000001.jsonl";

// Aborts on failure, which the fuzzer counts as a crash. The SQL passed here is therefore built
// from fixed names only; fuzzed bytes go in through bound parameters.
void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// One value of any storage class; texts favour the few ids and paths that
// make rows meet each other.
void bind_any(sqlite3_stmt* st, int col, FuzzedDataProvider& in, const std::string& codex) {
    static const char* const kIds[] = {"t1", "t2", "019c0000-0000-7000-8000-000000000001", ""};
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: sqlite3_bind_null(st, col); break;
        case 1: sqlite3_bind_int64(st, col, in.ConsumeIntegral<int64_t>()); break;
        case 2: sqlite3_bind_double(st, col, in.ConsumeFloatingPoint<double>()); break;
        case 3: {
            const std::string b = in.ConsumeRandomLengthString(64);
            // SQLITE_TRANSIENT makes SQLite copy the bytes: the local string is gone by the time
            // fill steps the statement. The literals in kIds outlive it, so they can be bound as
            // SQLITE_STATIC.
            sqlite3_bind_blob(st, col, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
        }
        case 4: sqlite3_bind_text(st, col, kIds[in.ConsumeIntegralInRange<int>(0, 3)], -1, SQLITE_STATIC); break;
        case 5: {
            const std::string p = codex + "/" + kRollout;
            sqlite3_bind_text(st, col, p.c_str(), -1, SQLITE_TRANSIENT);
            break;
        }
        default: {
            const std::string t = in.ConsumeRandomLengthString(512);
            sqlite3_bind_text(st, col, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
    }
}

// Creates one table with a subset of the columns and inserts up to four rows. The columns are
// declared without a type, so SQLite keeps each value in the storage class it was bound with. The
// column list must not be empty.
void fill(sqlite3* db, const std::string& table, const std::vector<std::string>& columns, FuzzedDataProvider& in,
          const std::string& codex) {
    std::string create = "CREATE TABLE " + table + " (", insert = "INSERT INTO " + table + " VALUES (";
    std::vector<std::string> kept;
    // The first column is kept without drawing a bool, so CREATE TABLE has at least one column.
    for (const auto& c : columns)
        if (c == columns[0] || in.ConsumeBool()) kept.push_back(c);  // later Codex versions add columns
    // Keeping id and cwd gives "(id, cwd" and "(?, ?"; the closing parenthesis is added where each
    // statement is used.
    for (size_t i = 0; i < kept.size(); ++i) {
        create += (i ? ", " : "") + kept[i];
        insert += i ? ", ?" : "?";
    }
    exec(db, create + ")");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
    const int rows = in.ConsumeIntegralInRange<int>(0, 4);
    for (int r = 0; r < rows; ++r) {
        // SQLite numbers parameters from 1. Every parameter is bound again for each row, so
        // nothing carries over from the row before.
        for (size_t i = 0; i < kept.size(); ++i) bind_any(st, static_cast<int>(i + 1), in, codex);
        sqlite3_step(st);
        // Without the reset, the binds for the next row would be refused.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// The file must not hold these tables yet, or CREATE TABLE fails and aborts; the caller empties
// the directory first.
void build(const std::filesystem::path& file, FuzzedDataProvider& in, const std::string& codex,
           const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; BEGIN");  // a scratch file: no syncs
    // A draw of 0 out of 0 to 7 leaves the table out. An exhausted provider returns the minimum,
    // so very short inputs give databases with no tables.
    for (const auto& [name, columns] : tables)
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0) fill(db, name, columns, in, codex);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Returning -1 keeps the input out of the corpus, and the check makes data[0] valid below.
    if (size == 0) return -1;
    auto& home = tmfuzz::Home::get();
    const std::string codex = home.codex().string();
    std::error_code ec;
    // The home is shared by all inputs, so files from the last one must go before this one is
    // built.
    std::filesystem::remove_all(home.codex(), ec);
    std::filesystem::create_directories(home.codex() / "sessions/2026/01/02");
    home.write(std::string(".codex/") + kRollout,
               R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":"019c0000-0000-7000-8000-000000000001","cwd":"/w"}})"
               "\n");
    // A first byte of 7 gives form 1, for example.
    const int form = data[0] % 3;
    FuzzedDataProvider in(data + 1, size - 1);
    if (form == 0) {
        build(home.codex() / "state_5.sqlite", in, codex,
              {{"threads",
                {"id", "rollout_path", "cwd", "title", "created_at", "created_at_ms", "updated_at", "updated_at_ms",
                 "archived", "source", "thread_source", "model"}},
               {"thread_spawn_edges", {"parent_thread_id", "child_thread_id"}}});
        build(home.codex() / "thread_history_1.sqlite", in, codex,
              {{"thread_items", {"thread_id", "item_json", "created_at_ms", "turn_id", "item_id", "rollout_ordinal"}},
               {"thread_history_projection_state", {"thread_id"}}});
    } else {
        const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
        home.write(form == 1 ? ".codex/state_5.sqlite" : ".codex/thread_history_1.sqlite", bytes);
    }

    home.list("codex", true);
    // The two thread ids are among those bind_any favours, so generated rows can match them.
    for (const std::string path : {std::string("codex://t1"), std::string("codex://t2"), codex + "/" + kRollout})
        home.read("codex", path);
    bool ok = false;
    const std::string r = home.call(
        "read_child_session",
        nlohmann::json{{"agent", "codex"}, {"parentPath", codex + "/" + kRollout}, {"childThreadId", "t2"}}, &ok);
    tmfuzz::require_json(r, ok);
    return 0;
}
