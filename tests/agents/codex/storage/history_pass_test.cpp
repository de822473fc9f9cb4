#include "agents/codex/storage/history_pass.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

const char* kItemsTable =
    "CREATE TABLE thread_items (thread_id TEXT, item_id TEXT, rollout_ordinal INTEGER, turn_id TEXT, "
    "created_at_ms INTEGER, item_json TEXT);";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// One row; `json` is an SQL value (a quoted text, or a literal of another type).
std::string insert_value(const std::string& thread, const std::string& json) {
    static int n = 0;
    ++n;
    return "INSERT INTO thread_items VALUES (" + thread + ", 'i" + std::to_string(n) + "', " + std::to_string(n) +
           ", NULL, 0, " + json + ");";
}
std::string insert(const std::string& thread, const std::string& json) {
    return insert_value(quoted(thread), quoted(json));
}

std::string user_item(const std::string& json_text) {
    return R"({"type":"userMessage","content":[{"type":"text","text":)" + json_text + "}]}";
}

std::set<std::string> sorted(const std::unordered_set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Every thread's counts equal those of the per-thread query, however the rows
// are split, odd rows included; a row SQL cannot count leaves the counting to
// that query and still lets the bytes be looked at.
TEST(CodexHistoryPass, CountsAsThePerThreadQueryOverEverySplit) {
    tmtest::TempDir dir;
    const fs::path db = dir.path() / "thread_history_3.sqlite";
    std::string sql = std::string(kItemsTable) + insert("a", user_item("\"x\"")) +
                      insert("b", R"({"type":"agentMessage","text":"y"})") + insert("a", R"({"type":"reasoning"})") +
                      insert("a", R"({"type":"\u0061gentMessage"})") + insert("b", R"({"type":"UserMessage"})") +
                      insert("c", R"({"type":"userMessage","type":"other"})") + insert("a", "{\"text\":\"h\xc3\xa9\"}") +
                      insert_value("'b'", "NULL") + insert_value("'b'", "x'7b2274797065223a22757365724d657373616765227d'") + insert_value("'c'", "42") +
                      insert_value("x'61'", quoted(R"({"type":"userMessage"})")) + insert("", R"({"type":"userMessage"})");
    tmtest::sql_exec(db, sql);
    auto conn = open_thread_history_db(dir.path());
    ASSERT_TRUE(conn && *conn);
    for (std::size_t ranges : {1, 2, 3, 5, 64}) {
        auto pass = read_history_pass(dir.path(), nullptr, ranges);
        ASSERT_TRUE(pass && pass->counts) << ranges;
        EXPECT_EQ(pass->counts->size(), 4u) << ranges;
        for (const char* id : {"a", "b", "c", "", "none"}) {
            auto it = pass->counts->find(id);
            const PaginatedCounts got = it == pass->counts->end() ? PaginatedCounts{} : it->second;
            EXPECT_EQ(got, paginated_summary_counts(conn->value().get(), id).value()) << ranges << " " << id;
        }
        EXPECT_TRUE(pass->can_hold.empty());  // no query
    }

    // JSON that SQL will not read: the list counts that thread itself (and
    // fails there); the bytes still tell which threads can hold a query.
    tmtest::sql_exec(db, insert("d", "{\"type\":") + insert("e", user_item("\"zebra\"")));
    const RawQuery query("zebra");
    auto pass = read_history_pass(dir.path(), &query, 2);
    ASSERT_TRUE(pass);
    EXPECT_FALSE(pass->counts);
    EXPECT_EQ(sorted(pass->can_hold), (std::set<std::string>{"e"}));
}

// Items that SQL and a strict JSON parser read differently, or whose type a
// name or text written with escapes hides: each counts as the per-thread
// query counts it, and one that SQL will not read leaves the counting to it.
TEST(CodexHistoryPass, CountsOddItemsAsSqlDoes) {
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    std::vector<std::string> items = {
        R"({"type":"userMessage"})",
        R"( {"type" : "agentMessage"} )",
        R"({"typ\u0065":"other","type":"userMessage"})",  // SQL matches names as written
        R"({"\u0074ype":"userMessage"})",
        R"({"t\u0079pe":"agentMessage","type":"x"})",
        R"({"ty\u0070e":"agentMessage"})",
        R"({"type":"user\u004dessage"})",
        R"({"type":"userMessage\u0000tail"})",  // SQL's text ends at the NUL
        R"({"type":"userMessage\u0000"})",
        R"({"type":"x","type":"userMessage"})",
        R"({"type":"userMessage","type":"x"})",
        R"({"a":{"type":"userMessage"}})",
        R"({"type":{"type":"userMessage"}})",
        R"({"type":["userMessage"]})",
        R"({"type":null})",
        R"({"type":1})",
        R"({"type":true})",
        R"(["userMessage"])",
        R"("userMessage")",
        R"({"type":"userMessage","n":1e400,"m":123456789012345678901234567890})",
        R"({"type":"agentMessage","s":"\ud800"})",        // a lone surrogate
        "{\"type\":\"userMessage\",\"s\":\"\xff\"}",  // not UTF-8
        std::string("{\"type\":\"userMessage\"}\0trailing", 31),
        "{\"type\":\"userMessage\",\"d\":" + deep + "}",
        "\t{\"type\":\"userMessage\"}\r\n",
        R"({"x":"\\u0074ype","type":"agentMessage"})",
        R"({"type":"Usermessage"})",
        // A first name written "type" as it is is the member both read first,
        // whatever escapes follow; one that only starts so is not.
        R"({"type":"agentMessage","t\u0079pe":"x"})",
        R"({"type" :"agentMessage","\u0074ype":"userMessage","type":"x"})",
        R"({"type":"\u0074ype","s":"\u0074\u0079\u0070\u0065"})",
        R"({"typeX":1,"t\u0079pe":"agentMessage"})",
        R"({"type\u0058":1,"t\u0079pe":"agentMessage"})",
    };
    // An escaped name at every place of a block the bytes are looked at in.
    for (int pad = 0; pad < 40; ++pad)
        items.push_back(R"({"pad":")" + std::string(pad, 'p') + R"(","t\u0079pe":"agentMessage"})");
    tmtest::TempDir dir;
    std::string sql = kItemsTable;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Blobs carry the bytes exactly, a NUL included.
        std::string hex;
        for (unsigned char c : items[i]) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        sql += insert_value(quoted("t" + std::to_string(i)), "CAST(x'" + hex + "' AS TEXT)");
    }
    tmtest::sql_exec(dir.path() / "thread_history_1.sqlite", sql);
    auto conn = open_thread_history_db(dir.path());
    ASSERT_TRUE(conn && *conn);
    auto pass = read_history_pass(dir.path(), nullptr, 3);
    ASSERT_TRUE(pass && pass->counts);
    uint64_t messages = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string id = "t" + std::to_string(i);
        auto want = paginated_summary_counts(conn->value().get(), id);
        ASSERT_TRUE(want) << items[i];
        EXPECT_EQ(pass->counts->at(id), *want) << items[i];
        messages += want->message_count;
    }
    EXPECT_GE(messages, 10u);  // the table holds messages of both readings

    // Items SQL will not read, some of which look like JSON at first.
    for (const std::string& bad : {std::string("{\"type\":\"userMessage\",}"), std::string("{\"type\":\"userMessage\"} x"),
                                   std::string("{\"type\":\"a\x01\"}"), std::string("{\"type\":01}"),
                                   std::string("\xef\xbb\xbf{\"type\":\"userMessage\"}"), std::string(""),
                                   std::string(2100, '[') + std::string(2100, ']')}) {
        tmtest::TempDir one;
        tmtest::sql_exec(one.path() / "thread_history_1.sqlite",
                         std::string(kItemsTable) + insert("good", user_item("\"zebra\"")) + insert("bad", bad));
        auto conn_one = open_thread_history_db(one.path());
        ASSERT_TRUE(conn_one && *conn_one);
        ASSERT_FALSE(paginated_summary_counts(conn_one->value().get(), "bad")) << bad;
        const RawQuery query("zebra");
        auto read = read_history_pass(one.path(), &query, 2);
        ASSERT_TRUE(read) << bad;
        EXPECT_FALSE(read->counts) << bad;
        EXPECT_EQ(sorted(read->can_hold), (std::set<std::string>{"good"})) << bad;
    }
}

