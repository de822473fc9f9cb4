// A search that finds its query in a long Codex rollout reads it only up to the
// first user message that holds the query, when nothing after that message can
// change the ones before it. Over rollouts that hit each way a later line or a
// pass of the full read moves or rewords those messages, the hit (message
// place, uuid, snippet) is the one the full read gives, and the shortened read
// is taken exactly where it is safe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/codex/hit_texts.hpp"
#include "agents/codex/session_read.hpp"
#include "agents/search.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tallow;

namespace {

// One id serves the file names, the meta lines and the index entries, which is what ties a title
// in session_index.jsonl to the rollout of a case.
const std::string kId = "019e0000-0000-7000-8000-000000000001";

// The caller gives the time of day only; the date is the one in the folder and file names the
// cases write. dump() escapes newlines inside the payload, so the result stays a single line of
// the rollout.
std::string line(const std::string& ts, const std::string& type, json payload) {
    return json{{"timestamp", "2025-04-01T" + ts + ".000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump();
}
// Passing nullopt leaves the id out of the payload altogether, for the case in which only a second
// meta line names the thread.
std::string hit_meta(const std::string& ts, std::optional<std::string> id = kId) {
    json p{{"timestamp", "2025-04-01T" + ts + ".000Z"}, {"cwd", "/work/hits"}};
    if (id) p["id"] = *id;
    return line(ts, "session_meta", p);
}
std::string prompt(const std::string& ts, const std::string& text) {
    return line(ts, "event_msg", {{"type", "user_message"}, {"message", text}});
}
std::string said(const std::string& ts, const std::string& text) {
    return line(ts, "event_msg", {{"type", "agent_message"}, {"message", text}});
}
// The id is the caller's, so that a case can record the same reasoning more than once, before the
// hit and after it.
std::string hit_reasoning(const std::string& ts, const std::string& id) {
    return line(ts, "response_item",
                {{"type", "reasoning"}, {"id", id}, {"summary", json::array({{{"type", "summary_text"}, {"text", "hmm"}}})}});
}
// The arguments are a JSON text inside the JSON record, hence the dump() of their own; the
// paginated items further down hold them as an object instead.
std::string hit_call(const std::string& ts, const std::string& name, const std::string& id, const json& args) {
    return line(ts, "response_item", {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", args.dump()}});
}
std::string hit_output(const std::string& ts, const std::string& id, const std::string& text) {
    return line(ts, "response_item", {{"type", "function_call_output"}, {"call_id", id}, {"output", text}});
}
std::string renamed(const std::string& ts, const std::string& name) {
    return line(ts, "event_msg", {{"type", "thread_name_updated"}, {"thread_name", name}});
}
// This message holds an image and no text. In the cases it comes before the prompt that names it
// as [Image #1], or stands last with no prompt after it.
std::string pasted_image(const std::string& ts) {
    return line(ts, "response_item",
                {{"type", "message"},
                 {"role", "user"},
                 {"content", json::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64,iVBORw0KGgo="}}})}});
}

// A prompt that mentions an image file by path, with its placeholder and a
// link to a file: a tool's image of that path, given later, turns the mention
// into that image, and the prompt then keeps its link as written.
std::string mentions_image(const std::string& ts, const std::string& text) {
    return prompt(ts, "# Files mentioned by the user:\n## shot: /nonexistent/shot.png\n## My request for Codex:\n"
                      "see [Image #1] and [notes](/tmp/notes.md) for " + text);
}
// The output is an array of parts here, where hit_output gives a plain string. The call id leads
// back to the view_image call and so to the path of the image.
std::string tool_image(const std::string& ts, const std::string& id) {
    return line(ts, "response_item",
                {{"type", "function_call_output"},
                 {"call_id", id},
                 {"output", json::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64,iVBORw0KGgo="}}})}});
}
// The path has to stay the one mentions_image writes, otherwise the tool's image belongs to no
// mention and the later line changes nothing.
std::string view_image(const std::string& ts, const std::string& id) {
    return hit_call(ts, "view_image", id, {{"path", "/nonexistent/shot.png"}});
}
// The same output with the letters of its part's type escaped.
std::string escaped(std::string l) {
    // The quotes belong to the searched text, so only a whole JSON string is replaced. The line
    // must contain it: find would otherwise give npos, and replace throws on that position.
    const std::string plain = "\"input_image\"";
    // A JSON parser reads the same type from this spelling, while a plain search of the bytes for
    // input_image does not find it. A check for later tool images has to notice both.
    l.replace(l.find(plain), plain.size(), "\"\\u0069nput\\u005fimage\"");
    return l;
}

// The call that asks and the reply that answers both carry this id; with different ids the reply
// would have no question to link to.
const std::string kAsk = "call_019e0000-0000-7000-8000-0000000000aa";
std::string question_reply(const std::string& answer) {
    // The item id is an array of tool name, call id and the question's position in that call, and
    // it is stored as a string, so it is dumped once here and escaped again with the body.
    // Position 0 is the only question the cases ask, and its title has to match the question text
    // below exactly.
    json item = json::array({"request_user_input_async", kAsk, 0});
    json body = json::array({{{"questionItemId", item.dump()}, {"question", "Which colour?"}, {"answer", answer}}});
    return "<send_user_message_question_reply>" + body.dump() + "</send_user_message_question_reply>";
}

// The time is written with dashes, as in 10-00-00, unlike the colons of the timestamps inside the
// file.
std::string rollout_name(const std::string& at, const std::string& id = kId) {
    return "rollout-2025-04-01T" + at + "-" + id + ".jsonl";
}

// One row describes a whole Codex home: the files to write, the title index, what to search for,
// and whether the read up to the hit may answer.
struct Case {
    const char* name;
    // File name (below sessions/2025/04/01) and its lines.
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    // An empty text means that no index file is written at all.
    std::string index;  // session_index.jsonl
    std::string query;
    // False does not mean that there is no hit. Every row has exactly one, and false only says
    // that the shortened read must decline, so that the full read gives it.
    bool shortened;  // whether the read may stop at the hit
};

// Dated 10:30, this title falls between prompts at 10:00:01 and 10:45:00, so its reminder is
// placed ahead of a hit in the second one and moves that hit.
const std::string kNamedLate =
    json{{"id", kId}, {"thread_name", "Renamed later"}, {"updated_at", "2025-04-01T10:30:00.000Z"}}.dump() + "\n";
// Dated 11:00, this title comes after a hit at 10:00:01 and before the prompt at 11:30:00, so its
// reminder cannot move the hit.
const std::string kNamedLater =
    json{{"id", kId}, {"thread_name", "Renamed later"}, {"updated_at", "2025-04-01T11:00:00.000Z"}}.dump() + "\n";

// The agent, the tool call and its output all hold the query before a user does, and none of them
// may become the hit. The first user message with it has it in capitals, which also checks that
// case is ignored. The meta line makes no message, so that prompt is at place 4 and the last one
// at place 6.
const std::vector<std::string> kPlain = {
    hit_meta("10:00:00"),
    prompt("10:00:01", "alpha start"),
    said("10:00:02", "the needle is not in what the agent says"),
    hit_call("10:00:03", "shell", "call_1", {{"cmd", "grep needle"}}),
    hit_output("10:00:04", "call_1", "needle found"),
    prompt("10:00:05", "Now the NEEDLE here, and some words after it"),
    said("10:00:06", "ok"),
    prompt("10:00:07", "needle again"),
};

// The rows with false are those where the lines up to the hit do not settle the answer: a tool's
// image of a mentioned file follows, a title in the index is due before the hit or holds the query
// itself, the first meta has no id to look a title up by, or the thread goes on in a second file.
// Most of them stand beside a row with true that differs in little, such as a tool output that has
// input_image only in its text. The plain row must stay first, because a later test takes it with
// front().
std::vector<Case> cases() {
    const std::vector<std::string>& plain = kPlain;
    return {
        {"plain", {{rollout_name("10-00-00"), plain}}, "", "needle", true},
        // Its later bytes are decoded: they could fail the full read.
        {"compressed", {{rollout_name("10-00-00") + ".zst", plain}}, "", "needle", true},
        {"reasoning recorded twice before",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:00", "begin"), hit_reasoning("10:00:01", "r1"), hit_reasoning("10:00:01", "r1"), said("10:00:02", "x"),
            prompt("10:00:03", "needle"), hit_reasoning("10:00:04", "r1")}}},
         "", "needle", true},
        {"answer to a question",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:01", "ask me"),
            hit_call("10:00:02", "request_user_input_async", kAsk, {{"questions", json::array({{{"title", "Which colour?"}}})}}),
            prompt("10:00:03", question_reply("needle blue")), prompt("10:00:04", "needle too")}}},
         "", "needle", true},
        // Images pasted before and after the hit; no tool gives one.
        {"pasted image before",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), pasted_image("10:00:01"), prompt("10:00:01", "look at [Image #1]"),
            prompt("10:00:02", "needle"), pasted_image("10:00:03"), prompt("10:00:03", "and [Image #1]")}}},
         "", "needle", true},
        {"image file mentioned, a tool's image of it later",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:00", "begin"), mentions_image("10:00:01", "the needle"),
            view_image("10:00:02", "call_2"), tool_image("10:00:03", "call_2")}}},
         "", "needle", false},
        {"image file mentioned, a tool's image with escaped letters later",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:00", "begin"), mentions_image("10:00:01", "the needle"),
            view_image("10:00:02", "call_2"), escaped(tool_image("10:00:03", "call_2"))}}},
         "", "needle", false},
        {"image file mentioned, a tool's text later",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:00", "begin"), mentions_image("10:00:01", "the needle"),
            view_image("10:00:02", "call_2"), hit_output("10:00:03", "call_2", "no input_image here")}}},
         "", "needle", true},
        {"title reminder due before the hit",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00"), prompt("10:00:01", "alpha"), prompt("10:45:00", "needle")}}},
         kNamedLate, "needle", false},
        {"title reminder due after the hit",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00"), prompt("10:00:00", "begin"), prompt("10:00:01", "needle"), prompt("11:30:00", "more")}}},
         kNamedLater, "needle", true},
        {"title reminder dropped by a later rename",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:01", "alpha"), prompt("10:45:00", "needle"), renamed("10:50:00", "Inline")}}},
         kNamedLate, "needle", false},
        {"query in the title reminder",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00"), prompt("10:00:01", "alpha"), prompt("10:45:00", "later one")}}},
         kNamedLate, "named this session \"renamed", false},
        {"rename inside the rollout",
         {{rollout_name("10-00-00"),
           {hit_meta("10:00:00"), prompt("10:00:01", "alpha"), renamed("10:05:00", "Needle work"), prompt("10:06:00", "needle")}}},
         kNamedLate, "needle", true},
        {"first meta without an id",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00", std::nullopt), prompt("10:00:00", "begin"), prompt("10:00:01", "needle"), hit_meta("10:00:02")}}},
         kNamedLate, "needle", false},
        {"thread resumed into a second file",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00"), prompt("10:00:01", "alpha")}},
          {rollout_name("12-00-00"), {hit_meta("12:00:00"), prompt("12:00:01", "needle")}}},
         "", "needle", false},
        {"held back image at the end",
         {{rollout_name("10-00-00"), {hit_meta("10:00:00"), prompt("10:00:00", "begin"), prompt("10:00:01", "needle"), pasted_image("10:00:02")}}},
         "", "needle", true},
    };
}

