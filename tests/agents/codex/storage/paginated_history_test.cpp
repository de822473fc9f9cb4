/*
 * Checks how threads kept in a Codex SQLite history database become messages, along with the UTC
 * time text those messages carry. The history tests build a small database in a temporary home,
 * read it back and compare order, text, locators and errors; the item tests pass JSON straight to
 * the conversion, with no database. The later tests hold one reader, used again and again, to what
 * fresh reads or SQL itself give, and pin down when a read may stop early. Lookup errors are
 * checked while a home is still empty, so those checks have to come before the database is
 * written.
 */
#include "agents/codex/storage/paginated_history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <thread>

#include "agents/codex/items/agent_blocks.hpp"
#include "agents/codex/items/thread_items.hpp"
#include "agents/codex/storage/history_items.hpp"
#include "util/utc_text.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// The column order matters: paginated_insert gives its values by position, so a column moved here
// has to move there too.
const char* kPaginatedItemsTable =
    "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
    "item_id TEXT, rollout_ordinal INTEGER);";

// Both arguments go into the JSON unescaped, so they must not hold quotes, backslashes or control
// characters. An empty id is still written as "id":"", which lets a test see the row's item_id
// take its place.
std::string paginated_user_item(const std::string& id, const std::string& text) {
    return "{\"type\":\"userMessage\",\"id\":\"" + id + "\",\"content\":[{\"type\":\"text\",\"text\":\"" + text + "\"}]}";
}

// An empty turn becomes SQL NULL, not an empty string, and so stands for a row without a turn.
// Just the JSON is escaped; thread, turn and item id must not contain a single quote.
std::string paginated_insert(const std::string& thread, const std::string& json, int64_t created, const std::string& turn,
                   const std::string& item_id, int64_t ordinal) {
    std::string escaped;
    // A single quote inside an SQL literal is written twice, or the statement would end in the
    // middle of the JSON.
    for (char c : json) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    return "INSERT INTO thread_items VALUES ('" + thread + "', '" + escaped + "', " + std::to_string(created) + ", " +
           (turn.empty() ? std::string("NULL") : "'" + turn + "'") + ", '" + item_id + "', " +
           std::to_string(ordinal) + ");";
}

// A simdjson element points into its parser's memory and lasts until that parser's next parse. The
// parser outlives the call here, and the element is used up before another call can parse again.
std::optional<Msg> convert(const std::string& json) {
    static thread_local simdjson::dom::parser parser;
    return projection_item_message(parser.parse(json).value());
}

// A block without text gives "", so it still takes a place in the list and a comparison shows
// where it stood. A message without blocks adds nothing.
std::vector<std::string> texts(const std::vector<Msg>& msgs) {
    std::vector<std::string> out;
    for (const Msg& m : msgs)
        for (const Block& b : m.blocks) out.push_back(b.text.value_or(""));
    return out;
}

}  // namespace

