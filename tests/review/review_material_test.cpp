// The review material document, the location check of an execution snapshot
// and the references of a planned selection within the size limit.
#include "review/review_material.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/sha256.hpp"

namespace {

using namespace tallow;

// The id is set after new_block has run, so the test decides it and expected locations can name
// the block.
Block block_of(std::string kind, std::string text, std::string id) {
    Block b = new_block(std::move(kind), std::move(text));
    b.blockId = std::move(id);
    return b;
}

Msg message_of(std::string id, std::string role, std::vector<Block> blocks) {
    Msg m;
    m.msgId = std::move(id);
    m.role = std::move(role);
    m.blocks = std::move(blocks);
    return m;
}

// Clears the empty text that block_of set, so the block has no text at all. What a reference can
// span is then the tool name and input, as joined by block_text.
Block tool_call(std::string toolId, std::string id) {
    Block b = block_of("tool_use", "", std::move(id));
    b.text.reset();
    b.toolName = "Read";
    b.toolInput = "{\"f\":1}";
    b.toolId = std::move(toolId);
    return b;
}

Block tool_result(std::string toolId, std::string text, std::string id) {
    Block b = block_of("tool_result", std::move(text), std::move(id));
    b.toolId = std::move(toolId);
    return b;
}

// Fields not set here keep their defaults, and the expected documents depend on them:
// schemaVersion is 2, and messageIndex, blockIndex and start are 0.
ReviewMaterial small_material() {
    ReviewMaterial m;
    m.agent = "claude";
    m.sessionPath = "/h/s.jsonl";
    m.materialLimit = 200000;
    m.inputTokens = 7;
    m.omittedBlocks = 1;
    Reference r;
    r.id = "M1.B1";
    r.msgId = "m1";
    r.label = "selected · user · text";
    r.end = 2;
    r.tokens = 1;
    r.sha256 = "ab";
    // The empty second segment must still be written, as [], so that segments keep their
    // positions.
    m.segments = {{r}, {}};
    return m;
}

const std::string kReference =
    R"({"id":"M1.B1","msgId":"m1","messageIndex":0,"blockIndex":0,"label":"selected · user · text","start":0,)"
    R"("end":2,"tokens":1,"sha256":"ab"})";

TEST(ReviewMaterialDocument, KeysOrderAndOmissions) {
    ReviewMaterial m = small_material();
    const std::string plain = R"({"schemaVersion":2,"agent":"claude","sessionPath":"/h/s.jsonl",)"
                              R"("materialLimit":200000,"inputTokens":7,"omittedBlocks":1,"segments":[[)" +
                              kReference + "],[]]}";
    EXPECT_EQ(write_review_material(m).value(), plain);
    // A second write must give the same bytes, so writing may not use up or change the material.
    EXPECT_EQ(write_review_material(m).value(), plain);

    m.schemaVersion = 3;
    m.historyScope = HistoryScope{"t\"1", 2, 5};
    ExecutionSnapshot s;
    s.version = 1;
    s.calls = 4;
    // Counts are written as stored and not derived from the lists: retryCount comes out as 9
    // beside a single retry, failureCount as 0 beside a single failure.
    s.retryCount = 9;
    s.failures = {{3, 1, "m4", "b2"}};
    s.retries = {{{3, 1, "m4", "b2"}, {5, 0, "m6", "b1"}}};
    m.executionSnapshot = s;
    const std::string location = R"({"messageIndex":3,"blockIndex":1,"msgId":"m4","blockId":"b2"})";
    const std::string snapshotStart =
        R"({"version":1,"calls":4,"knownResults":0,"failureCount":0,"comparableRetries":0,"knownRetries":0,)"
        R"("retryCount":9,"duration":)";
    const std::string snapshotEnd = R"(,"failures":[)" + location + R"(],"retries":[{"feedback":)" + location +
                                    R"(,"action":{"messageIndex":5,"blockIndex":0,"msgId":"m6","blockId":"b1"}}],)"
                                    R"("toolEvidence":[]})";
    const std::string head = R"({"schemaVersion":3,"agent":"claude","sessionPath":"/h/s.jsonl",)"
                             R"("historyScope":{"title":"t\"1","firstRound":2,"lastRound":5},)"
                             R"("materialLimit":200000,"inputTokens":7,"omittedBlocks":1,"segments":[[)" +
                             kReference + "],[]],\"executionSnapshot\":";
    // Unset duration and requirementsDigest appear as null, whereas an unset historyScope,
    // executionSnapshot or optional key of a reference is left out.
    EXPECT_EQ(write_review_material(m).value(), head + snapshotStart + "null,\"requirementsDigest\":null" +
                                                    snapshotEnd + "}");
    // A whole duration keeps its decimal part, 2.0 and not 2.
    m.executionSnapshot->duration = 2;
    m.executionSnapshot->requirementsDigest = "d";
    EXPECT_EQ(write_review_material(m).value(),
              head + snapshotStart + "2.0,\"requirementsDigest\":\"d\"" + snapshotEnd + "}");
    m.executionSnapshot->duration = 0.125;
    EXPECT_NE(write_review_material(m).value().find("\"duration\":0.125,"), std::string::npos);
}

