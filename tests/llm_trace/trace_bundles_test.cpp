// Codex trace bundle pieces: payload shards and their limits, the ALL_TOOLS
// test, thread lineage with provenance, and a session that changes while its
// trace is loaded.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "llm_trace/codex_lineage.hpp"
#include "llm_trace/discovered_tools.hpp"
#include "llm_trace/load_trace.hpp"
#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace_payloads.hpp"
#include "support/test_support.hpp"
#include "llm_trace/json_docs.hpp"

namespace fs = std::filesystem;

namespace {

// One frame declaring a window of 2^windowLog bytes, whatever its content.
std::string zstd_with_window(const std::string& text, int windowLog) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    // Leaving the content size out makes the frame header carry the window itself. With a known
    // size zstd may write a single-segment frame, which has no window field, and the cases around
    // 2^26 would test nothing.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    // The text goes in with ZSTD_e_continue so that the frame starts while its total size is
    // unknown. Had the first call been ZSTD_e_end, zstd would take the input size as the whole
    // size and could shrink the window to fit these few bytes.
    ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    // A return of zero means the end of the frame has been flushed into `out`; a positive one
    // means bytes are still waiting.
    while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
}

// Each test gets a fresh bundle directory and a fresh cache, since gtest builds a new fixture
// object per test. Within one test the cache lives across calls of body(), so a test that writes a
// shard number again must reset it first.
class Shards : public ::testing::Test {
protected:
    // The body of `reference` in the version-3 bundle, compact, or "<none>".
    std::string body(const std::string& reference) {
        auto doc = tallow::load_trace_payload(bundle.path(), 3, docs.parse(reference), cache);
        if (!doc) return "<none>";
        // Minifying drops the whitespace around and inside a stored body, so the expected texts
        // don't depend on how it was spaced: " [2] " comes back as "[2]".
        return simdjson::minify(doc->root());
    }
    void shard(uint64_t n, const std::string& bytes) { tmtest::write_bytes(bundle.path() / tallow::shard_file_name(n), bytes); }

    tmtest::TempDir bundle;
    tmtrace::JsonDocs docs;
    tallow::ShardCache cache;
};