TEST(CodexUtcText, FloorDivisionAndRange) {
    EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
    // Division that rounds toward zero would give second 0 and a remainder of -1. Rounding down
    // gives second -1 and 999 ms, the last millisecond of 1969.
    EXPECT_EQ(format_utc_millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_utc_millis(1700000000123), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(format_utc_millis(INT64_MAX), std::nullopt);
    EXPECT_EQ(format_utc_millis(INT64_MIN), std::nullopt);
    // Still far below the range, at a value where arithmetic on the milliseconds is close to
    // wrapping round; the answer has to be no text, not a wrong date.
    EXPECT_EQ(format_utc_millis(INT64_MIN + 999), std::nullopt);
    // The ends of the calendar's range, and one millisecond beyond each.
    EXPECT_EQ(format_utc_millis(8210298412799999), "+262143-12-31T23:59:59.999Z");
    EXPECT_EQ(format_utc_millis(8210298412800000), std::nullopt);
    // Years of more than four digits carry a sign. This value is an exact midnight, so one
    // millisecond less falls into the year before, which is out of range.
    EXPECT_EQ(format_utc_millis(-8334601228800000), "-262143-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_millis(-8334601228800001), std::nullopt);
}

TEST(CodexPaginatedHistory, ReadsItemsInOrderWithProjectionLocators) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    EXPECT_EQ(read_paginated_history(home, "t").error(), "Codex paginated history database not found");
    // The id is checked before the database is looked for: none exists yet, but the dot in the id
    // is what gets reported.
    EXPECT_EQ(read_paginated_history(home, "a.b").error(), "Invalid Codex history path");

    const fs::path db = home / "thread_history_2.sqlite";
    // Thread 't' has five rows stored out of order. Two share ordinal 5, and their item ids
    // compare as text, so "10" comes before "9" and "ten" before "nine". The state table decides
    // which threads exist: 'empty' is listed without items, 'other' has an item but is not listed.
    tmtest::sql_exec(db, std::string(kPaginatedItemsTable) + "CREATE TABLE thread_history_projection_state (thread_id TEXT);" +
                             "INSERT INTO thread_history_projection_state VALUES ('t'), ('empty');" +
                             paginated_insert("t", paginated_user_item("", "nine"), 0, "turn-1", "9", 5) +
                             paginated_insert("t", paginated_user_item("own", "ten"), -1, "", "10", 5) +
                             paginated_insert("t", paginated_user_item("", "first"), 1700000000123, "turn-0", "it-7", 1) +
                             paginated_insert("t", "{\"type\":\"contextCompaction\"}", 0, "", "c", 2) +
                             paginated_insert("t", "{\"type\":\"reasoning\",\"model\":\"x\"}", 0, "", "r", 6) +
                             paginated_insert("other", paginated_user_item("", "not listed"), 0, "", "o", 1));
    // Two rows with one id and different models show that the first row wins.
    tmtest::sql_exec(home / "state_1.sqlite",
                     "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, model TEXT);"
                     "INSERT INTO threads VALUES ('t', '/r', '/c', 'gpt-5'), ('t', '/r2', '/c', 'gpt-4');");

    auto msgs = read_paginated_history(home, "t");
    ASSERT_TRUE(msgs.has_value()) << msgs.error();
    // Five rows give four messages, because the compaction item at ordinal 2 yields none.
    ASSERT_EQ(msgs->size(), 4u);
    EXPECT_EQ(texts(*msgs), (std::vector<std::string>{"first", "ten", "nine", ""}));
    const Msg& first = (*msgs)[0];
    // The item's own id is empty, so the row's item_id serves as uuid; the message "ten" further
    // down has an id, "own", which wins over its row's "10".
    EXPECT_EQ(first.uuid, "it-7");
    EXPECT_EQ(first.timestamp, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(first.turnId, "turn-0");
    EXPECT_EQ(first.role, "user");
    EXPECT_EQ(first.model, std::nullopt);
    EXPECT_TRUE(first.msgId.empty());
    // The locator holds the canonical database path, so the expected path is resolved as well; a
    // temporary directory may itself be reached through a link. After it come thread, turn, item
    // id and ordinal, enough to find the row again.
    EXPECT_EQ(first.sourceLocator,
              TranscriptLocator(CodexProjectionLocator{fs::canonical(db).string(), "t", "turn-0", "it-7", 1}));
    EXPECT_EQ((*msgs)[1].uuid, "own");
    EXPECT_EQ((*msgs)[1].timestamp, "1969-12-31T23:59:59.999Z");
    EXPECT_EQ((*msgs)[1].turnId, std::nullopt);
    EXPECT_EQ((*msgs)[3].role, "assistant");
    // The model comes from the thread's state row, not from the "x" inside the item, and goes to
    // the assistant message while the user message has none.
    EXPECT_EQ((*msgs)[3].model, "gpt-5");
    // A request that reads many threads looks their state rows up by id: the
    // first row of an id still gives the model.
    const auto rows = read_state_threads(home);
    ASSERT_TRUE(rows.has_value());
    const FirstStateRows by_id = first_state_rows(*rows);
    // With no predicate to stop at, the read covers the whole thread and has to equal the plain
    // read, whether the state rows are passed in or looked up by the reader.
    EXPECT_EQ(PaginatedHistoryReader(home).read_until("t", &rows, nullptr, &by_id).value(), *msgs);

    // A listed thread without items is an empty history, not an error; items without a listing, as
    // for 'other', are an error.
    EXPECT_EQ(read_paginated_history(home, "empty").value().size(), 0u);
    EXPECT_EQ(read_paginated_history(home, "other").error(), "Codex paginated history not found for this session");

    auto conn = open_thread_history_db(home);
    // Two layers to check: the outer result tells whether opening failed, the inner optional
    // whether there is a connection. Both must hold before the handle is taken.
    ASSERT_TRUE(conn.has_value() && conn->has_value());
    EXPECT_EQ(paginated_thread_ids(conn->value().get()).value(), (std::unordered_set<std::string>{"t", "empty"}));
}

TEST(CodexPaginatedHistory, SchemasWithoutOptionalPartsAndFailures) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    // This older shape has no turn_id column and no projection state table, so a thread is known
    // by its items alone. The row of 'bad' holds JSON cut off after a key.
    tmtest::sql_exec(home / "thread_history_1.sqlite",
                     "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, item_id TEXT, "
                     "rollout_ordinal INTEGER);"
                     "INSERT INTO thread_items VALUES ('t', '{\"type\":\"agentMessage\",\"author\":null,\"phase\":"
                     "\"final_answer\",\"text\":\"x\"}', 5, 'a', 1);"
                     "INSERT INTO thread_items VALUES ('bad', '{\"type\":', 5, 'a', 1);");
    auto msgs = read_paginated_history(home, "t");  // no state database: no model
    ASSERT_TRUE(msgs.has_value()) << msgs.error();
    for (const Msg& m : *msgs) {
        // A missing column has to read like a NULL one: no turn in the message, and none in the
        // locator below.
        EXPECT_EQ(m.turnId, std::nullopt);
        EXPECT_EQ(m.model, std::nullopt);
        // The stored phase "final_answer" is shortened to "final" on the way into the message.
        EXPECT_EQ(m.phase, "final");
        ASSERT_TRUE(m.sourceLocator.has_value());
        EXPECT_EQ(std::get<Boxed<CodexProjectionLocator>>(*m.sourceLocator)->turnId, std::nullopt);
    }
    auto bad = read_paginated_history(home, "bad");
    ASSERT_FALSE(bad.has_value());
    // The tail of the message is the JSON parser's own wording, so just the prefix is compared.
    EXPECT_TRUE(bad.error().starts_with("Invalid Codex history item: ")) << bad.error();

    // A database lying outside the home through a link.
    tmtest::TempDir other;
    tmtest::sql_exec(other.path() / "h.sqlite", kPaginatedItemsTable);
    fs::create_symlink(other.path() / "h.sqlite", home / "thread_history_9.sqlite");
    // The linked table is empty, and a thread without rows or listing is an error. A successful
    // read therefore shows that version 1 answered and not the higher number 9.
    EXPECT_TRUE(read_paginated_history(home, "t").has_value());  // passed over by the newest-version search

    tmtest::TempDir third;
    // Opening does not look at the tables, so this database opens and the missing table shows up
    // at the first query, with a different prefix for the id list and for the counts.
    tmtest::sql_exec(third.path() / "thread_history_1.sqlite", "CREATE TABLE x (y);");
    auto conn = open_thread_history_db(third.path());
    ASSERT_TRUE(conn.has_value() && conn->has_value());
    auto ids = paginated_thread_ids(conn->value().get());
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), "Unsupported Codex history schema: no such table: thread_items");
    auto counts = paginated_summary_counts(conn->value().get(), "t");
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(), "Cannot read Codex history summary: no such table: thread_items");
}

