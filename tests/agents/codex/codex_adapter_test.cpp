// The Codex adapter over small homes built here: projects, session pages,
// usage totals, last prompts, the search test, storage files and stamps; and a
// run over a copy of real Codex homes.
#include "agents/codex/codex_adapter.hpp"

#include <gtest/gtest.h>

#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using codextest::join_lines;

namespace {

// Gives a line without its newline, which join_lines supplies. The record and its payload carry
// the same time.
std::string adapter_meta(const std::string& id, const std::string& cwd, const std::string& ts) {
    return R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
           R"(","timestamp":")" + ts + R"("}})";
}
std::string ev(const std::string& ts, const std::string& payload) {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":)" + payload + "}";
}
// text is pasted into the JSON unescaped, so a caller writes a line break as a backslash and n,
// and quotes would have to be escaped too.
std::string user(const std::string& ts, const std::string& text) {
    return ev(ts, R"({"type":"user_message","message":")" + text + "\"}");
}
std::string agent(const std::string& ts, const std::string& text) {
    return ev(ts, R"({"type":"agent_message","message":")" + text + "\"}");
}
// total is the running total of the file so far, not the tokens of one step, so a later count
// takes the place of an earlier one.
std::string count(const std::string& ts, const std::string& total) {
    return ev(ts, R"({"type":"token_count","info":{"total_token_usage":)" + total + "}}");
}

// Members are built in the order they are declared: env comes first because the paths are taken
// from it, and the adapter comes last, when the environment is in place. gone is a path that is
// not created, for a project whose folder no longer exists.
struct AdapterHome {
    tmtest::IsolatedEnv env;
    fs::path codex = env.home() / ".codex";
    fs::path project = env.root() / "proj";
    fs::path gone = env.root() / "gone";
    CodexAdapter adapter;

    AdapterHome() { fs::create_directories(project); }
    fs::path write(const std::string& rel, const std::vector<std::string>& lines) {
        fs::path p = codex / rel;
        codextest::write_bytes(p, join_lines(lines));
        return p;
    }
};

}  // namespace

