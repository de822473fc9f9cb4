// The session search core against a small in-memory agent: what matches, in
// which order, what the snippets look like, the text cache, cancellation.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <thread>
#include <gtest/gtest.h>

#include "agents/search.hpp"
#include "agents/search_generation.hpp"

namespace {

using tallow::Msg;
using tallow::ProjectSummary;
using tallow::Result;
using tallow::SearchHit;
using tallow::SearchRequest;
using tallow::SearchScope;
using tallow::SearchTextCache;
using tallow::SearchTextEntry;
using tallow::SessionList;
using tallow::SessionSummary;

Msg message(std::string role, std::vector<std::string> texts, std::optional<std::string> uuid = std::nullopt) {
    Msg m;
    m.role = std::move(role);
    m.uuid = std::move(uuid);
    for (auto& t : texts) {
        tallow::Block b;
        b.kind = "text";
        b.text = std::move(t);
        m.blocks.push_back(std::move(b));
    }
    return m;
}

// An agent held in memory. Sessions are keyed by path; every call is counted.
class FakeAgent : public tallow::AgentAdapter {
public:
    struct Session {
        SessionSummary row;
        std::vector<Msg> messages;
        uint64_t stamp = 1;
        bool readable = true;
        bool prefilter = true;  // what contains_any answers
    };

    std::vector<ProjectSummary> projects;
    std::map<std::string, std::vector<std::string>> project_sessions;  // dirName -> paths, in list order
    std::map<std::string, Session> sessions;
    std::optional<std::string> projects_error;
    std::set<std::string> failing_projects;
    std::function<void(const std::string&)> on_read;  // called inside read_session

    mutable std::mutex mu;
    mutable int list_projects_calls = 0;
    mutable std::map<std::string, int> reads, prefilter_calls;
    mutable std::set<std::string> reader_threads;

    void add(const std::string& project, std::string id, std::string title, uint64_t modified,
             std::vector<Msg> messages) {
        if (!project_sessions.count(project)) {
            ProjectSummary p;
            p.dirName = project;
            p.displayPath = "/work/" + project;
            projects.push_back(p);
        }
        Session s;
        s.row.id = id;
        s.row.path = "/h/" + project + "/" + id + ".jsonl";
        s.row.title = std::move(title);
        s.row.modified = modified;
        s.messages = std::move(messages);
        project_sessions[project].push_back(s.row.path);
        sessions[s.row.path] = std::move(s);
    }
    Session& at(const std::string& id) {
        for (auto& [path, s] : sessions)
            if (s.row.id == id) return s;
        throw std::runtime_error("no session " + id);
    }

    std::string agent_id() const override { return "fake"; }
    Result<std::vector<ProjectSummary>> list_projects(bool internal, bool archived) const override {
        EXPECT_FALSE(internal);
        EXPECT_FALSE(archived);
        std::lock_guard lock(mu);
        ++list_projects_calls;
        if (projects_error) return std::unexpected(*projects_error);
        return projects;
    }
    Result<SessionList> list_sessions(const std::string& key, uint64_t offset, uint64_t limit, bool internal,
                                      bool archived) const override {
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(limit, std::numeric_limits<uint64_t>::max());
        EXPECT_FALSE(internal || archived);
        if (failing_projects.count(key)) return std::unexpected<std::string>("cannot list");
        SessionList list;
        auto it = project_sessions.find(key);
        if (it != project_sessions.end())
            for (const auto& path : it->second) list.sessions.push_back(sessions.at(path).row);
        list.total = list.sessions.size();
        return list;
    }
    Result<std::vector<Msg>> read_session(const std::string& path) const override {
        {
            std::lock_guard lock(mu);
            ++reads[path];
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            reader_threads.insert(name);
        }
        if (on_read) on_read(path);
        const Session& s = sessions.at(path);
        if (!s.readable) return std::unexpected<std::string>("unreadable");
        return s.messages;
    }
    Result<tallow::SessionTranscript> read_child_session(const std::string&, const std::string&) const override {
        return std::unexpected<std::string>("no");
    }
    int input_mode() const override { return 0; }
    Result<tallow::TokenUsage> session_usage(const std::string&) const override { return tallow::TokenUsage{}; }
    Result<std::optional<std::string>> last_prompt(const std::string&) const override { return std::nullopt; }
    Result<std::vector<tallow::UsageTurn>> usage_records(const std::string&) const override {
        return std::vector<tallow::UsageTurn>{};
    }
    uint64_t change_stamp(const std::string& path) const override { return sessions.at(path).stamp; }
    bool contains_any(const std::string& path, const std::string&) const override {
        std::lock_guard lock(mu);
        ++prefilter_calls[path];
        return sessions.at(path).prefilter;
    }
    std::vector<std::string> storage_files(const std::string& path) const override { return {path}; }
    std::optional<std::string> session_title(const std::string&) const override { return std::nullopt; }
};

struct Searcher {
    std::atomic<uint64_t> generation{0};
    SearchTextCache cache;
    uint64_t next_id = 100;