TEST(CodexPaginatedHistory, SummaryCountsMessagesAndBytes) {
    tmtest::TempDir dir;
    // The accented letter takes two bytes, so a size counted in characters would come out one
    // short. The last type differs from a user message just in its capital letter.
    const std::vector<std::string> items = {paginated_user_item("", "h\xc3\xa9"), "{\"type\":\"agentMessage\",\"text\":\"x\"}",
                                            "{\"type\":\"reasoning\"}", "{\"type\":\"UserMessage\"}"};
    std::string sql = kPaginatedItemsTable;
    uint64_t bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        sql += paginated_insert("t", items[i], 0, "", std::to_string(i), int64_t(i));
        // The size covers the JSON of the four items, including the two that do not count as
        // messages.
        bytes += items[i].size();
    }
    tmtest::sql_exec(dir.path() / "thread_history_1.sqlite", sql);
    auto conn = open_thread_history_db(dir.path());
    ASSERT_TRUE(conn.has_value() && conn->has_value());
    // Two messages: the userMessage and the agentMessage. The reasoning item and the capitalised
    // UserMessage add to the bytes alone.
    EXPECT_EQ(paginated_summary_counts(conn->value().get(), "t").value(), (PaginatedCounts{2, bytes}));
    // An unknown thread gives zeros here, where reading its history would fail.
    EXPECT_EQ(paginated_summary_counts(conn->value().get(), "none").value(), (PaginatedCounts{0, 0}));
    EXPECT_EQ(paginated_thread_ids(conn->value().get()).value(), (std::unordered_set<std::string>{"t"}));
}