// A thread can hold a query when each of its pieces is in one of its items,
// wherever the range boundaries fall, in any form the reader unescapes or
// lower-cases; or when an item holds the start of an edit the reader makes.
// Only items that can be user messages count.
TEST(CodexHistoryPass, TellsWhichThreadsCanHoldTheQuery) {
    tmtest::TempDir dir;
    std::string sql = kItemsTable;
    // Pieces in items of their own, far apart.
    sql += insert("split", user_item("\"Alpha first\""));
    for (int i = 0; i < 5; ++i) sql += insert("filler", user_item("\"nothing here\""));
    sql += insert("split", user_item("\"then OMEGA\""));
    sql += insert("half", user_item("\"alpha alone\""));
    sql += insert("escaped", user_item(R"("\u0041lph\u0061 \u212Amega")"));  // "Alpha Kmega", Kelvin sign
    sql += insert("escaped", user_item(R"("\u03a9mega")"));
    sql += insert("linked", user_item(R"("alp[x](docs/x.md)ha")"));
    sql += insert("clipboard", user_item(R"("/tmp/clipboard-1.png")"));
    // Only an item the reader takes as a user message gives a user text; one
    // the parser cannot read is looked at all the same.
    sql += insert("other-field", R"({"type":"agentMessage","text":"alpha omega"})");
    sql += insert("command-output", R"({"type":"commandExecution","aggregatedOutput":"alpha omega"})");
    sql += insert("last-type", R"({"type":"userMessage","text":"alpha omega","type":"agentMessage"})");
    sql += insert("escaped-type", R"({"t\u0079pe":"user\u004dessage","text":"alpha omega"})");
    sql += insert("unreadable", R"({"type":"agentMessage","text":"alpha omega",})");
    tmtest::sql_exec(dir.path() / "thread_history_1.sqlite", sql);

    const RawQuery query("alpha omega");
    const std::set<std::string> want = {"split", "linked", "clipboard", "escaped-type", "unreadable"};
    for (std::size_t ranges : {1, 2, 4, 100}) {
        auto pass = read_history_pass(dir.path(), &query, ranges);
        ASSERT_TRUE(pass) << ranges;
        EXPECT_EQ(sorted(pass->can_hold), want) << ranges;
    }
    // A search that no longer needs the pass stops it.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(read_history_pass(dir.path(), &query, 2, &stop));
    stop = false;
    EXPECT_TRUE(read_history_pass(dir.path(), &query, 2, &stop));
    const RawQuery kelvin("alpha kmega");
    EXPECT_EQ(sorted(read_history_pass(dir.path(), &kelvin)->can_hold),
              (std::set<std::string>{"escaped", "linked", "clipboard"}));
}