    Result<std::vector<SearchHit>> run(const FakeAgent& agent, std::string query,
                                       std::optional<std::string> scope = std::nullopt,
                                       std::optional<std::string> project = std::nullopt) {
        SearchRequest r{std::move(query), std::move(project), tallow::search_scope(scope), ++next_id};
        return tallow::search_adapter_sessions(agent, r, generation, cache);
    }
    std::vector<std::string> ids(const FakeAgent& agent, std::string query,
                                 std::optional<std::string> scope = std::nullopt) {
        auto hits = run(agent, std::move(query), std::move(scope));
        EXPECT_TRUE(hits.has_value());
        std::vector<std::string> out;
        if (hits)
            for (const auto& h : *hits) out.push_back(h.session.id + ":" + h.matchedField);
        return out;
    }
};

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Characters 0..n-1 of a text made of distinct-looking ASCII letters.
std::string letters(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

TEST(SearchSnippet, WindowAndEllipsesAsTheWorkedExample) {
    // A 5-character match 100 characters into a 300-character prompt.
    std::string text = repeat("x", 100) + "MATCH" + repeat("y", 195);
    for (size_t i = 40; i < 165; i += 7)
        if (i < 100 || i >= 105) text[i] = ' ';  // white space inside the window collapses
    text[39] = '\n';  // just outside the window
    auto s = tallow::make_snippet({{2, "u-1", text}}, "match");
    ASSERT_TRUE(s);
    std::string window = text.substr(40, 125);
    std::string collapsed;
    for (char c : window) {
        if (c == ' ') {
            if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
        } else {
            collapsed += c;
        }
    }
    // The window starts with a blank: it separates the ellipsis by one space.
    EXPECT_EQ(s->snippet, "\u2026 " + collapsed.substr(0) + "\u2026");
    EXPECT_EQ(s->uuid, "u-1");
    EXPECT_EQ(s->index, 2u);
}

TEST(SearchSnippet, EllipsisBoundaries) {
    struct Case {
        size_t before, after;
        bool lead, trail;
    };
    // t > 60 gives the leading ellipsis; t + a + 60 < n the trailing one.
    const Case cases[] = {{60, 60, false, false}, {61, 60, true, false}, {0, 61, false, true},
                          {61, 61, true, true},   {0, 0, false, false}};
    for (const Case& c : cases) {
        const std::string text = letters(c.before) + "Q_Q" + letters(c.after);
        auto s = tallow::make_snippet({{0, std::nullopt, text}}, "q_q");
        ASSERT_TRUE(s);
        std::string want = c.lead ? "\u2026" : "";
        want += text.substr(c.before > 60 ? c.before - 60 : 0, std::min<size_t>(c.before, 60) + 3 + std::min<size_t>(c.after, 60));
        if (c.trail) want += "\u2026";
        EXPECT_EQ(s->snippet, want) << c.before << "/" << c.after;
        EXPECT_FALSE(s->uuid);
    }
}

TEST(SearchSnippet, CountsCharactersNotBytesAndTakesTheFirstMatchingEntry) {
    // 70 two-byte characters before the match: the cut falls on characters.
    const std::string text = repeat("é", 70) + "Needle" + repeat("ü", 3);
    std::vector<SearchTextEntry> entries = {{1, "a", "no match here"}, {4, "b", text}, {9, "c", "needle again"}};
    auto s = tallow::make_snippet(entries, "needle");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->snippet, "\u2026" + repeat("é", 60) + "Needle" + repeat("ü", 3));
    EXPECT_EQ(s->index, 4u);
    EXPECT_EQ(s->uuid, "b");
    EXPECT_FALSE(tallow::make_snippet(entries, "absent"));
}

TEST(SearchSnippet, LowerCasingThatLengthensTheTextDoesNotFail) {
    // U+0130 lower-cases to two characters: the window's start passes its end
    // and is held there.
    const std::string text = repeat("\u0130", 100) + "abc";
    auto s = tallow::make_snippet({{0, std::nullopt, text}}, "abc");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->snippet, "\u2026");
    // Final sigma: the query and the text are lowered the same way.
    auto sigma = tallow::make_snippet({{0, std::nullopt, "ΟΔΟΣ ok"}}, tallow::prepare_search_query(" ΟΔΟΣ "));
    ASSERT_TRUE(sigma);
    EXPECT_EQ(sigma->snippet, "ΟΔΟΣ ok");
}

