// The listings keep what they learned of each session file in the data folder,
// by the file's state: a new process answers from there, and a file changed in
// any way since answers as a first listing does. End to end through the real
// tallowmere-call, one process per call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "agents/model/search_text.hpp"
#include "e2e/call_runner.hpp"
#include "support/test_support.hpp"
#include "util/bounded_cache.hpp"
#include "util/kept_file_blobs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kKeptRollout = ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-thread1.jsonl";
const std::string kKeptClaude = ".claude/projects/-w-a/s1.jsonl";

std::string rollout_text(const std::string& cwd, const std::string& prompt) {
    return "{\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"thread1\","
           "\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\"}}\n"
           "{\"timestamp\":\"2026-01-01T00:00:01.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
           "\"message\":\"" + prompt + "\"}}\n"
           "{\"timestamp\":\"2026-01-01T00:00:02.000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\","
           "\"message\":\"done\"}}\n";
}

// The working folder lies away from the file's first and last few hundred
// bytes, where a file that only grew is told from one written anew.
std::string claude_text(const std::string& cwd, const std::string& prompt) {
    const std::string padding = "{\"type\":\"summary\",\"summary\":\"" + std::string(400, 'p') + "\"}\n";
    return padding + "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\","
           "\"message\":{\"role\":\"user\",\"content\":\"" + prompt + "\"}}\n"
           "{\"type\":\"assistant\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-01T00:00:01.000Z\","
           "\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}\n" + padding;
}

class ListingKept : public ::testing::Test {
protected:
    void SetUp() override {
        home.write(kKeptRollout, rollout_text("/w/a", "first prompt"));
        home.write(kKeptClaude, claude_text("/w/a", "first prompt"));
    }
    fs::path at(const std::string& rel) const { return home.home() / rel; }

    // The listing calls of both agents, in one string per call.
    std::vector<std::string> listings(const std::optional<fs::path>& data) {
        if (data) home.set_env("TALLOWMERE_DATA_DIR", data->string());
        else home.set_env("TALLOWMERE_DATA_DIR", home.data_dir().string());
        std::vector<std::string> out;
        for (std::string agent : {"claude", "codex"}) {
            tme2e::CallReply projects = home.call("list_projects", json{{"agent", agent}}.dump());
            EXPECT_TRUE(projects.ok) << projects.stdout_text;
            out.push_back(projects.stdout_text);
            for (const json& row : projects.value) {
                tme2e::CallReply page = home.call(
                    "list_sessions",
                    json{{"agent", agent}, {"projectKey", row["dirName"]}, {"offset", 0}, {"limit", 50}}.dump());
                EXPECT_TRUE(page.ok) << page.stdout_text;
                out.push_back(page.stdout_text);
            }
        }
        home.set_env("TALLOWMERE_DATA_DIR", home.data_dir().string());
        return out;
    }
    // The listings with what the earlier processes kept, and as a first listing.
    void expect_as_first(const std::string& step) {
        const std::vector<std::string> kept = listings(std::nullopt);
        tmtest::TempDir fresh;
        EXPECT_EQ(kept, listings(fresh.path())) << step;
    }
    std::string kept_file(const std::string& name) const { return (home.data_dir() / "listing" / name).string(); }

    tme2e::CallHome home;
};