TEST(CodexAdapter, ListsProjectsAndSessionPages) {
    AdapterHome h;
    std::string p = h.project.string(), g = h.gone.string();
    // The token count is almost nine minutes later than the agent's message. It is there to show
    // that such a record does not move the time of the session.
    h.write("sessions/2025/01/01/rollout-2025-01-01T00-00-00-a.jsonl",
            {adapter_meta("a", p, "2025-01-01T00:00:00Z"), user("2025-01-01T00:00:01Z", "Fix the parser"),
             agent("2025-01-01T00:00:05Z", "done"), count("2025-01-01T00:09:00Z", R"({"input_tokens":1})")});
    h.write("sessions/2025/01/02/rollout-2025-01-02T00-00-00-b.jsonl",
            {adapter_meta("b", p, "2025-01-02T00:00:00Z"), user("2025-01-02T00:00:01Z", "Second")});
    h.write("sessions/2025/01/03/rollout-2025-01-03T00-00-00-c.jsonl",
            {adapter_meta("c", g, "2025-01-03T00:00:00Z"), user("2025-01-03T00:00:01Z", "Elsewhere")});
    // Compressed: dated by the file time, not read.
    codextest::write_bytes(h.codex / "sessions/2025/01/04/rollout-2025-01-04T00-00-00-d.jsonl.zst",
                           codextest::zstd_compress(join_lines({adapter_meta("d", p, "2025-01-04T00:00:00Z")})));
    // About a hundred years back, so d sorts behind the other sessions of the project on whatever
    // day the test runs.
    fs::last_write_time(h.codex / "sessions/2025/01/04/rollout-2025-01-04T00-00-00-d.jsonl.zst",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 100));
    h.write("archived_sessions/rollout-2025-01-05T00-00-00-e.jsonl",
            {adapter_meta("e", g, "2025-01-05T00:00:00Z"), user("2025-01-05T00:00:01Z", "Old")});

    auto projects = h.adapter.list_projects(false, false);
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_EQ(projects->size(), 2u);
    // The newest project comes first: c's prompt of January 3 is later than b's of January 2. The
    // archived e, though newer still, is left out here.
    EXPECT_EQ((*projects)[0].dirName, g);
    EXPECT_EQ((*projects)[0].lastModified, 1735862401000u);
    EXPECT_FALSE((*projects)[0].exists);
    EXPECT_EQ((*projects)[1].dirName, p);
    EXPECT_EQ((*projects)[1].displayPath, p);
    // These are a, b and the compressed d.
    EXPECT_EQ((*projects)[1].sessionCount, 3u);
    EXPECT_EQ((*projects)[1].lastModified, 1735776001000u);
    EXPECT_TRUE((*projects)[1].exists);
    {
        // A search's batch answers the same rows from its own grouping.
        auto row_text = [](const std::vector<ProjectSummary>& rows) {
            std::string out;
            for (const ProjectSummary& r : rows)
                out += r.dirName + " " + r.displayPath + " " + std::to_string(r.sessionCount) + " " +
                       std::to_string(r.lastModified) + " " + std::to_string(r.exists) + "\n";
            return out;
        };
        // The scope takes a bare pointer, so the batch is declared first: locals are destroyed in
        // reverse order, and the scope ends while the batch still exists. The closing brace ends
        // both, and the calls below run without a batch.
        const std::shared_ptr<AgentBatch> batch = h.adapter.open_batch("parser");
        const BatchScope scope(batch.get());
        auto batched = h.adapter.list_projects(false, false);
        ASSERT_TRUE(batched) << batched.error();
        EXPECT_EQ(row_text(*batched), row_text(*projects));
    }

    auto with_archived = h.adapter.list_projects(false, true);
    ASSERT_TRUE(with_archived);
    // Now c and the archived e both count, and the project's time moves on to e's prompt of
    // January 5.
    EXPECT_EQ((*with_archived)[0].sessionCount, 2u);
    EXPECT_EQ((*with_archived)[0].lastModified, 1736035201000u);

    // A page of two starting at row 0. total counts the whole project, not the page, so it is 3
    // while two rows come back.
    auto page = h.adapter.list_sessions(p, 0, 2, false, false);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, 3u);
    ASSERT_EQ(page->sessions.size(), 2u);
    EXPECT_EQ(page->sessions[0].id, "b");
    EXPECT_EQ(page->sessions[0].title, "Second");
    EXPECT_EQ(page->sessions[1].id, "a");
    EXPECT_EQ(page->sessions[1].title, "Fix the parser");
    // The prompt and the answer. The meta line and the token count are not messages.
    EXPECT_EQ(page->sessions[1].messageCount, 2u);
    EXPECT_EQ(page->sessions[1].modified, 1735689605000u);  // the agent message, not the token count
    auto rest = h.adapter.list_sessions(p, 2, 10, false, false);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->sessions.size(), 1u);
    EXPECT_EQ(rest->sessions[0].id, "d");
    // A start behind the last row gives an empty page and not an error.
    EXPECT_TRUE(h.adapter.list_sessions(p, 9, 10, false, false)->sessions.empty());

    // A rollout rewritten with the same length and time is not read again.
    fs::path b = h.codex / "sessions/2025/01/02/rollout-2025-01-02T00-00-00-b.jsonl";
    auto when = fs::last_write_time(b);
    h.write("sessions/2025/01/02/rollout-2025-01-02T00-00-00-b.jsonl",
            {adapter_meta("b", p, "2025-01-02T00:00:00Z"), user("2025-01-02T00:00:01Z", "Sec0nd")});
    // Has to follow the write, which gives the file a new time. Sec0nd is as long as Second, so
    // size and time both match and the title from the first reading is still the answer.
    fs::last_write_time(b, when);
    EXPECT_EQ(h.adapter.list_sessions(p, 0, 1, false, false)->sessions[0].title, "Second");
}