TEST(SearchQuery, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
    EXPECT_EQ(tallow::prepare_search_query("\u3000 Parser\t\n"), "parser");
    EXPECT_EQ(tallow::prepare_search_query("ΟΔΟΣ"), "οδος");  // final sigma at the end of a word
    EXPECT_EQ(tallow::prepare_search_query("\u212A"), "k");   // Kelvin sign
    EXPECT_EQ(tallow::prepare_search_query("\u0130"), "i\u0307");
    EXPECT_EQ(tallow::prepare_search_query(" \u2003 "), "");
}

TEST(SearchTextEntries, UserTextsAndQuestionRepliesJoinedByLineFeeds) {
    std::vector<Msg> msgs;
    msgs.push_back(message("assistant", {"assistant text"}));
    msgs.push_back(message("user", {"", "first", "second"}, "u-1"));  // an empty first part adds no line feed
    Msg qa = message("user", {"before"});
    tallow::Block q;
    q.kind = "tool_result";
    q.text = "ignored";
    q.rare().questionReply = tallow::QuestionReply{"AskUserQuestion", "c1", 0, "Which one?", "The left", true};
    qa.blocks.push_back(q);
    tallow::Block other;
    other.kind = "thinking";
    other.text = "not searched";
    qa.blocks.push_back(other);
    msgs.push_back(qa);
    msgs.push_back(message("user", {}));        // no text: no entry
    msgs.push_back(message("User", {"case"}));  // role compared exactly
    msgs.push_back(message("user", {"last"}, ""));

    auto entries = tallow::search_text_entries(msgs);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].index, 1u);
    EXPECT_EQ(entries[0].text, "first\nsecond");
    EXPECT_EQ(entries[0].uuid, "u-1");
    EXPECT_EQ(entries[1].index, 2u);
    EXPECT_EQ(entries[1].text, "before\nWhich one?\nThe left");
    EXPECT_FALSE(entries[1].uuid);
    EXPECT_EQ(entries[2].index, 5u);
    EXPECT_EQ(entries[2].uuid, "");
}

class SessionSearch : public ::testing::Test {
protected:
    void SetUp() override {
        agent.add("p1", "aaa-111", "Fix the parser", 50,
                  {message("assistant", {"hello"}), message("user", {"intro"}, "u0"),
                   message("user", {"please fix the PARSER bug"}, "u1")});
        agent.add("p1", "bbb-222", "Misc", 70,
                  {message("user", {"the parser again"}), message("assistant", {"tokenizer"})});
        agent.add("p2", "ccc-parser", "Unrelated", 60, {message("user", {"nothing"})});
        agent.add("p2", "ddd-444", "Tokens", 70, {message("user", {"about the tokenizer"})});
    }
    FakeAgent agent;
    Searcher s;
};