// Writes `text` over the file and gives it back its time: only its change
// time (and, with `rename`, its identity) tells that it changed.
void replace_keeping_time(const fs::path& file, const std::string& text, bool rename) {
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (rename) {
        tmtest::write_bytes(file.string() + ".new", text);
        fs::rename(file.string() + ".new", file);
    } else {
        tmtest::write_bytes(file, text);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void append(const fs::path& file, const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST_F(ListingKept, NewProcessAnswersFromKeptFactsWhileTheFilesAreUnchanged) {
    listings(std::nullopt);
    // Edited kept facts show through: the unchanged files are not read again.
    struct Edit {
        std::string file, from, to;
    };
    for (const Edit& e : {Edit{"codex-rollouts-v2.json", "/w/a", "/w/z"},
                          Edit{"claude-rows-v2.json", "first prompt", "kept prompt"}}) {
        std::string text = tmtest::read_file(kept_file(e.file));
        ASSERT_NE(text.find(e.from), std::string::npos) << e.file;
        for (size_t p; (p = text.find(e.from)) != std::string::npos;) text.replace(p, e.from.size(), e.to);
        tmtest::write_bytes(kept_file(e.file), text);
    }
    std::string got;
    for (const std::string& reply : listings(std::nullopt)) got += reply;
    EXPECT_NE(got.find("\"dirName\":\"/w/z\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"title\":\"kept prompt\""), std::string::npos) << got;
}

TEST_F(ListingKept, AChangedFileAnswersAsAFirstListing) {
    expect_as_first("unchanged");
    struct Step {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"appended", [&] {
             append(at(kKeptRollout), "{\"timestamp\":\"2026-01-02T00:00:00.000Z\",\"type\":\"event_msg\","
                                      "\"payload\":{\"type\":\"user_message\",\"message\":\"later\"}}\n");
             append(at(kKeptClaude), "{\"type\":\"user\",\"cwd\":\"/w/a/sub\",\"message\":{\"role\":\"user\","
                                     "\"content\":\"later\"}}\n");
         }},
        {"appended without a line end", [&] {
             append(at(kKeptRollout), "{\"timestamp\":\"2026-01-03T00:00:00.000Z\",\"type\":\"event_msg\"");
             append(at(kKeptClaude), "{\"type\":\"assistant\",\"cwd\":\"/w/b\"");
         }},
        {"truncated", [&] {
             fs::resize_file(at(kKeptRollout), rollout_text("/w/a", "first prompt").find('\n') + 1);
             fs::resize_file(at(kKeptClaude), 0);
         }},
        {"rewritten at the same size and time", [&] {
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/a", "first prompt"), false);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/a", "first prompt"), false);
             expect_as_first("rewritten");
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/b", "other prompt"), false);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/b", "other prompt"), false);
         }},
        {"replaced by another file of the same size and time", [&] {
             replace_keeping_time(at(kKeptRollout), rollout_text("/w/c", "third prompt"), true);
             replace_keeping_time(at(kKeptClaude), claude_text("/w/c", "third prompt"), true);
         }},
    };
    for (const Step& s : steps) {
        s.change();
        expect_as_first(s.name);
    }
}

}  // namespace

namespace {

// A search keeps the rows of the Claude Code files it reads whole, and a later
// search takes a hit's row from there, reading the file only up to its hit.
// Every reply must be the one a search without kept rows gives.
// Keys in the order written, "type" first, as the agent writes them.
using kept_search_json = nlohmann::ordered_json;

std::string kept_search_line(const kept_search_json& record) { return record.dump() + "\n"; }

kept_search_json kept_search_user(const std::string& uuid, const std::string& time, const std::string& text) {
    return {{"type", "user"}, {"uuid", uuid}, {"cwd", "/w/s"}, {"timestamp", time},
            {"message", {{"role", "user"}, {"content", text}}}};
}

kept_search_json kept_search_reply(const std::string& uuid, const std::string& time) {
    return {{"type", "assistant"}, {"uuid", uuid}, {"cwd", "/w/s"}, {"timestamp", time},
            {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "an error reply"}}}}}}};
}

std::string kept_search_title(const std::string& title) {
    return kept_search_line({{"type", "custom-title"}, {"customTitle", title}});
}

// A change made to the files, and its name.
struct KeptSearchStep {
    std::string name;
    std::function<void()> change;
};