TEST(CodexAdapter, UsageLastPromptSearchAndStorage) {
    AdapterHome h;
    std::string p = h.project.string();
    // Both rollouts belong to thread t. The second has no user message, so whatever is asked about
    // prompts through its path has to come from this older one.
    fs::path first = h.write("sessions/2025/01/01/rollout-2025-01-01T00-00-00-t.jsonl",
                             {adapter_meta("t", p, "2025-01-01T00:00:00Z"), user("2025-01-01T00:00:01Z", "first"),
                              user("2025-01-01T00:00:02Z", "<environment_context>x</environment_context>"),
                              count("2025-01-01T00:00:03Z", R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":10,"total_tokens":110})"),
                              user("2025-01-01T00:00:04Z", "The  ÄLTESTE\\n prompt")});
    fs::path second = h.write("sessions/2025/01/02/rollout-2025-01-02T00-00-00-t.jsonl",
                              {adapter_meta("t", p, "2025-01-02T00:00:00Z"), agent("2025-01-02T00:00:01Z", "only the agent"),
                               count("2025-01-02T00:00:03Z", R"({"input_tokens":150,"cached_input_tokens":60,"output_tokens":30,"total_tokens":180})")});

    auto usage = h.adapter.session_usage(second.string());
    ASSERT_TRUE(usage) << usage.error();
    // Input is counted without its cached part: 100 - 40 = 60 here and 150 - 60 = 90 in the second
    // file. The path names one file, but the usage covers the thread, with cached 40 + 60 = 100
    // and output 10 + 30 = 40.
    EXPECT_EQ(usage->inputTokens, 60u + 90u);  // the second file counts its totals afresh
    EXPECT_EQ(usage->cacheReadInputTokens, 100u);
    EXPECT_EQ(usage->outputTokens, 40u);
    EXPECT_EQ(usage->total, 110u + 180u);
    // A locator for an unknown thread gives zero usage and no records, whereas the path of a
    // missing file is an error.
    EXPECT_EQ(h.adapter.session_usage("codex://nothing-here").value(), TokenUsage{});
    EXPECT_TRUE(h.adapter.usage_records("codex://nothing-here")->empty());
    EXPECT_EQ(h.adapter.session_usage((h.env.root() / "x.jsonl").string()).error(), "Cannot read session: No such file or directory (os error 2)");
    // A line that is not UTF-8 costs that line only, the counts around it stay.
    fs::path damaged = h.write("sessions/2025/01/03/rollout-2025-01-03T00-00-00-v.jsonl",
                               {adapter_meta("v", p, "2025-01-03T00:00:00Z"),
                                count("2025-01-03T00:00:01Z", R"({"input_tokens":5,"output_tokens":1,"total_tokens":6})"),
                                "{\"bad\xff\"}",
                                count("2025-01-03T00:00:03Z", R"({"input_tokens":20,"output_tokens":4,"total_tokens":24})")});
    auto kept = h.adapter.session_usage(damaged.string());
    ASSERT_TRUE(kept) << kept.error();
    // The counts are running totals, so 24 replaces 6 and the result is not 30.
    EXPECT_EQ(kept->total, 24u);
    EXPECT_EQ(kept->outputTokens, 4u);

    // The newest file has no prompt: the older one gives its last real prompt.
    auto prompt = h.adapter.last_prompt(second.string());
    ASSERT_TRUE(prompt) << prompt.error();
    // The double space shrinks to one, and the text ends at the line break, which drops the word
    // behind it.
    EXPECT_EQ(*prompt, "The ÄLTESTE");

    // The search ignores letter case beyond ASCII too: the small ä finds the capital Ä.
    EXPECT_TRUE(h.adapter.contains_any(first.string(), "ältest"));
    // These words stand only in the second file, and a search through the first file's path does
    // not find them.
    EXPECT_FALSE(h.adapter.contains_any(first.string(), "only the agent"));

    auto files = h.adapter.storage_files(second.string());
    // Both files of the thread come back, the older first, although only the newer one was asked
    // about.
    EXPECT_EQ(files, (std::vector<std::string>{first.string(), second.string()}));
    uint64_t stamp = h.adapter.change_stamp(second.string());
    EXPECT_EQ(stamp, h.adapter.change_stamp(second.string()));
    // Changes the other file of the thread, not the one the stamp is asked for, so the stamp has
    // to take in both. It also removes the last user messages, which leaves the thread without a
    // title below.
    codextest::write_bytes(first, join_lines({adapter_meta("t", p, "2025-01-01T00:00:00Z")}));
    EXPECT_NE(stamp, h.adapter.change_stamp(second.string()));
    EXPECT_FALSE(h.adapter.session_title(second.string()));
}

