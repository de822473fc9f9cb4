/*
 * Checks two hashes over a transcript's messages: the watch digest, which covers a whole list, and
 * the message ids, one for each message. A digest can be matched against prefixes of a longer
 * list, which tells how many messages a reader has already seen. An id comes from an identity text
 * of agent, session path and the best locator the message has; when that text repeats, a running
 * count enters the hash, so the order of messages matters. Lists can be numbered in one call or
 * message by message through a MessageIdAssigner, and both must agree.
 */
#include "agents/model/digest.hpp"
#include "agents/model/identity.hpp"
#include "agents/model/transcript_json.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tallow;

// No uuid, locator or timestamp is set, so the identity of such a message falls back to the
// derived form until a test sets one of them.
Msg message(std::string role, std::string text) {
    Msg m;
    m.role = std::move(role);
    m.blocks.push_back(new_block("text", std::move(text)));
    return m;
}

TEST(WatchDigest, HashesEachMessageJsonWithLineFeed) {
    // With no messages nothing is hashed, not even a line feed, so the digest is that of the empty
    // string.
    EXPECT_EQ(to_hex(watch_digest({})), sha256_hex(""));
    std::vector<Msg> msgs;
    // The texts alone come to 150,000 bytes, so the digest is checked over far more than one hash
    // block.
    for (int i = 0; i < 300; ++i) msgs.push_back(message(i % 2 ? "assistant" : "user", std::string(500, 'a' + i % 26)));
    std::string all;
    for (const Msg& m : msgs) all += to_json(m) + "\n";
    EXPECT_EQ(watch_digest(msgs), sha256(all));
}

TEST(WatchDigest, MatchedMessageCount) {
    const std::vector<Msg> msgs = {message("user", "a"), message("assistant", "b"), message("user", "c")};
    const std::span<const Msg> all(msgs);
    const WatchDigest whole = watch_digest(all);
    struct Case {
        std::span<const Msg> messages;
        std::optional<WatchDigest> match;
        std::optional<uint64_t> want;
    };
    // The match is the length of the prefix whose digest was given: after the first two messages
    // it is 2, and with the whole list 3. For an empty list the empty digest matches the list
    // itself and gives 0, which is not the same as no match.
    const Case cases[] = {
        {all, std::nullopt, std::nullopt},
        {all, whole, 3},
        {all, watch_digest(all.first(1)), 1},
        {all, watch_digest(all.first(2)), 2},
        {all, sha256("nothing"), std::nullopt},
        {all, watch_digest({}), std::nullopt},  // an empty prefix is not searched
        {all.first(0), watch_digest({}), 0},
        {all.first(0), whole, std::nullopt},
    };
    for (const auto& c : cases) {
        const DigestMatch m = watch_digest_match(c.messages, c.match);
        EXPECT_EQ(m.digest, watch_digest(c.messages));
        EXPECT_EQ(m.matchedMessageCount, c.want);
    }

    SessionTranscript t;
    t.messages = msgs;
    // With no digest to match, the transcript gets its own digest and the count stays unset.
    attach_watch_digest(t, std::nullopt);
    EXPECT_EQ(t.watchDigest, whole);
    EXPECT_FALSE(t.matchedMessageCount);
}