TEST(CodexHistoryItems, ItemKinds) {
    EXPECT_EQ(convert("{\"type\":\"userMessage\",\"content\":[]}"), std::nullopt);
    // Content that comes down to nothing, be it an empty list, an empty text or no content at all,
    // gives no message rather than an empty one.
    EXPECT_EQ(convert("{\"type\":\"userMessage\",\"content\":[{\"type\":\"text\",\"text\":\"\"}]}"), std::nullopt);
    EXPECT_EQ(convert("{\"type\":\"userMessage\"}"), std::nullopt);
    EXPECT_EQ(convert("{\"type\":\"contextCompaction\"}"), std::nullopt);
    EXPECT_EQ(convert("{\"type\":7}"), std::nullopt);
    EXPECT_EQ(convert("{\"text\":\"no type\"}"), std::nullopt);

    auto image = convert("{\"type\":\"userMessage\",\"content\":[{\"type\":\"input_image\",\"image_url\":\"data:x\"},"
                         "{\"type\":\"image\",\"imageUrl\":null,\"path\":\"/p.png\"},"
                         "{\"type\":\"localImage\",\"path\":\"/l.png\"},{\"type\":\"image\",\"url\":\"\"}]}");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->role, "user");
    // Four parts give three blocks. The second is dropped: its imageUrl is null, and the path of
    // an "image" part is not used as a source, while that of a "localImage" is. An empty url still
    // makes a block, with an empty source.
    ASSERT_EQ(image->blocks.size(), 3u);
    EXPECT_EQ(image->blocks[0].kind, "image");
    EXPECT_EQ(image->blocks[0].imageSrc(), "data:x");
    EXPECT_EQ(image->blocks[0].text, std::nullopt);
    EXPECT_EQ(image->blocks[1].imageSrc(), "/l.png");
    EXPECT_EQ(image->blocks[2].imageSrc(), "");

    // The doubled backslashes put \n escapes into the JSON, which the parser turns into real line
    // breaks. Of the whole wrapper, just the text between the follow-up tags may reach the
    // message.
    const std::string wrapped =
        "[Deferred follow-up from the user]\\nContinue and fully complete the original task already in progress "
        "first.\\nDo not interrupt it, change its direction, or begin the follow-up below yet.\\nOnly after the "
        "original task is complete, process this follow-up in the order received:\\n<follow-up>\\ninner request\\n"
        "</follow-up>";
    auto deferred = convert("{\"type\":\"userMessage\",\"content\":[{\"type\":\"input_text\",\"text\":\"" + wrapped +
                            "\"}]}");
    ASSERT_TRUE(deferred.has_value());
    ASSERT_EQ(deferred->blocks.size(), 1u);
    EXPECT_EQ(deferred->blocks[0].kind, "text");
    EXPECT_EQ(deferred->blocks[0].text, "inner request");

    // The capitalised spelling is accepted, and reasoning without any text still gives a thinking
    // block.
    auto reasoning = convert("{\"type\":\"Reasoning\"}");
    ASSERT_TRUE(reasoning.has_value());
    EXPECT_EQ(reasoning->role, "assistant");
    ASSERT_EQ(reasoning->blocks.size(), 1u);
    EXPECT_EQ(reasoning->blocks[0].kind, "thinking");

    simdjson::dom::parser parser;
    const std::string authored = "{\"type\":\"agentMessage\",\"author\":null,\"text\":\"hello\"}";
    // The expected value comes from the function meant to handle items with an author key, so the
    // check is that the conversion agrees with it, block or no block.
    auto expected_block = subagent_message_block(parser.parse(authored).value());
    auto got = convert(authored);
    EXPECT_EQ(got.has_value(), expected_block.has_value());
    if (got && expected_block) {
        EXPECT_EQ(got->blocks, std::vector<Block>{*expected_block});
    }

    for (const std::string other : {"{\"type\":\"UserMessage\",\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}",
                                    "{\"type\":\"agentMessage\",\"text\":\"plain\"}",
                                    "{\"type\":\"commandExecution\",\"command\":\"ls\",\"aggregatedOutput\":\"a\"}"}) {
        // A parser apart from the one in convert: both calls sit in one comparison, and neither
        // may overwrite the document the other is reading.
        simdjson::dom::parser p2;
        EXPECT_EQ(convert(other), thread_item_blocks(p2.parse(other).value())) << other;
    }
}