TEST_F(SessionSearch, FieldsOrderAndScopes) {
    // Newest first; equal times keep project then session order.
    EXPECT_EQ(s.ids(agent, "  PARSER "),
              (std::vector<std::string>{"bbb-222:text", "ccc-parser:id", "aaa-111:title"}));
    EXPECT_EQ(s.ids(agent, "parser", "id"), (std::vector<std::string>{"ccc-parser:id"}));
    EXPECT_EQ(s.ids(agent, "parser", "keyword"), (std::vector<std::string>{"bbb-222:text", "aaa-111:title"}));
    EXPECT_EQ(s.ids(agent, "parser", "title"), s.ids(agent, "parser"));  // unknown scope: all three
    EXPECT_EQ(s.ids(agent, "parser", "ID"), s.ids(agent, "parser"));
    // Assistant messages never match.
    EXPECT_EQ(s.ids(agent, "tokenizer"), (std::vector<std::string>{"ddd-444:text"}));
}

// Ids and titles are compared lower-cased, ASCII ones and others alike.
TEST(SessionSearchFields, IdsAndTitlesMatchInAnyCase) {
    FakeAgent agent;
    agent.add("p", "ID-Upper-7", "The PARSER Guide", 10, {message("user", {"none"})});
    agent.add("p", "plain-8", "\u0130STANBUL Notes", 20, {message("user", {"none"})});
    agent.add("p", "plain-9", "\u03a3\u039f\u03a6\u039f\u03a3 ok", 30, {message("user", {"none"})});
    Searcher s;
    struct Case {
        const char* query;
        std::vector<std::string> hits;
    };
    const Case cases[] = {
        {"upper-7", {"ID-Upper-7:id"}},
        {"PARSER guide", {"ID-Upper-7:title"}},
        {"parser  guide", {}},  // the query's inner white space stays
        {"parsers", {}},
        {"\u0130stanbul", {"plain-8:title"}},  // U+0130 lower-cases to "i" and a dot
        {"istanbul", {}},
        {"\u03c3\u03bf\u03c6\u03bf\u03c2", {"plain-9:title"}},  // final sigma at the word's end
        {"plain", {"plain-9:id", "plain-8:id"}},
    };
    for (const Case& c : cases) EXPECT_EQ(s.ids(agent, c.query), c.hits) << c.query;
}

TEST_F(SessionSearch, TextHitCarriesMessageIndexUuidAndProject) {
    auto hits = s.run(agent, "fix the parser bug");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    const SearchHit& h = (*hits)[0];
    EXPECT_EQ(h.projectKey, "p1");
    EXPECT_EQ(h.projectDisplay, "/work/p1");
    EXPECT_EQ(h.session.path, "/h/p1/aaa-111.jsonl");
    EXPECT_EQ(h.matchedField, "text");
    EXPECT_EQ(h.snippet, "please fix the PARSER bug");
    EXPECT_EQ(h.matchMsgIndex, 2u);  // the assistant message counts
    EXPECT_EQ(h.matchMsgUuid, "u1");

    tallow::JsonWriter w;
    tallow::write_json(w, h);
    const std::string json = w.take();
    EXPECT_TRUE(json.starts_with(R"({"projectKey":"p1","projectDisplay":"/work/p1","session":{"id":"aaa-111",)"));
    EXPECT_TRUE(json.ends_with(R"(},"matchedField":"text","snippet":"please fix the PARSER bug","matchMsgIndex":2,"matchMsgUuid":"u1"})"))
        << json;
    tallow::JsonWriter w2;
    auto id_hit = (*s.run(agent, "ccc"))[0];
    tallow::write_json(w2, id_hit);
    EXPECT_TRUE(w2.str().ends_with(R"("matchedField":"id","snippet":"ccc-parser","matchMsgIndex":null,"matchMsgUuid":null})"));
}

TEST_F(SessionSearch, BlankQueryListsNothing) {
    for (const char* q : {"", "   ", "\u3000\t"}) {
        auto hits = s.run(agent, q);
        ASSERT_TRUE(hits);
        EXPECT_TRUE(hits->empty());
    }
    EXPECT_EQ(agent.list_projects_calls, 0);
}

