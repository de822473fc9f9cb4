/*
 * Checks compare_watch_digest, which takes a known message count with an optional digest plus the
 * messages read now, and answers Unchanged, Appended or Reset together with the new state.
 * Prefixes of one five-message conversation serve as both the known and the current state, so a
 * digest taken over the first three can be compared with a later read of five. The second test
 * alters a message inside the known prefix instead of changing how many there are.
 */
#include <gtest/gtest.h>

#include "agents/model/digest.hpp"
#include "watch/watch_compare.hpp"

using namespace tallow;

namespace {

std::vector<Msg> messages(size_t n) {
    std::vector<Msg> out;
    for (size_t i = 0; i < n; ++i) {
        Msg m;
        m.role = i % 2 ? "assistant" : "user";
        m.uuid = "u" + std::to_string(i);
        m.blocks.push_back(new_block("text", "message " + std::to_string(i)));
        out.push_back(std::move(m));
    }
    return out;
}

WatchDigest digest_of(std::span<const Msg> msgs) { return watch_digest(msgs); }

}  // namespace

TEST(WatchCompare, Verdicts) {
    const auto five = messages(5);
    const std::span<const Msg> all(five);
    const WatchDigest d3 = digest_of(all.first(3)), d5 = digest_of(all);
    // Paired below with a known count of 0, where the digest is expected to have no say: the
    // verdict is still Appended.
    const WatchDigest wrong{};
    struct Case {
        const char* name;
        KnownState known;
        size_t n;
        WatchVerdict verdict;
    } cases[] = {
        {"nothing known, nothing read", {0, std::nullopt}, 0, WatchVerdict::Unchanged},
        {"nothing known, messages read", {0, wrong}, 5, WatchVerdict::Appended},
        {"known prefix still holds", {3, d3}, 5, WatchVerdict::Appended},
        {"all known", {5, d5}, 5, WatchVerdict::Unchanged},
        {"known count without digest", {3, std::nullopt}, 5, WatchVerdict::Reset},
        {"messages lost", {5, d5}, 3, WatchVerdict::Reset},
        {"same count, other digest", {5, d3}, 5, WatchVerdict::Reset},
    };
    for (const Case& c : cases) {
        auto got = compare_watch_digest(c.known, all.first(c.n));
        EXPECT_EQ(got.verdict, c.verdict) << c.name;
        // Holds for Reset too: with five known and three read, startIndex is 5, past the end of
        // what was read.
        EXPECT_EQ(got.startIndex, c.known.count) << c.name;
        EXPECT_EQ(got.state.count, c.n) << c.name;
        EXPECT_EQ(got.state.digest, digest_of(all.first(c.n))) << c.name;
    }
}

TEST(WatchCompare, AChangedKnownMessageForcesAReset) {
    auto msgs = messages(4);
    const WatchDigest d2 = digest_of(std::span<const Msg>(msgs).first(2));
    // Index 1 lies within the two known messages. Four are still present, so the count alone would
    // look like an append; the digest over the first two gives the change away.
    msgs[1].turnId = "t";  // an absent field becoming present
    EXPECT_EQ(compare_watch_digest({2, d2}, msgs).verdict, WatchVerdict::Reset);
}
