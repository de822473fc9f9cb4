// A captured material handed back: the background at its first model turn and
// the texts of its references, read again from a fixture home's session and
// traces and proved against their digests.
#include "review/background_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "llm_trace/load_trace.hpp"
#include "review/history_context.hpp"
#include "review/review_plan.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;

namespace {

using namespace tallow;

// A Claude Code session whose reply is tied to one captured request carrying
// two system prompt parts and one tool.
const std::string kClaudeSession =
    R"({"type":"api-request-shape","sessionId":"s1","shapeHash":"S1","shape":{"system":[{"type":"text","text":"You are careful."},{"type":"text","text":"Be brief."}],"tools":[{"name":"Read","input_schema":{"type":"object"}}]}})"
    "\n"
    R"({"type":"api-request","sessionId":"s1","id":"R1","shapeHash":"S1","keep":0,"tail":[]})"
    "\n"
    R"({"type":"user","sessionId":"s1","uuid":"u1","parentUuid":null,"message":{"role":"user","content":[{"type":"text","text":"please read é"}]}})"
    "\n"
    R"({"type":"assistant","sessionId":"s1","uuid":"a1","parentUuid":"u1","requestRef":"R1","message":{"id":"msg_1","role":"assistant","model":"claude-a","content":[{"type":"text","text":"Reading."}]}})"
    "\n";

// Each test gets its own home with one Claude and one Codex session on disk. The helpers read a
// session and then cite its blocks with offsets and digests computed from the text just read. A
// reference is therefore valid until a test changes one field, and a refusal can be put down to
// that field.
class ReviewMaterialHome : public testing::Test {
protected:
    void SetUp() override {
        claude = (env.home() / ".claude/projects/-w/s1.jsonl").string();
        tmtest::write_bytes(claude, kClaudeSession);
        codex = (env.home() / ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-a.jsonl").string();
        tmtest::write_bytes(codex, tmtest::read_file(fs::path(TM_SOURCE_DIR) /
                                                     "tests/fixtures/llm-trace/codex/rollout.jsonl"));
    }
    // The hooks set by these tests capture a local counter by reference, so one left installed
    // would write through a dead reference at the next trace load.
    void TearDown() override { set_trace_load_hook(nullptr); }

    // ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and
    // answered with an empty list. Indexing into the result is valid only after a successful read.
    std::vector<Msg> session(const std::string& agent, const std::string& path) {
        auto ms = read_review_session(agent, path);
        EXPECT_TRUE(ms) << (ms ? "" : ms.error());
        return ms ? *ms : std::vector<Msg>{};
    }

    // The block reference of a message's first block, whole or from `start`
    // to `end`.
    static Reference block_ref(const std::vector<Msg>& ms, uint64_t index, uint64_t start = 0,
                               std::optional<uint64_t> end = {}) {
        // Offsets are bytes into the first block's text and `end` is exclusive: block_ref(ms, 1,
        // 0, 4) cites "Read" out of "Reading." and hashes those four bytes. The digest covers the
        // cut itself, even one that splits a character. `index` must name a message that has at
        // least one block.
        const std::string text = block_text(ms[index].blocks[0]);
        Reference r;
        // The id counts messages from one while messageIndex counts from zero, so index 0 gives
        // M1.B1.
        r.id = "M" + std::to_string(index + 1) + ".B1";
        r.msgId = ms[index].msgId;
        r.messageIndex = index;
        r.label = "selected · " + ms[index].role + " · text";
        r.start = start;
        r.end = end.value_or(text.size());
        r.sha256 = sha256_hex(std::string_view(text).substr(start, r.end - start));
        return r;
    }

    PendingMaterial material(const std::string& agent, const std::string& path,
                             std::vector<std::vector<Reference>> segments) {
        return PendingMaterial{agent, path, std::move(segments)};
    }

    tmtest::IsolatedEnv env;
    std::string claude;
    std::string codex;
};

TEST_F(ReviewMaterialHome, ClaudeBackgroundOfTheReplysRequest) {
    auto ms = session("claude", claude);
    // The two request lines in the session file make no messages of their own.
    ASSERT_EQ(ms.size(), 2u);
    // The reply's requestRef R1 leads to shape S1. Its two system texts come back as one
    // instruction joined by a blank line, and the tool follows as an item of its own.
    auto got = build_background_plan(material("claude", claude, {{block_ref(ms, 0), block_ref(ms, 1)}}));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], (BackgroundItem{"instruction", "requestSystemPrompt", "You are careful.\n\nBe brief.", false}));
    EXPECT_EQ((*got)[1].kind, "tools");
    EXPECT_EQ((*got)[1].label, "Read");
    JsonWriter w;
    write_json(w, std::vector<BackgroundItem>{(*got)[0]});
    EXPECT_EQ(w.str(),
              R"([{"kind":"instruction","label":"requestSystemPrompt","text":"You are careful.\n\nBe brief.","delta":false}])");
    // The user's message alone is no model turn.
    got = build_background_plan(material("claude", claude, {{block_ref(ms, 0)}}));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST_F(ReviewMaterialHome, CodexBackgroundIsTheStateBeforeTheTurn) {
    auto ms = session("codex", codex);
    ASSERT_FALSE(ms.empty());
    // The last message: every background change before it is in force.
    const uint64_t last = ms.size() - 1;
    auto got = build_background_plan(material("codex", codex, {{block_ref(ms, last)}}));
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(got->empty());
    // The kinds are checked but neither the texts nor their number, so the test does not pin the
    // fixture's wording.
    for (const BackgroundItem& item : *got) {
        EXPECT_TRUE(item.kind == "tools" || item.kind == "instruction" || item.kind == "environment" ||
                    item.kind == "skillCatalog")
            << item.kind;
    }
}

TEST_F(ReviewMaterialHome, BackgroundPlanRefusals) {
    auto ms = session("claude", claude);
    // No segments: nothing to look at, not even the agent.
    EXPECT_TRUE(build_background_plan(PendingMaterial{})->empty());
    // One empty segment is enough to get past the early return for no segments, and from there
    // both the path and the agent are required.
    EXPECT_EQ(build_background_plan(PendingMaterial{"claude", std::nullopt, {{}}}).error(), "REVIEW_INVALID_PLAN");
    EXPECT_EQ(build_background_plan(PendingMaterial{std::nullopt, claude, {{}}}).error(), "REVIEW_INVALID_PLAN");
    // Segments without block references have no selected message.
    Reference context = block_ref(ms, 1);
    // Nothing but the id differs from a valid block reference, so the form of the id decides
    // whether a reference selects a message.
    context.id = "H1.1";
    EXPECT_TRUE(build_background_plan(material("claude", claude, {{context}}))->empty());

    Reference changed = block_ref(ms, 1);
    changed.sha256 = sha256_hex("something else");
    Reference unknown = block_ref(ms, 1);
    // messageIndex still points at a real message, so a matching index does not make up for an id
    // that is not in the session.
    unknown.msgId = "gone";
    // "please read " is 12 bytes and é fills bytes 12 and 13, so an end of 13 splits it. block_ref
    // hashes those same 13 bytes, which leaves the character boundary as the reason for the
    // refusal.
    Reference off_boundary = block_ref(ms, 0, 0, std::string("please read ").size() + 1);
    Reference missing_block = block_ref(ms, 1);
    missing_block.blockId = "B9";
    // A good reference follows the bad one in the segment, which shows that a failing first block
    // reference is not passed over in favour of the next.
    for (const Reference& r : {changed, unknown, off_boundary, missing_block})
        EXPECT_EQ(build_background_plan(material("claude", claude, {{r, block_ref(ms, 1)}})).error(), "REVIEW_STALE")
            << r.id;
    // Only the first block reference is proved.
    EXPECT_TRUE(build_background_plan(material("claude", claude, {{block_ref(ms, 0)}, {changed}})));
    // Nothing was written at this path. A session that cannot be read counts as stale, not as an
    // invalid plan.
    EXPECT_EQ(build_background_plan(material("claude", env.root().string() + "/x.jsonl", {{block_ref(ms, 0)}})).error(),
              "REVIEW_STALE");
}

TEST(BackgroundItems, LabelsKindsAndTheSystemPrompt) {
    auto item = [](std::string label, std::string text, std::optional<std::string> call = "r1") {
        ContextItem i;
        i.label = std::move(label);
        i.text = std::move(text);
        i.callId = std::move(call);
        return i;
    };
    // Ten items give five. The two system texts, labelled 系统提示 and system, merge at the place of
    // the first although others stand between them. With a request id, developer becomes
    // developerInstructions; without one the label stays, and the ending 背景增量原文 sets delta while
    // 背景记录 does not. Four are dropped: the turn record, the request's skill, the tools item
    // without a label and the one that does not start with context.
    std::vector<ContextItem> items = {
        item("context · 已关联请求 · instruction · 系统提示 · r1", "first"),
        item("context · 已关联请求 · instruction · developer · r1", "dev"),
        item("context · 已关联请求 · tools · Read · r1", "tools"),
        item("context · 已关联请求 · instruction · system · r1", "second"),
        item("context · 轮次记录 · skill · s · r1", "turn skill"),
        item("context · 已关联请求 · skill · s · r1", "skill kind"),
        item("context · 已关联请求 · tools", "no label"),
        item("other · tools · x · y", "not context"),
        item("context · instruction · developer · 背景增量原文", "kept label", std::nullopt),
        item("context · environment · cwd · 背景记录", "/w", std::nullopt),
    };
    // The pointers refer into `items`, which must not grow while they are in use.
    std::vector<const ContextItem*> chosen;
    for (const ContextItem& i : items) chosen.push_back(&i);
    auto got = background_items(chosen);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<BackgroundItem>{
                        {"instruction", "requestSystemPrompt", "first\n\nsecond", false},
                        {"instruction", "developerInstructions", "dev", false},
                        {"tools", "Read", "tools", false},
                        {"instruction", "developer", "kept label", true},
                        {"environment", "cwd", "/w", false},
                    }));
}