TEST_F(SessionSearch, ProjectKeyAndListingFailures) {
    auto hits = s.run(agent, "parser", std::nullopt, "p2");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].session.id, "ccc-parser");
    hits = s.run(agent, "parser", std::nullopt, "P2");  // compared byte for byte
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());

    agent.failing_projects.insert("p1");  // skipped silently
    EXPECT_EQ(s.ids(agent, "parser"), (std::vector<std::string>{"ccc-parser:id"}));
    agent.projects_error = "Failed to read project directory: gone";
    EXPECT_EQ(s.run(agent, "parser").error(), "Failed to read project directory: gone");
}

TEST_F(SessionSearch, PrefilterAndUnreadableSessions) {
    agent.at("bbb-222").prefilter = false;  // never read
    agent.at("ddd-444").readable = false;
    EXPECT_EQ(s.ids(agent, "the"), (std::vector<std::string>{"aaa-111:title"}));
    EXPECT_EQ(agent.reads.count("/h/p1/bbb-222.jsonl"), 0u);
    EXPECT_EQ(agent.reads["/h/p2/ddd-444.jsonl"], 1);
    // A failed read caches nothing: it is tried again.
    s.ids(agent, "the");
    EXPECT_EQ(agent.reads["/h/p2/ddd-444.jsonl"], 2);
}

TEST_F(SessionSearch, CachedTextsServeLaterSearchesUntilTheStampChanges) {
    EXPECT_EQ(s.ids(agent, "intro"), (std::vector<std::string>{"aaa-111:text"}));
    const std::string path = "/h/p1/aaa-111.jsonl";
    EXPECT_EQ(agent.reads[path], 1);
    EXPECT_EQ(s.ids(agent, "bug"), (std::vector<std::string>{"aaa-111:text"}));
    EXPECT_EQ(agent.reads[path], 1);
    EXPECT_EQ(agent.prefilter_calls[path], 1);  // a cached session skips the byte test too
    // Sessions that were read and did not match are cached as well (empty ones too).
    EXPECT_EQ(agent.reads["/h/p2/ccc-parser.jsonl"], 1);

    agent.at("aaa-111").stamp = 2;
    agent.at("aaa-111").messages.push_back(message("user", {"brand new words"}));
    EXPECT_EQ(s.ids(agent, "brand new"), (std::vector<std::string>{"aaa-111:text"}));
    EXPECT_EQ(agent.reads[path], 2);
    EXPECT_EQ(s.cache.total(), SearchTextCache::size_of(*s.cache.find(path, 2)) +
                                   SearchTextCache::size_of(*s.cache.find("/h/p1/bbb-222.jsonl", 1)) +
                                   SearchTextCache::size_of(*s.cache.find("/h/p2/ccc-parser.jsonl", 1)) +
                                   SearchTextCache::size_of(*s.cache.find("/h/p2/ddd-444.jsonl", 1)));
}

TEST_F(SessionSearch, CancelOrNewerSearchGivesTheEmptyList) {
    std::atomic<int> seen{0};
    agent.on_read = [&](const std::string&) {
        if (seen++ == 0) s.generation.fetch_add(1);  // cancel_search while sessions are read
    };
    auto hits = s.run(agent, "the");
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    // The next search stores its own id and runs to its end.
    agent.on_read = nullptr;
    EXPECT_FALSE(s.ids(agent, "the").empty());

    tallow::search_generation.store(0);
    EXPECT_EQ(tallow::search_agent_sessions("pi", {"x", std::nullopt, SearchScope::All, 42}).error(),
              "Unknown agent: pi");
    EXPECT_EQ(tallow::search_generation.load(), 42u);  // stored before the agent is checked
}