class SearchKept : public ::testing::Test {
protected:
    const std::string dir = ".claude/projects/-w-s/";
    void SetUp() override {
        // No compaction: the texts may end at the first hit, and the row's
        // title and count come from the lines after it.
        home.write(dir + "plain.jsonl",
                   kept_search_line(kept_search_user("p1", "2026-01-01T00:00:03.000Z", "an error here")) +
                       kept_search_line(kept_search_reply("p2", "2026-01-01T00:00:04.000Z")) +
                       kept_search_line(kept_search_user("p3", "2026-01-01T00:00:01.000Z", "later error")) +
                       kept_search_title("Named later"));
        // A compaction in time order: the lines after the hit only need to be
        // known to keep it.
        kept_search_json summary = kept_search_user("c1", "2026-01-01T00:00:01.000Z", "summary of before");
        summary["isCompactSummary"] = true;
        home.write(dir + "ordered.jsonl",
                   kept_search_line(summary) +
                       kept_search_line(kept_search_user("c2", "2026-01-01T00:00:02.000Z", "fix the error")) +
                       kept_search_line(kept_search_reply("c3", "2026-01-01T00:00:03.000Z")) +
                       kept_search_line(kept_search_user("c4", "2026-01-01T00:00:04.000Z", "more")) +
                       kept_search_title("Compacted"));
        // A compaction out of time order: a later message holding the query
        // comes first, so the file is read whole.
        home.write(dir + "disorder.jsonl",
                   kept_search_line(summary) +
                       kept_search_line(kept_search_user("d1", "2026-01-01T00:00:03.000Z", "begin")) +
                       kept_search_line(kept_search_user("d2", "2026-01-01T00:00:05.000Z", "error one")) +
                       kept_search_line(kept_search_reply("d3", "2026-01-01T00:00:06.000Z")) +
                       kept_search_line(kept_search_user("d4", "2026-01-01T00:00:02.000Z", "error two")));
    }
    // A search of the agent with the data folder `data`.
    std::string search(const fs::path& data, const std::string& agent = "claude") {
        home.set_env("TALLOWMERE_DATA_DIR", data.string());
        tme2e::CallReply r = home.call(
            "search_sessions", json{{"agent", agent}, {"query", agent == "claude" ? "ERROR" : "Error"}, {"requestId", 1}}.dump());
        EXPECT_TRUE(r.ok) << r.stdout_text;
        return r.stdout_text;
    }
    std::string codex_search(const fs::path& data) { return search(data, "codex"); }
    // A search with what earlier searches kept, beside one without.
    void expect_as_without(const std::string& step, const std::string& agent = "claude") {
        tmtest::TempDir fresh;
        EXPECT_EQ(search(home.data_dir(), agent), search(fresh.path(), agent)) << step;
    }
    void expect_codex_as_without(const std::string& step) { expect_as_without(step, "codex"); }
    fs::path at(const std::string& name) const { return home.home() / dir / name; }
    // Rewrites the first `from` of a session file as `to` (of its length),
    // keeping the file's size and time.
    void rewrite_keeping_time(const std::string& name, const std::string& from, const std::string& to) {
        std::string t = tmtest::read_file(at(name).string());
        ASSERT_NE(t.find(from), std::string::npos) << from;
        t.replace(t.find(from), from.size(), to);
        replace_keeping_time(at(name), t, false);
    }

    tme2e::CallHome home;
};

TEST_F(SearchKept, HitRowsFromKeptFactsAreTheWholeReadsAndNeverStale) {
    tmtest::TempDir fresh;
    const std::string without = search(fresh.path());
    const json hits = json::parse(without)["value"];
    ASSERT_EQ(hits.size(), 3u) << without;
    for (const json& h : hits) {
        const std::string id = h["session"]["id"];
        if (id == "plain") {
            EXPECT_EQ(h["session"]["title"], "Named later");
            EXPECT_EQ(h["session"]["messageCount"], 3);
            EXPECT_EQ(h["matchMsgUuid"], "p1");
        } else if (id == "disorder") {
            EXPECT_EQ(h["matchMsgUuid"], "d4");  // sorted before "error one"
            EXPECT_EQ(h["matchMsgIndex"], 1);
        } else {
            EXPECT_EQ(h["matchMsgUuid"], "c2");
        }
    }
    // A listing keeps the rows alone; the first search keeps them with what it
    // needs of the files, the second takes them: each as without.
    home.set_env("TALLOWMERE_DATA_DIR", home.data_dir().string());
    EXPECT_TRUE(home.call("list_sessions", json{{"agent", "claude"}, {"projectKey", "-w-s"}, {"offset", 0}, {"limit", 50}}.dump()).ok);
    EXPECT_EQ(search(home.data_dir()), without);
    const std::string kept_rows = (home.data_dir() / "listing" / "claude-rows-v2.json").string();
    ASSERT_TRUE(fs::exists(kept_rows));
    EXPECT_EQ(search(home.data_dir()), without);

    // The kept row stands in for the rest of the file: an edited one shows.
    std::string text = tmtest::read_file(kept_rows);
    for (size_t p; (p = text.find("Named later")) != std::string::npos;) text.replace(p, 11, "Kept  title");
    tmtest::write_bytes(kept_rows, text);
    EXPECT_NE(search(home.data_dir()).find("\"title\":\"Kept  title\""), std::string::npos);

    const std::vector<KeptSearchStep> steps = {
        {"rewritten at the same size and time", [&] { rewrite_keeping_time("plain.jsonl", "Named later", "Named other"); }},
        {"appended after the hit", [&] {
             append(at("plain.jsonl"), kept_search_line(kept_search_reply("p4", "2026-01-01T00:00:05.000Z")) +
                                           kept_search_title("Renamed"));
             append(at("ordered.jsonl"), kept_search_line(kept_search_user("c5", "2026-01-01T00:00:00.000Z", "x")));
         }},
        {"truncated to the hit", [&] {
             fs::resize_file(at("plain.jsonl"),
                             kept_search_line(kept_search_user("p1", "2026-01-01T00:00:03.000Z", "an error here")).size());
         }},
    };
    for (const KeptSearchStep& s : steps) {
        s.change();
        expect_as_without(s.name);
        expect_as_without(s.name + ", kept again");
    }
}