// One reader serves many reads, side by side, each as a read on its own gives
// it; failures to find the database are what every read answers.
TEST(CodexPaginatedHistory, SharedReaderAnswersAsSingleReads) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    // Building a reader without a database does not fail; the error comes with the read.
    EXPECT_EQ(PaginatedHistoryReader(home).read("t").error(), "Codex paginated history database not found");
    std::string sql = kPaginatedItemsTable;
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 5; ++i)
            sql += paginated_insert("t" + std::to_string(t), paginated_user_item("", "m" + std::to_string(i)), i, "", std::to_string(i), 5 - i);
    sql += paginated_insert("bad", "{\"type\":", 0, "", "x", 1);
    tmtest::sql_exec(home / "thread_history_1.sqlite", sql);
    const PaginatedHistoryReader reader(home);
    // Six readable threads, one with broken JSON, one that does not exist and one malformed id, so
    // that failures and successes are mixed on the same reader.
    const std::vector<std::string> ids = {"t0", "t1", "t2", "t3", "t4", "t5", "bad", "missing", "a.b"};
    std::vector<std::thread> threads;
    // The four result lists exist before the first thread starts, and a thread appends to its own
    // list, so no lock is needed and the references stay valid.
    std::vector<std::vector<Result<std::vector<Msg>>>> got(4);
    for (auto& out : got)
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round)
                for (const std::string& id : ids) out.push_back(reader.read(id));
        });
    // The lists may be read once their writers have ended, hence the join before any comparison.
    for (auto& t : threads) t.join();
    for (const auto& out : got) {
        ASSERT_EQ(out.size(), 3 * ids.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Results lie in rounds of nine, so the index modulo nine names the thread: k = 15 is
            // place 6, "bad". A fresh read gives the answer to compare with.
            auto want = read_paginated_history(home, ids[k % ids.size()]);
            ASSERT_EQ(out[k].has_value(), want.has_value()) << ids[k % ids.size()];
            if (want) EXPECT_EQ(*out[k], *want);
            else EXPECT_EQ(out[k].error(), want.error());
        }
    }
    // Message i was stored with ordinal 5 - i, so m4 has ordinal 1 and comes first.
    EXPECT_EQ(texts(*reader.read("t2")), (std::vector<std::string>{"m4", "m3", "m2", "m1", "m0"}));
}