// The number is padded to at least six digits and a longer one is kept whole. In the cases, a
// stored body that isn't JSON, an unknown id, an empty id, a shard that is no non-negative integer
// and a shard without a file all end in the same null document.
TEST_F(Shards, ReferencesNameTheirShardFileAndId) {
    EXPECT_EQ(tallow::shard_file_name(7), "payloads/000007.zst");
    EXPECT_EQ(tallow::shard_file_name(1234567), "payloads/1234567.zst");
    shard(1, tmtest::payload_shard({{"r1", R"({"a":1})"}, {"r2", " [2] "}, {"bad", "{"}}));
    struct Case {
        const char* reference;
        const char* body;
    } cases[] = {
        {R"({"shard":1,"raw_payload_id":"r1"})", R"({"a":1})"},
        {R"({"shard":1,"raw_payload_id":"r2"})", "[2]"},
        {R"({"shard":1,"raw_payload_id":"bad"})", "<none>"},
        {R"({"shard":1,"raw_payload_id":"r3"})", "<none>"},
        {R"({"shard":"1","raw_payload_id":"r1"})", "<none>"},
        {R"({"shard":-1,"raw_payload_id":"r1"})", "<none>"},
        {R"({"shard":1.5,"raw_payload_id":"r1"})", "<none>"},
        {R"({"shard":2,"raw_payload_id":"r1"})", "<none>"},
        {R"({"shard":1,"raw_payload_id":""})", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(body(c.reference), c.body) << c.reference;
}

// Each case stores its bytes as shard 1 and looks up one id. A repeated id costs the whole shard,
// even the unrepeated "b", while a cut or overlong tail costs just what comes after the last
// complete record.
TEST_F(Shards, DamagedShardsKeepWhatCanBeTrusted) {
    const std::string complete = tmtest::payload_shard_records({{"a", "1"}, {"b", "2"}});
    std::string overlong = tmtest::payload_shard_records({{"c", "3"}});
    // A record takes 10 bytes plus its id and body, so this one is 10 + 1 + 5 = 16 bytes long.
    // Keeping 14 leaves its body two bytes short, after a complete record for "c".
    overlong += tmtest::payload_shard_records({{"d", "44444"}}).substr(0, 14);  // body runs past the end
    // Two frames back to back: a complete one holding both records, then one that lacks its last 3
    // bytes. Record "b" must survive the failure of the second frame.
    const std::string cutFrame = tmtest::zstd_compress(complete) +
                                 [&] {
                                     std::string f = tmtest::zstd_compress(std::string(4000, 'x') + "tail");
                                     return f.substr(0, f.size() - 3);
                                 }();
    // The nine trailing bytes are one fewer than the 10 fixed bytes of a record, so they can't
    // form even an empty one. The two window cases hold the same records and differ just in the
    // declared window, 64 MiB against 128 MiB, which shows that the declaration alone decides.
    struct Case {
        const char* name;
        std::string file;
        const char* reference;
        const char* body;
    } cases[] = {
        {"repeated id voids the shard", tmtest::payload_shard({{"a", "1"}, {"b", "2"}, {"a", "3"}}),
         R"({"shard":1,"raw_payload_id":"b"})", "<none>"},
        {"records before a cut frame", cutFrame, R"({"shard":1,"raw_payload_id":"b"})", "2"},
        {"record running past the end", tmtest::zstd_compress(overlong), R"({"shard":1,"raw_payload_id":"c"})", "3"},
        {"record running past the end, its id", tmtest::zstd_compress(overlong),
         R"({"shard":1,"raw_payload_id":"d"})", "<none>"},
        {"nine bytes after the last record", tmtest::zstd_compress(complete + std::string(9, '\x01')),
         R"({"shard":1,"raw_payload_id":"b"})", "2"},
        {"window of 2^26", zstd_with_window(complete, 26), R"({"shard":1,"raw_payload_id":"a"})", "1"},
        {"window above 2^26", zstd_with_window(complete, 27), R"({"shard":1,"raw_payload_id":"a"})", "<none>"},
        {"not zstd", "plain bytes", R"({"shard":1,"raw_payload_id":"a"})", "<none>"},
    };
    for (const Case& c : cases) {
        // Every case reuses shard number 1, so what was decoded for the case before has to be
        // dropped before the new file is read.
        cache = {};
        shard(1, c.file);
        EXPECT_EQ(body(c.reference), c.body) << c.name;
    }
}

// References jumping between shards, one of them damaged, decode each shard
// file once per bundle read.
TEST_F(Shards, EachShardIsDecodedOncePerRead) {
    shard(1, tmtest::payload_shard({{"a", "1"}, {"b", "2"}}));
    shard(2, "not a zstd frame");
    shard(3, tmtest::payload_shard({{"c", "3"}}));
    // The 50 rounds make 250 lookups that keep switching between shards, so a cache holding just
    // the latest shard would decode far more often than the count below allows.
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(body(R"({"shard":1,"raw_payload_id":"a"})"), "1");
        EXPECT_EQ(body(R"({"shard":2,"raw_payload_id":"a"})"), "<none>");
        EXPECT_EQ(body(R"({"shard":3,"raw_payload_id":"c"})"), "3");
        EXPECT_EQ(body(R"({"shard":4,"raw_payload_id":"c"})"), "<none>");  // no such file
        EXPECT_EQ(body(R"({"shard":1,"raw_payload_id":"b"})"), "2");
    }
    // Shards 1, 2 and 3 and the missing shard 4 count once each. Failures are therefore remembered
    // like successes, and a damaged or absent file isn't tried again at each reference.
    EXPECT_EQ(cache.decodes, 4u);
}

TEST_F(Shards, DecodedSizeIsCappedAt64MiB) {
    for (uint64_t extra : {0, 1}) {
        // A small record, then one that fills the shard to exactly the limit
        // (+ extra); only the small one is parsed.
        const uint64_t padding = tallow::kShardDecodedLimit + extra - (10 + 1 + 1) - (10 + 3);
        shard(1, tmtest::payload_shard({{"z", "1"}, {"pad", std::string(padding, 'y')}}));
        cache = {};
        // At the limit the small record is readable; one byte above it the whole shard is refused,
        // although "z" lies at its very start.
        EXPECT_EQ(body(R"({"shard":1,"raw_payload_id":"z"})"), extra == 0 ? "1" : "<none>") << extra;
    }
}

// Both bundles use the same shard number and payload id with different bodies, so an answer
// carried over from one to the other would show. Each bundle is read with a cache of its own.
TEST(ShardCacheAcrossBundles, EachBundleDecodesItsOwnShard) {
    tmtest::TempDir one, two;
    tmtest::write_bytes(one.path() / "payloads/000001.zst", tmtest::payload_shard({{"r", "1"}}));
    tmtest::write_bytes(two.path() / "payloads/000001.zst", tmtest::payload_shard({{"r", "2"}}));
    tmtrace::JsonDocs docs;
    const auto ref = docs.parse(R"({"shard":1,"raw_payload_id":"r"})");
    tallow::ShardCache first, second;
    EXPECT_EQ(simdjson::minify(tallow::load_trace_payload(one.path(), 3, ref, first)->root()), "1");
    EXPECT_EQ(simdjson::minify(tallow::load_trace_payload(two.path(), 3, ref, second)->root()), "2");
    // Version 1 references stay inside the bundle.
    tmtest::write_bytes(one.path() / "p/b.json", "[1]");
    // The last path leads to the file just written and is still refused, so the "." step in its
    // spelling is enough for a null result, whether or not the target exists.
    for (const char* r : {R"({"path":"../x.json"})", R"({"path":"/etc/hostname"})", R"({"path":"p/./b.json"})"})
        EXPECT_EQ(tallow::load_trace_payload(one.path(), 1, docs.parse(r), first), nullptr) << r;
    // The plain spelling of the same file loads, which shows that the refusals above come from the
    // form of the path.
    EXPECT_NE(tallow::load_trace_payload(one.path(), 1, docs.parse(R"({"path":"p/b.json"})"), first), nullptr);
}

// A letter, digit or underscore touching the name makes it part of a longer identifier, so
// "MY_ALL_TOOLS" and "ALL_TOOLS2" don't count. A space, dot, semicolon or parenthesis ends the
// word, and case matters.
TEST(AllTools, OnlyTheWholeWordCounts) {
    struct Case {
        const char* source;
        bool lists;
    } cases[] = {
        {"const t = ALL_TOOLS;", true}, {"ALL_TOOLS.map(f)", true}, {"MY_ALL_TOOLS", false},
        {"ALL_TOOLS2", false},          {"all_tools", false},        {"x(ALL_TOOLS)", true},
    };
    for (const Case& c : cases) EXPECT_EQ(tallow::lists_all_tools(c.source), c.lists) << c.source;
}

// A reader over lines held in memory.
class LinesReader : public tallow::SessionReader {
public:
    explicit LinesReader(std::string text) : text_(std::move(text)) {}
    // The view points into line_ and holds until the next call overwrites it. Text that ends in a
    // line feed yields no empty line after it: for "a\n" the first call leaves at_ at 2, the size
    // of the text, and the second reports the end.
    std::expected<std::optional<std::string_view>, std::string> next_line() override {
        if (at_ >= text_.size()) return std::nullopt;
        std::size_t nl = text_.find('\n', at_);
        // A last line without a line feed runs to the end of the text. at_ then becomes one more
        // than the size, which is why the end test uses >=.
        if (nl == std::string::npos) nl = text_.size();
        line_ = text_.substr(at_, nl - at_);
        // simdjson may read past the end of its input, so the buffer gets the spare capacity it
        // requires behind the line.
        line_.reserve(line_.size() + simdjson::SIMDJSON_PADDING);
        at_ = nl + 1;
        return std::string_view(line_);
    }

private:
    std::string text_, line_;
    std::size_t at_ = 0;
};

// Builds one rollout line with its line feed. `content`, `kinds` and `metadata` are JSON arrays
// matched by position, and they may differ in length; nothing is escaped here, so the arguments
// must already be valid JSON text.
std::string message(const std::string& id, const std::string& content, const std::string& kinds,
                    const std::string& metadata) {
    return R"({"type":"response_item","payload":{"type":"message","id":")" + id + R"(","content":)" + content +
           R"(,"internal_chat_message_metadata_passthrough":{"content_item_kinds":)" + kinds +
           R"(,"content_item_metadata":)" + metadata + "}}}\n";
}

// The first session_meta has an empty id, so its session_id "abc" becomes the thread id, and the
// later meta doesn't replace it. An empty parent id stays a present, empty string.
TEST(ThreadLineage, ThreadParentAndProvenance) {
    const std::string mem = R"({"provenance":{"type":"memory"}})";
    const std::string skills = R"({"provenance":{"type":"skills"}})";
    const std::string rollout =
        R"({"type":"session_meta","payload":{"id":"","session_id":"abc","source":{"subagent":{"thread_spawn":{"parent_thread_id":""}}}}})"
        "\n"
        R"({"type":"session_meta","payload":{"id":"later"}})"
        "\n" +
        message("m1", R"([{"text":"a"},{"text":"b"},{"text":"c"}])", R"(["x","skills.selected_skill_instructions"])",
                "[" + mem + "," + skills + "," + mem + "," + mem + "]") +
        message("m2", R"([{"text":"s"}])", R"(["other"])", "[" + skills + "]") +
        message("m3", R"([{"text":"d"}])", R"(["x"])", "[" + mem + "]") +
        message("m3", R"([{"text":"e"}])", R"(["x"])", "[" + mem + "]") +
        message("m4", R"([{"text":"f"}])", R"(["x"])", "[" + mem + "]") + message("m4", R"([{"text":"g"}])", "[]", "[]");
    LinesReader reader(rollout);
    auto lineage = tallow::codex_thread_lineage(reader);
    ASSERT_TRUE(lineage);
    EXPECT_EQ(lineage->threadId, "abc");
    EXPECT_EQ(lineage->parentThreadId, std::optional<std::string>(""));
    ASSERT_TRUE(lineage->provenance.contains("m1"));
    const auto& m1 = lineage->provenance["m1"];
    // m1 has three content items, two kinds and four metadata entries, so the shortest list sets
    // the count.
    ASSERT_EQ(m1.size(), 2u);  // only the first two positions are walked
    EXPECT_EQ(m1[0].kind, tallow::TraceKind::Memory);
    EXPECT_EQ(m1[1].kind, tallow::TraceKind::Skill);
    EXPECT_EQ(m1[1].index, 1u);
    EXPECT_FALSE(lineage->provenance.contains("m2"));  // a Skill of another kind
    EXPECT_TRUE(lineage->provenance["m3"].empty());    // recorded twice
    // The second m4 record has no provenance of its own and so doesn't clear the entry from the
    // first, unlike the two m3 records.
    EXPECT_EQ(lineage->provenance["m4"].size(), 1u);   // once with provenance, once without

    // The first session_meta names no thread, and the id in the second one isn't taken in its
    // place, so there is no lineage at all.
    LinesReader none(R"({"type":"session_meta","payload":{"source":{}}})" "\n" R"({"type":"session_meta","payload":{"id":"x"}})");
    EXPECT_FALSE(tallow::codex_thread_lineage(none));
}

// The label is read when the second line begins with the name tag, with either line ending. A tag
// on the first line, or one behind other characters, gives an empty label.
TEST(SkillLabels, TheNameTagOnTheSecondLine) {
    struct Case {
        const char* text;
        const char* label;
    } cases[] = {
        {"<skill>\n<name>pdf-tools</name>\nbody", "pdf-tools"},
        {"<skill>\r\n<name>pdf-tools</name>\r\nbody", "pdf-tools"},
        {"<name>pdf-tools</name>", ""},
        {"<skill>\n x<name>pdf-tools</name>", ""},
    };
    for (const Case& c : cases) {
        tmtrace::JsonDocs docs;
        // The entry points at content position 0 of the item with id "m", and the body below
        // supplies that item with the same text.
        tallow::ProvenanceMap map{{"m", {tallow::ProvenanceEntry{c.text, tallow::TraceKind::Skill, 0}}}};
        const std::string body =
            R"({"input":[{"id":"m","content":[{"text":)" + nlohmann::json(c.text).dump() + "}]}]}";
        tallow::LlmTrace trace;
        tallow::LlmCall call;
        tallow::add_provenance_evidence(trace, call, docs.parse(body), map);
        // The evidence is recorded even when no label is found; just the label stays empty.
        ASSERT_EQ(trace.evidence.size(), 1u) << c.text;
        EXPECT_EQ(trace.evidence[0].label, c.label);
    }
}

TEST(LoadLlmTrace, RefusesASessionThatChangedWhileItWasRead) {
    tmtest::IsolatedEnv env;
    const fs::path file = env.home() / ".claude/projects/p/s.jsonl";
    tmtest::write_bytes(file, R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})" "\n");
    // The untouched file loads, so the refusal below is due to the append and not to the session's
    // content.
    EXPECT_TRUE(tallow::load_llm_trace("claude", file.string(), false));
    // The hook appends a line to the session during the load, standing in for an agent that is
    // still writing.
    tallow::set_trace_load_hook([](const fs::path& p) { std::ofstream(p, std::ios::app) << "{}\n"; });
    auto changed = tallow::load_llm_trace("claude", file.string(), false);
    // The hook is shared by the whole process. It is cleared before the ASSERT, which would leave
    // the test on failure and let the hook append to files in later tests.
    tallow::set_trace_load_hook(nullptr);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Session history changed while reading LLM requests");
}

}  // namespace