// A thread is whole when each of its rows reads as the hit read reads it and
// they lie in its order, across the splits too; a read told so answers as
// one that reads every row, until the database changes.
TEST(CodexHistoryPass, TellsWhichThreadsReadWhole) {
    tmtest::TempDir dir;
    const fs::path db = dir.path() / "thread_history_1.sqlite";
    // item id, place, turn, time, item: SQL values.
    auto row = [](const std::string& thread, const std::string& item, const std::string& place,
                  const std::string& turn, const std::string& time, const std::string& json) {
        return "INSERT INTO thread_items VALUES (" + quoted(thread) + ", " + item + ", " + place + ", " + turn + ", " +
               time + ", " + json + ");";
    };
    const std::string hit = quoted(user_item("\"the needle\"")), other = quoted(user_item("\"hay\""));
    struct Later {
        const char* thread;
        std::string item, place, turn, time, json;
    };
    const std::vector<Later> later = {
        {"whole", "'b'", "2", "'t'", "0", other},
        {"whole-same-place", "'b'", "1", "NULL", "0", other},
        {"not-json", "'b'", "2", "NULL", "0", "'{\"type\":'"},
        {"item-not-text", "'b'", "2", "NULL", "0", "x'7b7d'"},
        {"time-not-number", "'b'", "2", "NULL", "'x'", other},
        {"place-null", "'b'", "NULL", "NULL", "0", other},
        {"id-null", "NULL", "2", "NULL", "0", other},
        {"id-not-utf8", "CAST(x'ff' AS TEXT)", "2", "NULL", "0", other},
        {"turn-not-text", "'b'", "2", "x'00'", "0", other},
        {"turn-not-utf8", "'b'", "2", "CAST(x'c3' AS TEXT)", "0", other},
        {"earlier-place", "'b'", "0", "NULL", "0", other},
        {"same-place-earlier-id", "' '", "1", "NULL", "0", other},
        {"same-place-same-id", "'a'", "1", "NULL", "0", other},
    };
    std::string sql = kItemsTable;
    for (const Later& l : later)
        sql += row(l.thread, "'a'", "1", "NULL", "0", hit) + row(l.thread, l.item, l.place, l.turn, l.time, l.json);
    sql += row("no-hit", "'a'", "1", "NULL", "0", other);
    tmtest::sql_exec(db, sql);

    const RawQuery query("needle");
    const Result<std::vector<CodexThreadRow>> state = std::vector<CodexThreadRow>{};
    const PaginatedHistoryReader reader(dir.path());
    auto holds = [](const Msg& m, std::size_t) {
        return m.role == "user" && !m.blocks.empty() && m.blocks[0].text.value_or("").find("needle") != std::string::npos;
    };
    auto answer = [](const Result<std::vector<Msg>>& r) { return r ? std::to_string(r->size()) : r.error(); };
    for (std::size_t ranges : {1, 2, 4, 100}) {
        SCOPED_TRACE(ranges);
        auto pass = read_history_pass(dir.path(), &query, ranges);
        ASSERT_TRUE(pass && pass->whole);
        EXPECT_EQ(sorted(pass->whole->ids), (std::set<std::string>{"whole", "whole-same-place"}));
        EXPECT_EQ(pass->whole->state, db_state(db));
        for (const Later& l : later)
            EXPECT_EQ(answer(reader.read_until(l.thread, &state, holds, nullptr, &*pass->whole)),
                      answer(reader.read_until(l.thread, &state, holds)))
                << l.thread;
    }
    // Without a query, nothing is looked at.
    EXPECT_FALSE(read_history_pass(dir.path(), nullptr)->whole);
    const WholeThreads whole = *read_history_pass(dir.path(), &query)->whole;
    EXPECT_TRUE(whole.vouch_for("whole", db));
    // A long item makes the file grow, whatever the clock's grain.
    tmtest::sql_exec(db, row("no-hit", "'b'", "2", "NULL", "0", quoted(user_item("\"" + std::string(20000, 'y') + "\""))));
    EXPECT_FALSE(whole.vouch_for("whole", db));
}