// A thread's rows may lie anywhere in the table and in any order: the read
// gives them in (rollout_ordinal, item_id) order as SQL sorts them, and fails
// on the row that comes first in that order.
TEST(CodexPaginatedHistory, ReadsAThreadInOrderWhereverItsRowsLie) {
    // The placeholder takes a collation for item_id. Columns stand in another order than in the
    // table above, so the inserts below name theirs.
    const std::string table =
        "CREATE TABLE thread_items (thread_id TEXT, item_id TEXT %s, rollout_ordinal INTEGER, turn_id TEXT, "
        "created_at_ms INTEGER, item_json TEXT);";
    // The creation time is passed as SQL text and written without quotes, which lets a case give
    // NULL. By default the id is also the item's id and its text, so one list of ids can check
    // both.
    auto row = [](const std::string& thread, const std::string& id, int ordinal, const std::string& created = "0",
                  std::optional<std::string> json = std::nullopt) {
        std::string item = json.value_or(paginated_user_item("", id));
        std::string escaped;
        for (char c : item) escaped += c == '\'' ? std::string("''") : std::string(1, c);
        return "INSERT INTO thread_items (thread_id, item_id, rollout_ordinal, created_at_ms, item_json) VALUES ('" +
               thread + "', '" + id + "', " + std::to_string(ordinal) + ", " + created + ", '" + escaped + "');";
    };
    std::string spread = row("t", "a", 1);
    for (int i = 0; i < 300; ++i) spread += row("u", "u" + std::to_string(i), i);
    spread += row("t", "b", 2);
    struct Layout {
        const char* name;
        std::string collation, rows, error;  // error: how the read's failure begins
    };
    // Without a collation, "B" sorts before "a" by byte value; NOCASE puts "a" first. In the last
    // case "b" is stored second but has ordinal 1, so its broken JSON must be reported and not the
    // NULL time of "a".
    const std::vector<Layout> layouts = {
        {"in order", "", row("t", "a", 1) + row("t", "b", 2) + row("t", "c", 3), ""},
        {"stored out of order", "", row("t", "c", 3) + row("t", "a", 1) + row("t", "b", 2), ""},
        {"equal places, items out of order", "", row("t", "b", 1) + row("t", "a", 1) + row("t", "c", 2), ""},
        {"item ids as text", "", row("t", "9", 1) + row("t", "10", 1), ""},
        {"among another thread's rows", "", row("u", "x", 1) + row("t", "a", 1) + row("u", "y", 2) + row("t", "b", 2), ""},
        {"far apart", "", spread, ""},
        {"item ids compared without case", "COLLATE NOCASE", row("t", "B", 1) + row("t", "a", 1), ""},
        {"two failing rows", "", row("t", "a", 2, "NULL") + row("t", "b", 1, "0", "{\"type\":"),
         "Invalid Codex history item: "},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        tmtest::TempDir dir;
        const fs::path db = dir.path() / "thread_history_1.sqlite";
        char schema[512];
        std::snprintf(schema, sizeof schema, table.c_str(), l.collation.c_str());
        tmtest::sql_exec(db, schema + l.rows);
        // SQL's own order of the thread's items.
        std::vector<std::string> want;
        // The expected order is asked of SQLite directly, so it does not depend on the reader
        // under test and follows the column's collation.
        sqlite3* conn = nullptr;
        sqlite3_open(db.c_str(), &conn);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(conn, "SELECT item_id FROM thread_items WHERE thread_id = 't' ORDER BY rollout_ordinal, item_id",
                           -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) want.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        sqlite3_close(conn);

        const PaginatedHistoryReader reader(dir.path());
        // Twice, with another thread read between: the reader's statements are used again.
        for (const char* id : {"t", "u", "t"}) {
            auto msgs = reader.read(id);
            // The read of "u" is there to use the statements for another thread in between. Some
            // layouts have no such thread, so its result is not checked.
            if (std::string(id) != "t") continue;
            if (!l.error.empty()) {
                ASSERT_FALSE(msgs.has_value());
                EXPECT_TRUE(msgs.error().starts_with(l.error)) << msgs.error();
                continue;
            }
            ASSERT_TRUE(msgs.has_value()) << msgs.error();
            std::vector<std::string> got;
            for (const Msg& m : *msgs) got.push_back(m.uuid.value_or("-"));
            EXPECT_EQ(got, want);
            EXPECT_EQ(texts(*msgs), want);
        }
    }
}