TEST(MessageIdentity, HashedTexts) {
    Msg native = message("user", "x");
    native.uuid = "u-1";
    Msg line;
    line.role = "assistant";
    // An empty uuid counts as none, so the identity comes from the line instead.
    line.uuid = "";
    line.sourceLocator = ZstdJsonlLocator{"/h/r.jsonl.zst", 7};
    Msg derived;
    derived.role = "user";
    derived.blocks.push_back(new_block("text", "hi"));
    Msg bare;
    bare.role = "assistant";
    bare.timestamp = "T";
    Msg projection;
    projection.role = "user";
    // Only thread, item and the final number enter the text; the path and the turn are left out.
    projection.sourceLocator = CodexProjectionLocator{"/ignored", "t", "turn", "i", -1};
    Msg short_zst;
    short_zst.role = "user";
    // The ending is removed by the look of the path, not by the locator's type: ".zst" in a plain
    // locator leaves an empty path. The comparison is case-sensitive, so "a.ZST" below stays
    // whole.
    short_zst.sourceLocator = JsonlLocator{".zst", 2};

    // The text is a JSON array, so the backslashes of the path are doubled before hashing.
    EXPECT_EQ(message_identity_text("claude", R"(C:\s\a.jsonl)", native), R"(["claude","C:\\s\\a.jsonl",["native","u-1"]])");
    // The session path keeps its .zst while the path of the line loses it.
    EXPECT_EQ(message_identity_text("codex", "/h/r.jsonl.zst", line), R"(["codex","/h/r.jsonl.zst",["line","/h/r.jsonl",7]])");
    // The derived form holds role, timestamp and the type of the block, not the words: "hi"
    // appears nowhere. A message without blocks gives null in the last place.
    EXPECT_EQ(message_identity_text("claude", R"(C:\s\a.jsonl)", derived),
              R"(["claude","C:\\s\\a.jsonl",["derived","user",null,"text"]])");
    EXPECT_EQ(message_identity_text("claude", "p", bare), R"(["claude","p",["derived","assistant","T",null]])");
    EXPECT_EQ(message_identity_text("codex", "p", projection), R"(["codex","p",["projection","t","i",-1]])");
    EXPECT_EQ(message_identity_text("codex", "p", short_zst), R"(["codex","p",["line","",2]])");
    short_zst.sourceLocator = JsonlLocator{"a.ZST", 2};
    EXPECT_EQ(message_identity_text("codex", "p", short_zst), R"(["codex","p",["line","a.ZST",2]])");
}

TEST(MessageIdentity, RepeatedIdentitiesAreRehashedWithTheirCount) {
    Msg m = message("user", "x");
    m.uuid = "u-1";
    // The same identity stands at 0, 1 and 3, with another between. The three fixed hashes pin how
    // the count enters; changing that scheme would change ids already handed out.
    std::vector<Msg> msgs = {m, m, message("user", "y"), m};
    assign_message_ids("claude", R"(C:\s\a.jsonl)", msgs);
    EXPECT_EQ(msgs[0].msgId, "007ef6c8650e25f5234742d7aea138e2f3c74a3403b3cfeaefbb46b5ead564c3");
    EXPECT_EQ(msgs[1].msgId, "dee70a88632c07433bb5f9f037421deb8f286120bbe3ca38469cfa8fb0290c70");
    EXPECT_EQ(msgs[3].msgId, "c3d28b8bb9210202e151a75653819df03226002a765b1b23294ee7c0eb33a290");
    // The message in between has its own count, so its id is the plain hash of its text.
    EXPECT_EQ(msgs[2].msgId, sha256_hex(R"(["claude","C:\\s\\a.jsonl",["derived","user",null,"text"]])"));

    // Same result on a second call; nothing but msgId changes.
    std::vector<Msg> again = msgs;
    // Old ids must not feed into the new ones, so they are replaced by rubbish first.
    for (Msg& x : again) x.msgId = "stale";
    assign_message_ids("claude", R"(C:\s\a.jsonl)", again);
    EXPECT_EQ(again, msgs);
}

TEST(MessageIdentity, PlainAndCompressedRolloutShareIdsUnderOneSessionPath) {
    Msg plain;
    plain.role = "user";
    plain.sourceLocator = JsonlLocator{"/h/r.jsonl", 3};
    Msg packed = plain;
    packed.sourceLocator = ZstdJsonlLocator{"/h/r.jsonl.zst", 3};
    // The lists a and b differ only in the form of the locator, while c repeats b under another
    // session path.
    std::vector<Msg> a = {plain}, b = {packed}, c = {packed};
    assign_message_ids("codex", "codex://t", a);
    assign_message_ids("codex", "codex://t", b);
    assign_message_ids("codex", "/h/r.jsonl.zst", c);
    EXPECT_EQ(a[0].msgId, b[0].msgId);
    // The session path is part of the hash, so the same line gets another id under the rollout's
    // own path.
    EXPECT_NE(b[0].msgId, c[0].msgId);
}