// Writes the files of a case below the given home. This has to happen before the listing, the
// snapshot or the index is read, since all of them look at what is on disk.
void write_case(const fs::path& home, const Case& c) {
    for (const auto& [name, lines] : c.files) {
        std::string body;
        for (const std::string& l : lines) body += l + "\n";
        const fs::path file = home / ".codex/sessions/2025/04/01" / name;
        // The file name alone decides on compression, so content and suffix cannot disagree. A
        // deliberately damaged file has to be written without this function.
        tmtest::write_bytes(file, name.ends_with(".zst") ? tmtest::zstd_compress(body) : body);
    }
    if (!c.index.empty()) tmtest::write_bytes(home / ".codex/session_index.jsonl", c.index);
}

// Goes through the same adapter search for every test. The cache belongs to the caller, who
// decides whether two searches share what was read.
std::vector<SearchHit> search(const std::string& query, SearchTextCache& cache) {
    std::atomic<uint64_t> generation{0};
    auto hits = search_adapter_sessions(**agent_for("codex"), {query, std::nullopt, SearchScope::Keyword, 1}, generation,
                                        cache);
    EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error());
    // A failed search is reported above and then given as an empty list, so that callers can go on
    // to their own checks without touching a missing value.
    return hits ? *hits : std::vector<SearchHit>{};
}