// A compaction whose later messages come before the hit once sorted by time:
// the first search learns the messages' order, and a later one ends at the
// hit with the same place, or reads on to a later prompt that may come first.
TEST_F(SearchKept, HitPlacesFromAKeptOrderAreTheWholeReadsAndNeverStale) {
    kept_search_json summary = kept_search_user("s1", "2026-01-01T00:00:09.000Z", "summary of before");
    summary["isCompactSummary"] = true;
    const std::string hit = kept_search_line(kept_search_user("h1", "2026-01-01T00:00:05.000Z", "the error here"));
    home.write(dir + "shifted.jsonl",
               kept_search_line(kept_search_user("b1", "2026-01-01T00:00:01.000Z", "begin")) + hit +
                   kept_search_line(summary) + kept_search_line(kept_search_reply("r1", "2026-01-01T00:00:02.000Z")) +
                   kept_search_line(kept_search_user("e1", "2026-01-01T00:00:07.000Z", "error later")) +
                   kept_search_line(kept_search_reply("r2", "2026-01-01T00:00:10.000Z")));
    auto shifted_hit = [&](const std::string& reply) {
        for (const json& h : json::parse(reply)["value"])
            if (h["session"]["id"] == "shifted") return std::make_pair(h["matchMsgUuid"].get<std::string>(), h["matchMsgIndex"].get<int>());
        return std::make_pair(std::string(), -1);
    };
    tmtest::TempDir fresh;
    const std::string without = search(fresh.path());
    // The reply r1 comes before the hit.
    EXPECT_EQ(shifted_hit(without), std::make_pair(std::string("h1"), 2)) << without;
    EXPECT_EQ(search(home.data_dir()), without);
    EXPECT_NE(tmtest::read_file((home.data_dir() / "listing" / "claude-rows-v2.json").string()).find("\"2026-01-01T00:00:02.000Z\""),
              std::string::npos);
    EXPECT_EQ(search(home.data_dir()), without);

    const std::vector<KeptSearchStep> steps = {
        {"rewritten at the same size and time, a later prompt sorted first",
         [&] { rewrite_keeping_time("shifted.jsonl", "00:00:07.000Z", "00:00:03.000Z"); }},
        {"appended an earlier prompt with the query", [&] {
             append(at("shifted.jsonl"), kept_search_line(kept_search_user("e2", "2026-01-01T00:00:00.500Z", "error first")) +
                                             kept_search_line(kept_search_reply("r3", "2026-01-01T00:00:11.000Z")));
         }},
        {"truncated after the hit", [&] {
             fs::resize_file(at("shifted.jsonl"),
                             kept_search_line(kept_search_user("b1", "2026-01-01T00:00:01.000Z", "begin")).size() + hit.size() +
                                 kept_search_line(summary).size());
         }},
    };
    const std::vector<std::pair<std::string, int>> expected = {{"e1", 2}, {"e2", 0}, {"h1", 1}};
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].change();
        expect_as_without(steps[i].name);
        EXPECT_EQ(shifted_hit(search(home.data_dir())), expected[i]) << steps[i].name;
        expect_as_without(steps[i].name + ", kept again");
    }
}