TEST(SessionSearchLimits, KeepsThe200MostRecentAndTestsOnTheSearchPool) {
    FakeAgent agent;
    for (int i = 0; i < 250; ++i)
        agent.add("p" + std::to_string(i % 3), "s" + std::to_string(i), "t", 1000 + i,
                  {message("user", {"common words"})});
    // The sessions the answer cannot hold are slow to read, so that a thread
    // held up on a newer one does not let the others run through them all.
    std::set<std::string> older;
    for (int i = 0; i < 50; ++i) older.insert(agent.at("s" + std::to_string(i)).row.path);
    agent.on_read = [&](const std::string& path) {
        if (older.count(path)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    Searcher s;
    auto hits = s.run(agent, "common");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 200u);
    EXPECT_EQ(hits->front().session.id, "s249");
    EXPECT_EQ(hits->back().session.id, "s50");
    // All fit in the first part that is tested, but once the newer sessions
    // hold the hits, the older ones are left unread.
    EXPECT_LT(agent.reads.size(), 250u);
    EXPECT_FALSE(agent.reads.count(agent.at("s0").row.path));
    for (const auto& name : agent.reader_threads)
        EXPECT_TRUE(name == "search-0" || name == "search-1" || name == "search-2" || name == "search-3") << name;
}

TEST(SessionSearchLimits, TakesTheNewestHitsInListOrderOnEqualTimesAndLeavesOlderSessionsUnread) {
    // Three projects listed in the order p0, p1, p2; each session shares its
    // time with one in another project, and lists oldest first within its own.
    FakeAgent agent;
    const int n = 1500;
    for (int i = 0; i < n; ++i)
        agent.add("p" + std::to_string(i % 3), "s" + std::to_string(i), "t", 1000 + i / 2,
                  {message("user", {i % 7 == 3 ? "nothing here" : "a common word"})});
    // Newest first; on equal times the project listed first, then its own order.
    std::vector<int> expected;
    for (int t = (n - 1) / 2; t >= 0 && expected.size() < 200; --t)
        for (int project = 0; project < 3; ++project)
            for (int i = 2 * t; i <= 2 * t + 1 && i < n; ++i)
                if (i % 3 == project && i % 7 != 3 && expected.size() < 200) expected.push_back(i);
    Searcher s;
    auto hits = s.run(agent, "common");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 200u);
    for (size_t k = 0; k < 200; ++k) EXPECT_EQ((*hits)[k].session.id, "s" + std::to_string(expected[k])) << k;
    EXPECT_LT(agent.reads.size(), static_cast<size_t>(n) / 2);
    EXPECT_FALSE(agent.reads.count(agent.at("s0").row.path));
}

TEST(SearchTextCacheLimit, DropsTheOldestStoresPastTheLimit) {
    SearchTextCache cache(1000, 600);
    auto entries = [](size_t text_bytes) {
        return std::make_shared<const std::vector<SearchTextEntry>>(
            std::vector<SearchTextEntry>{{0, "uu", std::string(text_bytes, 'x')}});
    };
    // Each entry counts text + uuid + 56 = text + 58.
    cache.store("a", 1, entries(242));  // 300
    cache.store("b", 1, entries(242));  // 600
    cache.store("c", 1, entries(142));  // 800
    cache.store("a", 2, entries(42));   // replaces a: 600
    EXPECT_EQ(cache.total(), 600u);
    cache.store("d", 1, entries(342));  // 1000: not above the limit
    EXPECT_EQ(cache.total(), 1000u);
    cache.store("e", 1, entries(0));  // 1058: the oldest stores (b, then c) go until at most 600 remain
    EXPECT_EQ(cache.total(), 558u);
    EXPECT_FALSE(cache.find("b", 1));
    EXPECT_FALSE(cache.find("c", 1));
    EXPECT_TRUE(cache.find("a", 2));  // stored again after c: newer
    EXPECT_TRUE(cache.find("d", 1));
    EXPECT_FALSE(cache.find("d", 2));  // another stamp counts as absent
    cache.store("f", 1, std::make_shared<const std::vector<SearchTextEntry>>());  // empty lists are stored
    ASSERT_TRUE(cache.find("f", 1));
    EXPECT_TRUE(cache.find("f", 1)->empty());
}

}  // namespace