// The hit as the full read gives it: place, uuid and snippet.
std::string full_read_hit(const std::string& path, const std::string& query) {
    auto messages = (*agent_for("codex"))->read_session(path);
    // Failure and absence become texts in brackets. A hit's text begins with a number, so neither
    // can be mistaken for an equal hit.
    if (!messages) return "(failed: " + messages.error() + ")";
    auto s = make_snippet(search_text_entries(*messages), prepare_search_query(query));
    if (!s) return "(none)";
    // hit_text has to print the same three parts in the same form, with a dash for a missing uuid,
    // because the tests compare the two strings.
    return std::to_string(s->index) + " " + s->uuid.value_or("-") + " " + s->snippet;
}

std::string hit_text(const SearchHit& h) {
    // A missing place prints as 999, beyond the few messages of the rollouts it is compared on, so
    // it shows up as a difference.
    return std::to_string(h.matchMsgIndex.value_or(999)) + " " + h.matchMsgUuid.value_or("-") + " " + h.snippet;
}

}  // namespace

TEST(CodexHitTexts, GivesTheFullReadsHitAndStopsEarlyOnlyWhereSafe) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets a new environment, and below a new cache, so that neither files nor texts
        // of one case can answer for the next.
        tmtest::IsolatedEnv env;
        write_case(env.home(), c);
        // GTEST_SKIP returns from the whole test, so the remaining cases are not run either.
        if (!(*agent_for("codex"))->list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
        SearchTextCache cache;
        const auto hits = search(c.query, cache);
        // This is an ASSERT because the lines below read hits[0], which must not be done on an
        // empty list.
        ASSERT_EQ(hits.size(), 1u);
        ASSERT_EQ(hits[0].matchedField, "text");
        EXPECT_EQ(hit_text(hits[0]), full_read_hit(hits[0].session.path, c.query));
        const fs::path codex = env.home() / ".codex";
        const CodexHomeSnapshot snapshot(codex);
        const SessionIndex index = read_session_index(codex);
        // The equal hit above does not tell which read produced it, so the shortened read is also
        // called directly, with the same prepared query. It gives no value where it declines to
        // answer.
        const auto first = read_rollout_texts_until(snapshot, hits[0].session.path, prepare_search_query(c.query), index);
        EXPECT_EQ(first.has_value(), c.shortened);
        // What is read stops at the hit.
        if (first) EXPECT_EQ(first->back().index, *hits[0].matchMsgIndex);
        // The user-text test that sends a session to that read answers as
        // the read of every user text does, stopping at the first that holds
        // the query.
        for (const std::string& query : {c.query, std::string("named this session"), std::string("alpha"),
                                         std::string("grep needle"), std::string("zqxjkvbnm")}) {
            SCOPED_TRACE(query);
            const std::string needle = prepare_search_query(query);
            // This is the answer to compare with: the session is read without stopping, its
            // messages are enriched, and user_messages_hold then looks through all of them. The
            // list of queries includes words found only in a tool call and a word found nowhere,
            // so that a plain no is checked too.
            auto all = read_codex_session(snapshot, hits[0].session.path, nullptr, &index, nullptr, true);
            ASSERT_TRUE(all.has_value());
            enrich_each_message(*all);
            const auto held = rollout_user_texts_hold(snapshot, hits[0].session.path, needle, index);
            // Only the number of files counts here, not the shortened flag: the test of user texts
            // also answers for rollouts whose shortened read declines, and gives nothing for a
            // thread resumed into a second file.
            EXPECT_EQ(held.has_value(), c.files.size() == 1);
            // Without an answer value_or puts the full result on both sides, so this line checks
            // something only where held has a value.
            EXPECT_EQ(held.value_or(user_messages_hold(*all, needle)), user_messages_hold(*all, needle));
        }
    }
}