// A search keeps the prompts' texts of the files it reads whole; a later one
// in a new process answers an unchanged file from them without reading it.
// A file changed in any way since (rewritten at the same size and time,
// appended, cut) is read again, and a damaged store is passed over: each
// reply is then the one a search without anything kept gives.
TEST_F(SearchKept, KeptTextsAnswerUnchangedFilesAndNeverStale) {
    tmtest::TempDir fresh;
    const std::string without = search(fresh.path());
    EXPECT_EQ(search(home.data_dir()), without);
    const fs::path store = home.data_dir() / "listing" / "claude-texts-v1.bin";
    ASSERT_TRUE(fs::exists(store));
    // Copies of the user's prompts: readable by the user alone.
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(search(home.data_dir()), without);

    // The kept texts stand in for the unchanged file: an edited one shows.
    auto edit_kept_texts = [&](const std::string& text) {
        const tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", home.data_dir().c_str());
        tallow::KeptFileBlobs kept("claude-texts-v1.bin", uint64_t{64} << 20, uint64_t{8} << 20);
        const std::string key = tallow::path_cache_key(at("plain.jsonl"));
        const auto state = tallow::file_state(at("plain.jsonl").string());
        ASSERT_TRUE(state);
        auto packed = kept.find(key, *state);
        ASSERT_TRUE(packed);
        auto entries = tallow::unpack_search_texts(*packed);
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ(entries->front().text, "an error here");
        entries->front().text = text;
        kept.put(key, *state, tallow::pack_search_texts(*entries));
        kept.save();
    };
    edit_kept_texts("a kept error");
    EXPECT_NE(search(home.data_dir()).find("\"snippet\":\"a kept error\""), std::string::npos);

    const std::vector<KeptSearchStep> steps = {
        {"rewritten at the same size and time", [&] { rewrite_keeping_time("plain.jsonl", "an error here", "an ERROR HERE"); }},
        {"appended", [&] {
             append(at("plain.jsonl"), kept_search_line(kept_search_user("p5", "2026-01-01T00:00:06.000Z", "an error again")));
         }},
        {"cut", [&] {
             fs::resize_file(at("plain.jsonl"),
                             kept_search_line(kept_search_user("p1", "2026-01-01T00:00:03.000Z", "an ERROR HERE")).size());
         }},
        {"a value damaged", [&] {
             std::string bytes = tmtest::read_file(store.string());
             bytes[bytes.size() - 2] ^= 1;
             tmtest::write_bytes(store, bytes);
         }},
        {"the index damaged", [&] {
             std::string bytes = tmtest::read_file(store.string());
             bytes[40] ^= 1;
             tmtest::write_bytes(store, bytes);
         }},
        {"cut short", [&] { fs::resize_file(store, 20); }},
    };
    for (const KeptSearchStep& s : steps) {
        s.change();
        expect_as_without(s.name);
        expect_as_without(s.name + ", kept again");
    }
}

// A rollout line of the given record type and payload, at second `second`.
std::string kept_search_rollout_line(int second, const std::string& type, const kept_search_json& payload) {
    char time[40];
    std::snprintf(time, sizeof time, "2026-01-01T00:%02d:%02d.000Z", second / 60, second % 60);
    return kept_search_line({{"timestamp", time}, {"type", type}, {"payload", payload}});
}