TEST(MessageIdentity, LongListsNumberRepeatsInOrderAsOneByOne) {
    // Enough messages for the list to be hashed in parallel, with identities
    // repeated near and far: the ids are those of one message at a time.
    std::vector<Msg> msgs;
    for (int i = 0; i < 20000; ++i) {
        Msg m = message(i % 3 ? "assistant" : "user", "t");
        if (i % 7 == 0) m.uuid = "u" + std::to_string(i % 500);          // repeats throughout
        else if (i % 11 == 0) m.uuid = "";                                // empty: falls back to the line
        if (!m.uuid || m.uuid->empty()) m.sourceLocator = JsonlLocator{"/p/s.jsonl", uint64_t(i % 9000)};
        msgs.push_back(std::move(m));
    }
    std::vector<Msg> oneByOne = msgs;
    MessageIdAssigner ids("claude", "/p/s.jsonl");
    for (Msg& m : oneByOne) ids.assign(m);
    assign_message_ids("claude", "/p/s.jsonl", msgs);
    std::set<std::string> distinct;
    for (size_t i = 0; i < msgs.size(); ++i) {
        ASSERT_EQ(msgs[i].msgId, oneByOne[i].msgId) << i;
        distinct.insert(msgs[i].msgId);
    }
    // Repeats were rehashed with their count, so no two messages share an id.
    EXPECT_EQ(distinct.size(), msgs.size());

    // A follower's assigner takes a full read's list at once and then goes on
    // with later messages, one at a time or as a list: it numbers on.
    for (const size_t split : {size_t{0}, size_t{1}, size_t{12000}, msgs.size()}) {
        std::vector<Msg> first(msgs.begin(), msgs.begin() + split), rest(msgs.begin() + split, msgs.end()),
            restAsList = rest;
        std::vector<Msg> firstAgain = first;
        MessageIdAssigner seeded("claude", "/p/s.jsonl"), seededToo("claude", "/p/s.jsonl");
        seeded.assign_all(first);
        seededToo.assign_all(firstAgain);
        for (Msg& m : rest) seeded.assign(m);
        seededToo.assign_all(restAsList);
        for (size_t i = 0; i < msgs.size(); ++i) {
            const Msg& got = i < split ? first[i] : rest[i - split];
            ASSERT_EQ(got.msgId, oneByOne[i].msgId) << split << " " << i;
            if (i >= split) ASSERT_EQ(restAsList[i - split].msgId, oneByOne[i].msgId) << split << " " << i;
        }
    }
}

}  // namespace

namespace {

TEST(MessageIdentity, LineMessagesHashTheirWholeIdentityText) {
    // Messages from lines of several files in turn (the hash state before the
    // line number is kept per file), among messages that name no line: every
    // first id is the hash of the message's whole identity text.
    struct Case {
        std::optional<TranscriptLocator> locator;
        std::optional<std::string> uuid;
    };
    // No identity occurs twice here, so no count enters an id. The file a.jsonl returns after
    // others, which would show a hash state kept for the wrong file. The quoted path comes both
    // packed and plain and needs escaping, and the line numbers reach from 0 to the largest
    // uint64_t.
    const Case cases[] = {
        {JsonlLocator{"/p/a.jsonl", 1}, std::nullopt},
        {JsonlLocator{"/p/a.jsonl", 0}, std::nullopt},
        {JsonlLocator{"/p/a.jsonl", 18446744073709551615u}, std::nullopt},
        {ZstdJsonlLocator{"/p/q\"uote\\d \u00e9.jsonl.zst", 3}, std::nullopt},
        {JsonlLocator{"/p/q\"uote\\d \u00e9.jsonl", 4}, std::nullopt},
        {JsonlLocator{"/p/b.jsonl", 2}, std::nullopt},
        {JsonlLocator{"/p/a.jsonl", 77}, std::string("")},
        {JsonlLocator{"/p/a.jsonl", 78}, std::string("native-uuid")},
        {std::nullopt, std::nullopt},
        {CodexProjectionLocator{"/db", "t", std::nullopt, "item", 5}, std::nullopt},
        {JsonlLocator{"/p/a.jsonl", 2}, std::nullopt},
    };
    std::vector<Msg> msgs;
    for (const Case& c : cases) {
        Msg m = message("assistant", "t");
        m.sourceLocator = c.locator;
        m.uuid = c.uuid;
        msgs.push_back(std::move(m));
    }
    std::vector<Msg> oneByOne = msgs;
    MessageIdAssigner ids("codex", "/p/a.jsonl");
    for (Msg& m : oneByOne) ids.assign(m);
    assign_message_ids("codex", "/p/a.jsonl", msgs);
    for (size_t i = 0; i < msgs.size(); ++i) {
        // The expected hash is built from the whole text in one go, so it does not depend on any
        // state kept between messages.
        const std::string want = sha256_hex(message_identity_text("codex", "/p/a.jsonl", msgs[i]));
        EXPECT_EQ(msgs[i].msgId, want) << i;
        EXPECT_EQ(oneByOne[i].msgId, want) << i;
    }
}

}  // namespace