// A shortened read answers its own query only: a later search in the same
// process, for words further on, still finds them where the full read does.
TEST(CodexHitTexts, KeepsNoShortenedReadForALaterQuery) {
    tmtest::IsolatedEnv env;
    // This is the plain row, with one hit at place 4 and another prompt at place 6.
    write_case(env.home(), cases().front());
    if (!(*agent_for("codex"))->list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
    // Both searches must share this cache. With one each, the second could not show whether texts
    // cut off at the first hit had been kept.
    SearchTextCache cache;
    // This query is held by the prompt at place 4 only, so a shortened read for it ends before the
    // words of the next query.
    ASSERT_EQ(search("the needle here", cache).size(), 1u);
    const auto later = search("needle again", cache);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(hit_text(later[0]), full_read_hit(later[0].session.path, "needle again"));
    // Seven lines follow the meta line and each takes a place, from 0 to 6; needle again is in the
    // last one. The fixed number also guards against a full read and a search that are wrong in
    // the same way.
    EXPECT_EQ(later[0].matchMsgIndex, 6u);
}

// A compressed rollout whose later bytes fail to decode cannot be read, even
// though its first prompt holds the query: no hit comes of it.
TEST(CodexHitTexts, FindsNothingInARolloutThatFailsToDecodeLater) {
    tmtest::IsolatedEnv env;
    std::string body;
    for (const std::string& l : kPlain) body += l + "\n";
    // Past the decoder's first blocks, so that those still decode.
    for (int i = 0; body.size() < (600u << 10); ++i) body += said("10:00:08", "reply " + std::to_string(i * 7919)) + "\n";
    // The body has reached at least 614400 bytes (600 << 10), with a different number in each
    // reply added, and the prompts with the query are at its very start.
    std::string packed = tmtest::zstd_compress(body);
    // Cutting the last 8 bytes leaves the compressed data without its end: the beginning still
    // decodes, and the failure comes only after the prompt that holds the query.
    packed.resize(packed.size() - 8);
    // The file is written directly, because write_case would compress the body again and so undo
    // the damage.
    tmtest::write_bytes(env.home() / ".codex/sessions/2025/04/01" / (rollout_name("10-00-00") + ".zst"), packed);
    if (!(*agent_for("codex"))->list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
    SearchTextCache cache;
    // The loop body runs only for a hit that should not exist, and prints it. The search itself
    // must still succeed: search() reports an error result, so one unreadable rollout may not fail
    // the whole search.
    for (const SearchHit& h : search("the needle here", cache)) ADD_FAILURE() << hit_text(h);
}

namespace {

// A thread kept only in the paginated history: its items' SQL values
// (item_id, rollout_ordinal, item_json), stored in this order.
struct DbCase {
    const char* name;
    // Each entry is a piece of SQL that goes into VALUES unchanged. That is why a row can also
    // store NULL, a blob or text that is not UTF-8, which db_item cannot express.
    std::vector<std::string> items;
    std::string query;
    // False covers two situations: no user message holds the query, or a bad item makes the full
    // read fail.
    bool found;    // whether the full read has a hit
    // True together with found being false means that the read went through all items and can say
    // by itself that there is no hit. False leaves the answer to the full read.
    bool settled;  // whether the read up to the hit answers without the full read
};

// Doubles each single quote, so that it's becomes 'it''s' and JSON with apostrophes does not end
// the SQL string early.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
// The three values have to keep the column order of the INSERT in write_db_case: item id, ordinal,
// JSON.
std::string db_item(const std::string& id, int ordinal, const json& item) {
    return sql_text(id) + ", " + std::to_string(ordinal) + ", " + sql_text(item.dump());
}
// The id inside the JSON is apart from the item_id column: the rows give u1 here and a there.
json user_item(const std::string& id, const std::string& text) {
    return {{"type", "userMessage"}, {"id", id}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}
json agent_item(const std::string& text) { return {{"type", "agentMessage"}, {"id", "m"}, {"text", text}}; }

// Two rows tell sorting from storing: one inserts ordinal 3 before ordinal 1, the other inserts
// item b before item a with the same ordinal. In the last four rows the first item already holds
// the query, so a read that stopped there without looking at the rest would report a hit where the
// full read fails.
std::vector<DbCase> db_cases() {
    // This has to equal kAsk, since question_reply builds its item id from that constant.
    const std::string ask = "call_019e0000-0000-7000-8000-0000000000aa";
    // The row using this searches for the question, a newline and the start of the answer, so it
    // finds its hit only if the text searched joins the two in that way.
    const json question = {{"type", "dynamicToolCall"}, {"id", ask}, {"tool", "request_user_input_async"},
                           {"arguments", {{"questions", json::array({{{"title", "Which colour?"}}})}}}};
    return {
        {"hit in the first item",
         {db_item("a", 1, user_item("u1", "needle first")), db_item("b", 2, agent_item("x")),
          db_item("c", 3, user_item("u2", "needle again"))},
         "needle", true, true},
        {"hit after items that make no hit or no message",
         {db_item("a", 1, user_item("u1", "alpha")), db_item("b", 2, agent_item("the needle, said")),
          db_item("c", 3, {{"type", "contextCompaction"}, {"id", "cc"}}),
          db_item("d", 4, {{"type", "commandExecution"}, {"id", "x"}, {"command", "grep needle"}, {"aggregatedOutput", "needle"}}),
          db_item("e", 5, user_item("u2", "Now the NEEDLE here")), db_item("f", 6, user_item("u3", "needle again"))},
         "needle", true, true},
        {"hit in the last item",
         {db_item("a", 1, user_item("u1", "alpha")), db_item("b", 2, agent_item("x")),
          db_item("c", 3, user_item("u2", "needle last"))},
         "needle", true, true},
        {"answer to a question",
         {db_item("a", 1, user_item("u1", "ask me")), db_item("b", 2, question),
          db_item("c", 3, user_item("u2", question_reply("needle blue")))},
         "which colour?\nneedle", true, true},
        {"said only by the agent",
         {db_item("a", 1, user_item("u1", "alpha")), db_item("b", 2, agent_item("needle"))}, "needle", false, true},
        {"stored out of order",
         {db_item("b", 3, user_item("u2", "needle late")), db_item("a", 1, user_item("u1", "needle early"))},
         "needle", true, true},
        {"equal places, in item order",
         {db_item("b", 1, user_item("u2", "needle b")), db_item("a", 1, user_item("u1", "needle a"))}, "needle",
         true, true},
        // These fail the full read: no hit, whatever comes before.
        {"a later item that is not JSON",
         {db_item("a", 1, user_item("u1", "needle")), sql_text("b") + ", 2, '{not json'"}, "needle", false, false},
        {"a later item without an item id",
         {db_item("a", 1, user_item("u1", "needle")), "NULL, 2, " + sql_text(agent_item("x").dump())}, "needle",
         false, false},
        {"a later item that is not text",
         {db_item("a", 1, user_item("u1", "needle")), sql_text("b") + ", 2, x'7b7d'"}, "needle", false, false},
        {"a later item whose id is not UTF-8",
         {db_item("a", 1, user_item("u1", "needle")), "CAST(x'ff' AS TEXT), 2, " + sql_text(agent_item("x").dump())},
         "needle", false, false},
    };
}

void write_db_case(const fs::path& home, const std::string& id, const DbCase& c) {
    // SQLite creates a database file but not the folder it lies in.
    fs::create_directories(home / ".codex");
    // The thread is listed with a rollout path where no file is written, so its messages can come
    // only from the items stored below.
    codextest::sql_run(home / ".codex/state_5.sqlite",
                       "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at_ms INTEGER, "
                       "updated_at_ms INTEGER, archived INTEGER, source TEXT);"
                       "INSERT INTO threads VALUES (" + sql_text(id) + ", '/nowhere/x.jsonl', '/work/db', '', "
                       "1741000000000, 1741000000000, 0, 'cli');");
    std::string items =
        "CREATE TABLE thread_items (thread_id TEXT, item_id TEXT, rollout_ordinal INTEGER, turn_id TEXT, "
        "created_at_ms INTEGER, item_json TEXT);";
    // The case's values are placed right after the thread id, which is why the column list names
    // item_id, rollout_ordinal and item_json before the two constant columns.
    for (const std::string& values : c.items)
        items += "INSERT INTO thread_items (thread_id, item_id, rollout_ordinal, item_json, turn_id, created_at_ms) "
                 "VALUES (" + sql_text(id) + ", " + values + ", 't', 1741000000000);";
    codextest::sql_run(home / ".codex/thread_history_2.sqlite", items);
}

}  // namespace

// A thread kept only in the database is read up to the first user message
// that holds the query: the hit is the full read's, and where the full read
// fails (on an item after the hit too) the search finds nothing in it.
TEST(CodexHitTexts, ReadsADatabaseOnlyThreadUpToItsHitAndFailsWhereTheFullReadFails) {
    const std::string id = "019e0000-0000-7000-8000-0000000000db", path = "codex://" + id;
    for (const DbCase& c : db_cases()) {
        SCOPED_TRACE(c.name);
        tmtest::IsolatedEnv env;
        write_db_case(env.home(), id, c);
        if (!(*agent_for("codex"))->list_projects(false, false)) GTEST_SKIP() << "the Codex listing is not built";
        // For the rows with a bad item this is the text of the failure, which the check on the
        // number of hits prints if it does not hold.
        const std::string full = full_read_hit(path, c.query);
        SearchTextCache cache;
        const auto hits = search(c.query, cache);
        EXPECT_EQ(hits.size(), c.found ? 1u : 0u) << full;
        // Rows without a hit are right to have an empty list, so the comparison depends on the
        // size instead of asserting it.
        if (hits.size() == 1) EXPECT_EQ(hit_text(hits[0]), full);
        const fs::path codex = env.home() / ".codex";
        // As with rollouts, the read is called directly to see whether it answers itself or leaves
        // the thread to the full read.
        const auto texts = read_projection_texts_until(CodexHomeSnapshot(codex), PaginatedHistoryReader(codex), path,
                                                       prepare_search_query(c.query));
        EXPECT_EQ(texts.has_value(), c.settled);
        // No value is the expected result for the rows with a bad item, and there is nothing
        // further to compare in them.
        if (!texts) continue;
        EXPECT_EQ(texts->held, c.found);
        // The entries must end with the message of the hit; one more would mean that the read went
        // on collecting after it.
        if (texts->held && hits.size() == 1) EXPECT_EQ(texts->entries.back().index, *hits[0].matchMsgIndex);
    }
}