// A Codex search keeps what its walk learned of each rollout (the row's title
// and count, its last activity); a later walk of an unchanged file stops at
// the hit and reads neither its middle nor its tail.
TEST_F(SearchKept, CodexHitRowsFromKeptFactsAreTheWholeReadsAndNeverStale) {
    const std::string folder = ".codex/sessions/2026/01/01/";
    const fs::path plain = home.home() / folder / "rollout-2026-01-01T00-00-00-kept1.jsonl";
    const fs::path packed = home.home() / folder / "rollout-2026-01-01T00-00-00-kept2.jsonl.zst";
    // Large enough that the walk leaves its middle unread once the hit is seen;
    // the name and the last activity that rank the row lie past the hit. The
    // hit's image could still be changed by a later tool output: the lines
    // after it are looked at once, and what was seen of them is kept too.
    auto rollout = [](const std::string& id, const std::string& name) {
        std::string text = kept_search_rollout_line(0, "session_meta", {{"id", id}, {"cwd", "/w/c"},
                                                    {"timestamp", "2026-01-01T00:00:00.000Z"}}) +
                           kept_search_rollout_line(1, "event_msg", {{"type", "user_message"}, {"message", "fix the error"},
                                                                     {"local_images", {"/w/c/shot.png"}}});
        for (int i = 0; i < 400; ++i)
            text += kept_search_rollout_line(2, "response_item", {{"type", "function_call_output"}, {"call_id", "c"},
                                                                  {"output", std::string(1000, 'o')}});
        return text + kept_search_rollout_line(3, "event_msg", {{"type", "thread_name_updated"}, {"thread_name", name}}) +
               kept_search_rollout_line(4, "event_msg", {{"type", "user_message"}, {"message", "next"}}) +
               kept_search_rollout_line(5, "event_msg", {{"type", "agent_message"}, {"message", "done"}});
    };
    const std::string text = rollout("kept1", "Named late");
    home.write(folder + plain.filename().string(), text);
    home.write(folder + packed.filename().string(), tmtest::zstd_compress(rollout("kept2", "Packed late")));
    tmtest::TempDir fresh;
    const std::string without = codex_search(fresh.path());
    const json hits = json::parse(without)["value"];
    ASSERT_EQ(hits.size(), 2u) << without;
    for (const json& h : hits) {
        EXPECT_EQ(h["session"]["title"], h["session"]["id"] == "kept1" ? "Named late" : "Packed late");
        EXPECT_EQ(h["session"]["messageCount"], 3);
        if (h["session"]["id"] == "kept1") EXPECT_EQ(h["session"]["modified"], 1767225605000);
    }
    EXPECT_EQ(codex_search(home.data_dir()), without);
    EXPECT_EQ(codex_search(home.data_dir()), without);

    // The kept facts stand in for the rest of the files: edited ones show.
    const std::string kept = (home.data_dir() / "listing" / "codex-rollouts-v2.json").string();
    std::string facts = tmtest::read_file(kept);
    for (const std::string name : {"Named late", "Packed late"}) {
        ASSERT_NE(facts.find(name), std::string::npos) << name;
        facts.replace(facts.find(name), name.size() - 4, std::string(name.size() - 4, 'K'));
    }
    tmtest::write_bytes(kept, facts);
    const std::string edited = codex_search(home.data_dir());
    EXPECT_NE(edited.find("\"title\":\"KKKKKKlate\""), std::string::npos) << edited;
    EXPECT_NE(edited.find("\"title\":\"KKKKKKKlate\""), std::string::npos) << edited;

    const std::vector<KeptSearchStep> steps = {
        {"rewritten at the same size and time", [&] {
             std::string t = tmtest::read_file(plain.string());
             t.replace(t.find("Named late"), 10, "Named else");
             replace_keeping_time(plain, t, false);
             replace_keeping_time(packed, tmtest::zstd_compress(rollout("kept2", "Packed else")), false);
         }},
        {"appended", [&] {
             const std::string line = kept_search_rollout_line(9, "event_msg", {{"type", "agent_message"}, {"message", "more"}});
             append(plain, line);
             append(packed, tmtest::zstd_compress(line));
         }},
        {"truncated after the hit", [&] { fs::resize_file(plain, text.find("function_call_output") + 20000); }},
    };
    for (const KeptSearchStep& s : steps) {
        s.change();
        expect_codex_as_without(s.name);
        expect_codex_as_without(s.name + ", kept again");
    }
}