TEST(CodexHistoryPass, NoneWithoutAReadableDatabase) {
    tmtest::TempDir dir;
    const RawQuery query("x");
    EXPECT_FALSE(read_history_pass(dir.path(), &query));
    tmtest::sql_exec(dir.path() / "thread_history_1.sqlite", "CREATE TABLE x (y);");
    EXPECT_FALSE(read_history_pass(dir.path(), &query));
    // Ids that the per-thread queries would not compare byte by byte.
    for (const char* column : {"thread_id", "thread_id INTEGER", "thread_id TEXT COLLATE NOCASE"}) {
        tmtest::TempDir odd;
        tmtest::sql_exec(odd.path() / "thread_history_1.sqlite",
                         std::string("CREATE TABLE thread_items (") + column + ", item_json TEXT);" +
                             "INSERT INTO thread_items VALUES ('a', '{}');");
        EXPECT_FALSE(read_history_pass(odd.path(), &query)) << column;
    }
    tmtest::TempDir utf16;
    tmtest::sql_exec(utf16.path() / "thread_history_1.sqlite", std::string("PRAGMA encoding = 'UTF-16le';") + kItemsTable);
    EXPECT_FALSE(read_history_pass(utf16.path(), &query));
    tmtest::TempDir empty;
    tmtest::sql_exec(empty.path() / "thread_history_1.sqlite", kItemsTable);
    auto pass = read_history_pass(empty.path(), &query);
    ASSERT_TRUE(pass && pass->counts);
    EXPECT_TRUE(pass->counts->empty());
    EXPECT_TRUE(pass->can_hold.empty());
}

// The counts a statistics run takes are read again once the database changes,
// or a newer one appears, and are remembered while neither happens.
TEST(CodexHistoryPass, RemembersCountsWhileTheDatabaseIsUnchanged) {
    tmtest::TempDir dir;
    EXPECT_EQ(remembered_history_counts(dir.path()), nullptr);
    const fs::path db = dir.path() / "thread_history_3.sqlite";
    tmtest::sql_exec(db, std::string(kItemsTable) + insert("a", user_item("\"x\"")));
    auto counts_of = [](const std::shared_ptr<const PaginatedCountTable>& table, const std::string& id) {
        auto it = table->find(id);
        return it == table->end() ? PaginatedCounts{} : it->second;
    };
    auto first = remembered_history_counts(dir.path());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(counts_of(first, "a").message_count, 1u);
    EXPECT_EQ(remembered_history_counts(dir.path()), first);  // nothing read again

    // A long item makes the file grow, whatever the clock's grain.
    tmtest::sql_exec(db, insert("a", user_item("\"" + std::string(20000, 'y') + "\"")));
    auto grown = remembered_history_counts(dir.path());
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(counts_of(grown, "a").message_count, 2u);
    EXPECT_EQ(*grown, *read_history_pass(dir.path(), nullptr)->counts);

    tmtest::sql_exec(dir.path() / "thread_history_4.sqlite", std::string(kItemsTable) + insert("b", user_item("\"z\"")));
    auto newer = remembered_history_counts(dir.path());
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(counts_of(newer, "a").message_count, 0u);
    EXPECT_EQ(counts_of(newer, "b").message_count, 1u);

    // Rows SQL will not read: no counts, as from the pass.
    tmtest::sql_exec(dir.path() / "thread_history_4.sqlite", insert("d", "{\"type\":" + std::string(20000, ' ')));
    EXPECT_EQ(remembered_history_counts(dir.path()), nullptr);
}