TEST(CodexAdapter, RealHomesListAndAnswer) {
    tmtest::IsolatedEnv env;
    // The copy has to come first, because the check looks for .codex inside it. The test works on
    // the copy and is skipped where there is none.
    if (!tmtest::copy_real_homes(env.home()) || !fs::is_directory(env.home() / ".codex"))
        GTEST_SKIP() << "real homes not present";
    CodexAdapter codex;
    auto projects = codex.list_projects(true, true);
    ASSERT_TRUE(projects) << projects.error();
    ASSERT_FALSE(projects->empty());
    std::size_t sessions = 0;
    for (const auto& project : *projects) {
        auto list = codex.list_sessions(project.dirName, 0, 1000, true, true);
        ASSERT_TRUE(list) << list.error();
        // The project row and the session page must count alike, which needs the same flags in
        // both calls. total is not bound by the page limit of 1000.
        EXPECT_EQ(list->total, project.sessionCount);
        for (const auto& s : list->sessions) {
            ++sessions;
            EXPECT_LE(s.modified, project.lastModified);
            auto usage = codex.session_usage(s.path);
            ASSERT_TRUE(usage) << s.path << ": " << usage.error();
            auto prompt = codex.last_prompt(s.path);
            ASSERT_TRUE(prompt) << s.path << ": " << prompt.error();
            // Nothing changes between the two calls, so a stamp that differs would make an
            // untouched session look changed.
            EXPECT_EQ(codex.change_stamp(s.path), codex.change_stamp(s.path));
        }
    }
    // Without this, a run in which the projects list no sessions would pass without having checked
    // one.
    EXPECT_GT(sessions, 0u);
}