// A Codex search keeps the searchable texts of each thread of one rollout as
// its full read gives them; a later one in a new process answers an unchanged
// file from them without reading it. A file changed in any way since
// (rewritten at the same size and time, appended, cut; a compressed one
// rewritten, or a plain form put beside it), a name given later in the title
// index (whose reminder joins the texts) and a damaged store each give the
// reply of a search without anything kept.
TEST_F(SearchKept, CodexKeptTextsAnswerUnchangedRolloutsAndNeverStale) {
    const std::string folder = ".codex/sessions/2026/01/01/";
    const fs::path plain = home.home() / folder / "rollout-2026-01-01T00-00-00-texts1.jsonl";
    const fs::path packed = home.home() / folder / "rollout-2026-01-01T00-00-00-texts2.jsonl.zst";
    const fs::path quiet = home.home() / folder / "rollout-2026-01-01T00-00-00-texts3.jsonl";
    auto rollout = [](const std::string& id, const std::string& first, const std::string& second) {
        return kept_search_rollout_line(0, "session_meta", {{"id", id}, {"cwd", "/w/t"},
                                                            {"timestamp", "2026-01-01T00:00:00.000Z"}}) +
               kept_search_rollout_line(1, "event_msg", {{"type", "user_message"}, {"message", first}}) +
               kept_search_rollout_line(2, "response_item", {{"type", "function_call_output"}, {"call_id", "c"},
                                                             {"output", "an error in the output"}}) +
               kept_search_rollout_line(3, "event_msg", {{"type", "agent_message"}, {"message", "done"}}) +
               kept_search_rollout_line(120, "event_msg", {{"type", "user_message"}, {"message", second}});
    };
    const std::string text = rollout("texts1", "begin here", "fix the error");
    home.write(folder + plain.filename().string(), text);
    home.write(folder + packed.filename().string(), tmtest::zstd_compress(rollout("texts2", "an error first", "next")));
    home.write(folder + quiet.filename().string(), rollout("texts3", "nothing", "to see"));
    tmtest::TempDir fresh;
    const std::string without = codex_search(fresh.path());
    ASSERT_EQ(json::parse(without)["value"].size(), 2u) << without;
    EXPECT_EQ(codex_search(home.data_dir()), without);
    const fs::path store = home.data_dir() / "listing" / "codex-texts-v1.bin";
    ASSERT_TRUE(fs::exists(store));
    // Copies of the user's prompts: readable by the user alone.
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(codex_search(home.data_dir()), without);

    // The kept texts stand in for the unchanged file: an edited one shows.
    {
        const tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", home.data_dir().c_str());
        tallow::KeptFileBlobs kept("codex-texts-v1.bin", uint64_t{64} << 20, uint64_t{8} << 20);
        const std::string key = tallow::text_path_cache_key(plain.string());
        const auto state = tallow::file_state(plain.string());
        ASSERT_TRUE(state);
        auto value = kept.find(key, *state);
        ASSERT_TRUE(value);
        ASSERT_NE(value->find("fix the error"), std::string::npos);
        value->replace(value->find("fix the error"), 13, "fix the ERROR");
        kept.put(key, *state, std::move(*value));
        kept.save();
    }
    EXPECT_NE(codex_search(home.data_dir()).find("\"snippet\":\"fix the ERROR\""), std::string::npos);

    const std::vector<KeptSearchStep> steps = {
        // Its reminder goes before the hit, whose place moves on by one.
        {"named later in the title index", [&] {
             home.write(".codex/session_index.jsonl",
                        json{{"id", "texts1"}, {"thread_name", "Renamed"}, {"updated_at", "2026-01-01T00:01:30Z"}}.dump() +
                            "\n");
         }},
        {"rewritten at the same size and time", [&] {
             std::string t = tmtest::read_file(plain.string());
             t.replace(t.find("fix the error"), 13, "fix the Error");
             replace_keeping_time(plain, t, false);
         }},
        {"appended", [&] {
             append(plain, kept_search_rollout_line(9, "event_msg", {{"type", "user_message"}, {"message", "an error again"}}));
             append(packed, tmtest::zstd_compress(
                                kept_search_rollout_line(9, "event_msg", {{"type", "user_message"}, {"message", "more"}})));
         }},
        {"cut", [&] { fs::resize_file(plain, text.find("function_call_output")); }},
        // The walk looks at a compressed file by its status alone while its
        // texts are kept: a rewrite that keeps its time, and then a plain
        // form written beside it (which is read in its place), both show.
        {"the compressed one rewritten keeping its time", [&] {
             replace_keeping_time(packed, tmtest::zstd_compress(rollout("texts2", "no ERROR first", "next")), false);
         }},
        {"a plain form beside the compressed one", [&] {
             std::string name = packed.string();
             name.resize(name.size() - 4);
             tmtest::write_bytes(name, rollout("texts2", "plain", "the error in plain"));
         }},
        {"a value damaged", [&] {
             std::string bytes = tmtest::read_file(store.string());
             bytes[bytes.size() - 2] ^= 1;
             tmtest::write_bytes(store, bytes);
         }},
        {"cut short", [&] { fs::resize_file(store, 20); }},
    };
    for (const KeptSearchStep& s : steps) {
        s.change();
        expect_codex_as_without(s.name);
        expect_codex_as_without(s.name + ", kept again");
    }
}

}  // namespace