// Past the message wanted, a read of rows that lie in place takes the word of
// a read of every row that the rest would read, while the database keeps the
// state that read saw; elsewhere it reads them all, and fails where they fail.
TEST(CodexPaginatedHistory, ReadsUntilTheMessageWantedOnlyWhereTheRestIsVouchedFor) {
    // The wanted message comes first and a broken row second, so the outcome shows how far the
    // read went: success means it stopped, failure means it went on. With far set, 300 rows of
    // another thread lie between them.
    auto rows = [](bool far) {
        std::string sql = paginated_insert("t", paginated_user_item("", "needle"), 0, "", "a", 1);
        for (int i = 0; far && i < 300; ++i) sql += paginated_insert("u", paginated_user_item("", "x"), 0, "", std::to_string(i), i);
        return sql + paginated_insert("t", "{\"type\":", 0, "", "b", 2);
    };
    struct Case {
        const char* name;
        bool far, vouched, changed;
        std::size_t read;  // messages read; 0: the read fails
    };
    // Stopping early takes three things at once: an earlier whole read to rely on, an unchanged
    // database, and rows that lie together. The second case has all three, and the others lack
    // one.
    const std::vector<Case> cases = {
        {"not vouched for", false, false, false, 0},
        {"vouched for", false, true, false, 1},
        {"vouched for, then changed", false, true, true, 0},
        {"vouched for, far apart", true, true, false, 0},
    };
    const Result<std::vector<CodexThreadRow>> state = std::vector<CodexThreadRow>{};
    auto holds = [](const Msg& m, std::size_t) { return texts({m}) == std::vector<std::string>{"needle"}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmtest::TempDir dir;
        const fs::path db = dir.path() / "thread_history_1.sqlite";
        tmtest::sql_exec(db, kPaginatedItemsTable + rows(c.far));
        // The state is recorded before the change below, so a change leaves it out of date.
        WholeThreads whole{db_state(db), {"t"}};
        // The new row belongs to "u", yet it ends the vouching for "t" as well, since the state is
        // that of the whole database. Its 20000 bytes exceed SQLite's default page of 4096, so the
        // file grows too.
        if (c.changed) tmtest::sql_exec(db, paginated_insert("u", paginated_user_item("", std::string(20000, 'y')), 0, "", "z", 9));
        auto msgs = PaginatedHistoryReader(dir.path()).read_until("t", &state, holds, nullptr, c.vouched ? &whole : nullptr);
        if (c.read == 0) {
            ASSERT_FALSE(msgs.has_value());
            EXPECT_TRUE(msgs.error().starts_with("Invalid Codex history item: ")) << msgs.error();
        } else {
            ASSERT_TRUE(msgs.has_value()) << msgs.error();
            EXPECT_EQ(texts(*msgs), std::vector<std::string>{"needle"});
        }
    }
}