TEST(BackgroundItems, TheBackgroundLimitCountsTwoBytesAnItem) {
    ContextItem a;
    a.label = "context · tools · t · 背景记录";
    ContextItem b = a;
    // The texts take kMaxMaterialBytes - 5 and 1 bytes, and two more for each item bring the sum
    // to exactly the limit, which is allowed. The second byte in `b` then goes one over.
    a.text.assign(kMaxMaterialBytes - 2 - 2 - 1, 'a');
    b.text = "b";
    EXPECT_TRUE(background_items({&a, &b}));
    b.text = "bb";
    EXPECT_EQ(background_items({&a, &b}).error(), "REVIEW_TOO_LARGE");
}

TEST(CheckReferenceSpan, RangeBoundariesAndDigest) {
    const std::string source = "aé b";  // é takes two bytes
    // Just the range and the digest are set, since the check needs nothing else from the
    // reference.
    auto span_of = [&](uint64_t start, uint64_t end, std::string digest_of) {
        Reference r;
        r.start = start;
        r.end = end;
        r.sha256 = sha256_hex(digest_of);
        return check_reference_span(r, source);
    };
    // The source is 5 bytes: a at 0, é at 1 and 2, the space at 3, b at 4. An empty span at the
    // very end is valid.
    EXPECT_EQ(*span_of(0, 3, "aé"), "aé");
    EXPECT_EQ(*span_of(5, 5, ""), "");
    // The digests of the first two match the bytes cited, so they fail on the boundary alone: one
    // ends inside é, the other starts there. Next come an end past the text, a reversed range and,
    // last, a good range with the wrong digest.
    EXPECT_EQ(span_of(0, 2, source.substr(0, 2)).error(), "REVIEW_STALE");
    EXPECT_EQ(span_of(2, 5, source.substr(2)).error(), "REVIEW_STALE");
    EXPECT_EQ(span_of(0, 6, source).error(), "REVIEW_STALE");
    EXPECT_EQ(span_of(3, 2, "").error(), "REVIEW_STALE");
    EXPECT_EQ(span_of(0, 3, "ab").error(), "REVIEW_STALE");
}