// blockId stays unset and its key must be missing, not null. Numbers that are zero are still
// written.
TEST(ReviewMaterialDocument, ReferenceKeysOnlyWhenPresent) {
    Reference r;
    r.id = "H2.1";
    r.msgId = "m";
    r.label = "l";
    r.sha256 = "s";
    r.traceLine = 4;
    r.traceKey = "k";
    r.tracePath = "p";
    JsonWriter w;
    write_json(w, r);
    EXPECT_EQ(w.take(), R"({"id":"H2.1","msgId":"m","messageIndex":0,"blockIndex":0,"label":"l","start":0,"end":0,)"
                        R"("tokens":0,"sha256":"s","traceLine":4,"traceKey":"k","tracePath":"p"})");
}

// The check returns true when it refuses a snapshot. A location passes if its message is selected,
// both indexes are in range, msgId and blockId match the block found there, and the block has the
// right kind: tool_result for failures and retry feedback, tool_use for evidence and retry
// actions.
TEST(ExecutionLocations, EachLocationMustNameItsKindInTheSelection) {
    const std::vector<Msg> messages = {
        message_of("m0", "assistant", {block_of("text", "x", "b0"), tool_call("t1", "b1")}),
        message_of("m1", "user", {tool_result("t1", "ok", "r1")}),
        message_of("m2", "user", {tool_result("t2", "bad", "r2")}),
    };
    // Message 2 is in the session but not selected, so its location is refused although its
    // indexes and ids are correct.
    const std::set<uint64_t> selected = {0, 1};
    const ExecutionLocation call{0, 1, "m0", "b1"}, result{1, 0, "m1", "r1"};
    struct Case {
        const char* name;
        ExecutionSnapshot snapshot;
        bool refused;
    };
    auto failures = [](std::vector<ExecutionLocation> l) {
        ExecutionSnapshot s;
        s.failures = std::move(l);
        return s;
    };
    auto evidence = [](std::vector<ExecutionLocation> l) {
        ExecutionSnapshot s;
        s.toolEvidence = std::move(l);
        return s;
    };
    auto retry = [](ExecutionLocation feedback, ExecutionLocation action) {
        ExecutionSnapshot s;
        s.retries = {{std::move(feedback), std::move(action)}};
        return s;
    };
    // Message m1 holds just block 0, so block index 1 is one past its end, and message index 9 is
    // beyond the three messages.
    const std::vector<Case> cases = {
        {"no locations", ExecutionSnapshot{}, false},
        {"result as failure", failures({result}), false},
        {"call as evidence", evidence({call}), false},
        {"retry", retry(result, call), false},
        {"call as failure", failures({call}), true},
        {"result as evidence", evidence({result}), true},
        {"retry reversed", retry(call, result), true},
        {"context-only message", failures({{2, 0, "m2", "r2"}}), true},
        {"other msgId", failures({{1, 0, "mX", "r1"}}), true},
        {"other blockId", failures({{1, 0, "m1", "rX"}}), true},
        {"block past the end", failures({{1, 1, "m1", "r1"}}), true},
        {"message past the end", failures({{9, 0, "m9", "r9"}}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_execution_locations(messages, selected, c.snapshot), c.refused) << c.name;
}

// Ids count from one, so message 0, block 0 is M1.B1, and a piece covering part of its block adds
// its range, as in M3.B1@0-3. Of these messages, only the one with two blocks gets a blockId in
// its references.
TEST(MaterialReferences, IdsLabelsAndBlockIds) {
    Msg meta = message_of("m1", "user", {block_of("text", "héllo", "b1")});
    // metaKind overrides the role in the label: this user message is labelled system.
    meta.metaKind = std::string("meta");
    Block failed = tool_result("t9", "boom", "b3");
    failed.isError = true;
    const std::vector<Msg> messages = {
        message_of("m0", "user", {block_of("text", "only", "b0")}),
        meta,
        message_of("m2", "assistant", {block_of("text", "abcdef", "b2"), failed}),
    };
    ReviewMaterial m;
    m.materialLimit = 200000;
    // A piece lists message index, block index, start, end and tokens. Offsets are bytes, so héllo
    // ends at 6.
    const std::vector<std::vector<SegmentPiece>> plan = {
        {{0, 0, 0, 4, 1}, {1, 0, 0, 6, 2}, {2, 0, 0, 3, 1}, {2, 0, 3, 6, 1}, {2, 1, 0, 4, 1}}};
    // The last argument holds the selected messages. Message 1 is not among them, so its label
    // starts with context.
    ASSERT_TRUE(add_material_references(m, plan, {}, messages, {0, 2}));
    ASSERT_EQ(m.segments.size(), 1u);
    const auto& refs = m.segments[0];
    ASSERT_EQ(refs.size(), 5u);
    // The pairing tag is built from a hash of the toolId, so blocks with the same toolId can be
    // matched by label.
    const std::string tag = " · 配对 T" + sha256_hex("t9").substr(0, 16);
    struct Want {
        std::string id, label;
        std::optional<std::string> blockId;
        std::string span;
    };
    const std::vector<Want> want = {
        {"M1.B1", "selected · user · text", std::nullopt, "only"},
        {"M2.B1", "context · system · text", std::nullopt, "héllo"},
        {"M3.B1@0-3", "selected · assistant · text", "b2", "abc"},
        {"M3.B1@3-6", "selected · assistant · text", "b2", "def"},
        {"M3.B2", "selected · assistant · tool_result · error" + tag, "b3", "boom"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(refs[i].id, want[i].id);
        EXPECT_EQ(refs[i].label, want[i].label);
        EXPECT_EQ(refs[i].blockId, want[i].blockId);
        // The hash covers the piece alone: abcdef, cut in two, is hashed as abc and as def.
        EXPECT_EQ(refs[i].sha256, sha256_hex(want[i].span)) << want[i].id;
    }

    // Pieces off the session, past their text, reversed or inside a character.
    for (const SegmentPiece& bad : std::vector<SegmentPiece>{
             {3, 0, 0, 1, 1}, {0, 1, 0, 1, 1}, {0, 0, 0, 5, 1}, {0, 0, 3, 2, 1}, {1, 0, 0, 2, 1}, {1, 0, 2, 6, 1}}) {
        // In héllo the é takes bytes 1 and 2, so offset 2 lies inside it, whether used as an end
        // or as a start. The text "only" has 4 bytes, so an end of 5 is past it.
        ReviewMaterial again;
        again.materialLimit = 200000;
        EXPECT_EQ(add_material_references(again, {{bad}}, {}, messages, {0}).error(), "REVIEW_INVALID_PLAN")
            << bad.messageIndex << "." << bad.blockIndex << " " << bad.start << "-" << bad.end;
    }
}

TEST(MaterialReferences, SpansUpToTheLimitPass) {
    // Pieces cut from one block of exactly the limit, and one byte more.
    std::vector<Msg> messages = {message_of("m", "user", {block_of("text", std::string(kMaxMaterialBytes, 'a'), "b")})};
    std::vector<SegmentPiece> pieces;
    // Every piece has full size, which relies on kMaxMaterialBytes being a multiple of
    // kMaxPieceBytes, here 8 times; otherwise the last piece would end past the text.
    for (uint64_t at = 0; at < kMaxMaterialBytes; at += kMaxPieceBytes) pieces.push_back({0, 0, at, at + kMaxPieceBytes, 4});
    ReviewMaterial m;
    m.materialLimit = 200000;
    ASSERT_TRUE(add_material_references(m, {pieces}, {}, messages, {0}));
    EXPECT_EQ(m.segments[0].size(), 8u);
    // Byte 0 is covered a second time, so the planned spans add up to the limit plus one while the
    // text itself has not grown.
    pieces.push_back({0, 0, 0, 1, 1});
    EXPECT_EQ(add_material_references(m, {pieces}, {}, messages, {0}).error(), "REVIEW_TOO_LARGE");
}

// The second segment repeats earlier blocks as collected references, prefixed P2 and placed before
// its own piece. They may use only what the limit leaves after the planned spans. One that does
// not fit is skipped and counted as omitted, and the next is still tried.
TEST(MaterialReferences, CollectedReferenceOverTheLimitIsDroppedAShorterOneKept) {
    const std::string prompt(60, 'p');
    const std::vector<Msg> messages = {
        message_of("m0", "user", {block_of("text", prompt, "b0")}),
        message_of("m1", "assistant", {tool_call("t1", "b1")}),
        message_of("m2", "user", {tool_result("t1", "done", "b2")}),
    };
    const uint64_t call = block_text(messages[1].blocks[0]).size();
    const std::vector<std::vector<SegmentPiece>> plan = {{{0, 0, 0, 60, 15}, {1, 0, 0, call, 3}}, {{2, 0, 0, 4, 1}}};
    // The call text is the name, a newline and the input, 4 + 1 + 7 = 12 bytes, so the spans take
    // 60 + 12 + 4 = 76.
    const uint64_t spans = 60 + call + 4;
    struct Case {
        uint64_t limit;
        std::vector<std::string> second;
        uint64_t omitted, tokens;
    };
    // Limit 148 leaves 72 bytes, exactly prompt plus call, for 15 + 3 = 18 tokens. Limit 135
    // leaves 59, so the prompt is dropped and the call kept. Limit 87 leaves 11, one too few for
    // the call, and both go.
    for (const Case& c : std::vector<Case>{
             {spans + 60 + call, {"P2.M1.B1", "P2.M2.B1", "M3.B1"}, 0, 18},
             {spans + 59, {"P2.M2.B1", "M3.B1"}, 1, 3},
             {spans + call - 1, {"M3.B1"}, 2, 0},
         }) {
        ReviewMaterial m;
        m.materialLimit = 200000;
        ASSERT_TRUE(add_material_references(m, plan, {}, messages, {0, 1, 2}, c.limit));
        std::vector<std::string> ids;
        for (const auto& r : m.segments[1]) ids.push_back(r.id);
        EXPECT_EQ(ids, c.second) << c.limit;
        EXPECT_EQ(m.omittedBlocks, c.omitted) << c.limit;
        // Only collected references add to inputTokens here; the tokens of the planned pieces are
        // not counted in.
        EXPECT_EQ(m.inputTokens, c.tokens) << c.limit;
    }
}

}  // namespace