// Inside a search batch, whose walk reads every rollout once, the listing,
// the search test and the change stamps answer exactly as single calls do:
// for threads of several files, compressed files, long lines, a last activity
// far from the end, a line that is not UTF-8, and files the walk cannot read.
TEST(CodexAdapter, SearchBatchAnswersAsSingleCalls) {
    AdapterHome h;
    const std::string p = h.project.string();
    // The padding alone is 400 times 400, or 160,000 bytes, all behind the last message. Finding
    // the time of that message from the end means going back over it.
    std::vector<std::string> noise;
    for (int i = 0; i < 400; ++i)
        noise.push_back(count("2025-01-03T00:00:09Z", R"({"input_tokens":1,"output_tokens":1,"total_tokens":2,"pad":")" +
                                                          std::string(400, 'p') + "\"}"));
    // The searched words come after 300,000 other characters on the same line, so a reader that
    // cuts long lines short would miss them.
    std::vector<std::string> far = {adapter_meta("far", p, "2025-01-03T00:00:00Z"),
                                    user("2025-01-03T00:00:01Z", "long " + std::string(300000, 'l') + " needle-tail"),
                                    agent("2025-01-03T00:00:02Z", "answer")};
    far.insert(far.end(), noise.begin(), noise.end());
    h.write("sessions/2025/01/03/rollout-2025-01-03T00-00-00-far.jsonl", far);
    // Thread t is spread over this plain file and a compressed one in the archive. The query "y.md
    // clipboard" is not in the raw line, where a bracket stands between the two words. What counts
    // is that batch and single calls agree on it.
    h.write("sessions/2025/01/01/rollout-2025-01-01T00-00-00-t.jsonl",
            {adapter_meta("t", p, "2025-01-01T00:00:00Z"), user("2025-01-01T00:00:01Z", "see [a](/x/y.md) clipboard-1.png"),
             agent("2025-01-01T00:00:02Z", "ok")});
    codextest::write_bytes(h.codex / "archived_sessions/rollout-2025-01-02T00-00-00-t.jsonl.zst",
                           tmtest::zstd_compress(join_lines({adapter_meta("t", p, "2025-01-02T00:00:00Z"),
                                                             user("2025-01-02T00:00:01Z", "packed words"),
                                                             ev("2025-01-02T00:00:02Z", R"({"type":"thread_name_updated","thread_name":" Named "})")})));
    // One prompt stands on each side of the line that is not UTF-8, and the last line is a lone
    // carriage return.
    h.write("sessions/2025/01/04/rollout-2025-01-04T00-00-00-u.jsonl",
            {adapter_meta("u", p, "2025-01-04T00:00:00Z"), user("2025-01-04T00:00:01Z", "before"), "{\"bad\xff\"}",
             user("2025-01-04T00:00:02Z", "after bad"), "\r"});
    std::string cut = tmtest::zstd_compress(join_lines({adapter_meta("c", p, "2025-01-05T00:00:00Z"), user("2025-01-05T00:00:01Z", "cut words")}));
    // Three bytes short, so the compressed data breaks off before its end.
    codextest::write_bytes(h.codex / "sessions/2025/01/05/rollout-2025-01-05T00-00-00-c.jsonl.zst",
                           cut.substr(0, cut.size() - 3));
    h.write("sessions/2025/01/06/rollout-2025-01-06T00-00-00-x.jsonl", {"not a meta line", user("2025-01-06T00:00:01Z", "x")});

    // Everything a search asks, as text.
    size_t bare = 0;
    // The same function runs with and without a batch. It takes no batch argument: the adapter
    // finds the current one through the scope, so the two texts differ only if the batch changes
    // an answer.
    auto answers = [&](const std::vector<std::string>& queries) {
        std::string out;
        auto projects = h.adapter.list_projects(false, false);
        EXPECT_TRUE(projects) << projects.error();
        for (const ProjectSummary& project : *projects) {
            auto list = h.adapter.list_sessions(project.dirName, 0, 100, false, false);
            EXPECT_TRUE(list) << list.error();
            for (const SessionSummary& listed : list->sessions) {
                // A search lists a rollout's row bare and builds it once it
                // gets to the session, finding out ahead what its test asks.
                bare += listed.title.empty();
                // When there is nothing to complete, the listed row is used as it stands.
                const SessionSummary s = h.adapter.complete_session_row(listed).value_or(listed);
                out += s.path + " " + s.id + " " + s.title + " " + std::to_string(s.modified) + " " +
                       std::to_string(s.size) + " " + std::to_string(s.messageCount) + " " +
                       std::to_string(h.adapter.change_stamp(s.path)) + "\n";
                for (const std::string& q : queries) {
                    const bool holds = h.adapter.contains_any(s.path, q);
                    out += q + "=" + std::to_string(holds) + " ";
                    // A session found to hold the query is read next, as a search does.
                    if (!holds) continue;
                    auto messages = h.adapter.read_session(s.path);
                    EXPECT_TRUE(messages) << messages.error();
                    for (const Msg& m : *messages) {
                        out += m.role + ":" + m.uuid.value_or("-") + ":";
                        for (const Block& b : m.blocks) out += b.kind + "=" + b.text.value_or("") + ";";
                    }
                }
                out += "\n";
            }
        }
        return out;
    };
    // "absent" is in none of the files and covers the search that finds nothing.
    for (const std::string& q : {"needle-tail", "packed words", "y.md clipboard", "after bad", "cut words", "absent"}) {
        // Has to run before the scope below opens, or it would be answered by the batch as well.
        // "answer" is asked along with q although the batch is opened for q alone, so other
        // queries must come out right in it too.
        const std::string single = answers({q, "answer"});
        const std::shared_ptr<AgentBatch> batch = h.adapter.open_batch(q);
        const BatchScope scope(batch.get());
        // The single run adds to the counter as well, so it is reset to count the rows of the
        // batch run alone.
        bare = 0;
        EXPECT_EQ(answers({q, "answer"}), single) << q;
        // Shows that the batch did list rows without a title and left them to be completed later.
        // Equal texts alone would not tell whether that path was taken.
        EXPECT_GT(bare, 0u) << q;
    }
}