// ---- Review texts ----

TEST_F(ReviewMaterialHome, TextsOfBlocksContextsNoticesAndGaps) {
    auto ms = session("claude", claude);
    auto contexts = load_history_contexts("claude", claude, ms);
    ASSERT_EQ(contexts.size(), 1u);
    // The pairs point into `ms`, so it must stay unchanged while anchors are collected from them.
    std::vector<ReviewMessage> pairs = {{0, &ms[0]}, {1, &ms[1]}};
    auto refs = make_context_references(collect_context_anchors(contexts, pairs), ms, 1).references;
    ASSERT_EQ(refs.size(), 3u);
    // Trace paths are held in canonical form, so the expected value has to be resolved too in case
    // the home lies behind a symbolic link.
    ASSERT_EQ(refs[0].tracePath, fs::canonical(claude).string());

    const ContextItem& live = contexts[0].items[0];
    const std::string note =
        "部分历史背景超过本段送评预算。缺失的工具可用性、规则状态或 Skill 状态按未知处理。";
    // 37 characters of three bytes and the 7 bytes of " Skill " make 118, the end offset used
    // below.
    ASSERT_EQ(note.size(), 118u);
    Reference gap = refs[0];
    gap.id = "G1";
    // The prefix makes the reference stand for the fixed note about background left out, while the
    // rest of the key must still name an item in the trace. Range and digest therefore belong to
    // the note, not to that item.
    gap.traceKey = "gap:" + live.key;
    gap.end = 118;
    gap.sha256 = sha256_hex(note);
    Reference truncated = refs[1];
    truncated.id = "H1.9";
    truncated.traceKey = "truncated:" + contexts[0].items[1].key;
    truncated.end = 45;
    truncated.sha256 = sha256_hex(kTruncatedNotice);
    Reference no_path = refs[2];  // resolved in the session file's own context
    no_path.id = "H1.10";
    no_path.tracePath.reset();

    int traced = 0;
    set_trace_load_hook([&](const fs::path&) { ++traced; });
    std::vector<Reference> segment = {block_ref(ms, 0), block_ref(ms, 1, 0, 4)};
    segment.insert(segment.end(), refs.begin(), refs.end());
    auto got = build_review_texts(material("claude", claude, {segment, {gap, truncated, no_path}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(traced, 2);  // the file by its path, and once for the references without one
    // Two blocks, three context references and the three built by hand, keyed by id across both
    // segments.
    EXPECT_EQ(got->size(), 8u);
    EXPECT_EQ(got->at("M1.B1"), "please read é");
    EXPECT_EQ(got->at("M2.B1"), "Read");
    EXPECT_EQ(got->at("H1.1"), live.text);
    EXPECT_EQ(got->at("G1"), note);
    EXPECT_EQ(got->at("H1.9"), kTruncatedNotice);
    EXPECT_EQ(got->at("H1.10"), got->at("H1.3"));
    JsonWriter w;
    write_json(w, ReviewTexts{{"M1.B1", "a\"b"}});
    EXPECT_EQ(w.str(), R"({"M1.B1":"a\"b"})");

    // One byte past the note, a key that is gone, a short key read as is.
    Reference past = gap;
    past.end = 119;
    Reference gone = truncated;
    // These keys fail in different ways: one has the prefix but names no item, "truncate" lacks
    // the colon and is looked up as an ordinary key, and "gap:" has nothing after the prefix.
    gone.traceKey = "truncated:history:1:tools:x:0";
    Reference short_key = gap;
    short_key.traceKey = "truncate";
    Reference empty_gap = gap;
    empty_gap.traceKey = "gap:";
    for (const Reference& r : {past, gone, short_key, empty_gap})
        EXPECT_EQ(build_review_texts(material("claude", claude, {{r}})).error(), "REVIEW_STALE") << *r.traceKey;
}

TEST_F(ReviewMaterialHome, TextsRefusals) {
    auto ms = session("claude", claude);
    EXPECT_TRUE(build_review_texts(PendingMaterial{})->empty());
    EXPECT_EQ(build_review_texts(PendingMaterial{"claude", std::nullopt, {{}}}).error(), "REVIEW_INVALID_PLAN");
    // Texts are keyed by reference id, so the same id in two segments is refused even though both
    // references are valid.
    EXPECT_EQ(build_review_texts(material("claude", claude, {{block_ref(ms, 0)}, {block_ref(ms, 0)}})).error(),
              "REVIEW_INVALID_PLAN");
    EXPECT_EQ(build_review_texts(material("claude", claude, {{block_ref(ms, 0, 0, 13)}})).error(), "REVIEW_STALE");

    // A trace path outside the session's files is refused before anything is
    // traced, even one inside the history root.
    const std::string other = (env.home() / ".claude/projects/-w/s2.jsonl").string();
    tmtest::write_bytes(other, kClaudeSession);
    int traced = 0;
    set_trace_load_hook([&](const fs::path&) { ++traced; });
    Reference elsewhere = block_ref(ms, 0);
    elsewhere.id = "H1.1";
    elsewhere.traceKey = "x";
    // The first is a readable session with the same content. The second looks like the session's
    // own path once shortened as text, but it steps through a regular file as if it were a
    // directory. The valid block reference beside each leaves the trace path as the cause.
    for (std::string path : {other, claude + "/../s1.jsonl", std::string("/etc/passwd")}) {
        elsewhere.tracePath = path;
        EXPECT_EQ(build_review_texts(material("claude", claude, {{block_ref(ms, 0), elsewhere}})).error(),
                  "REVIEW_STALE")
            << path;
    }
    EXPECT_EQ(traced, 0);
    // A path written differently but naming the same file is the same file.
    elsewhere.tracePath = fs::path(claude).parent_path().string() + "//./s1.jsonl";
    // The error is the same as for the refused paths, so the trace count is what tells that this
    // path was accepted.
    EXPECT_EQ(build_review_texts(material("claude", claude, {{elsewhere}})).error(), "REVIEW_STALE");
    EXPECT_EQ(traced, 1);  // traced, then the key "x" is not found
}

}  // namespace
