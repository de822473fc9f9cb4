// Comparing what the interface shows of a watched session (its message count and
// digest) with a fresh reading: nothing new, messages appended after the known
// ones, or a reload because the known messages no longer hold. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "agents/model/digest.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// What the watcher believes the interface shows: `count` messages with `digest`.
struct KnownState {
    uint64_t count = 0;
    std::optional<WatchDigest> digest;
    bool operator==(const KnownState&) const = default;
};

enum class WatchVerdict { Unchanged, Reset, Appended };

struct WatchComparison {
    KnownState state;  // the messages just read: their count and digest
    WatchVerdict verdict = WatchVerdict::Unchanged;
    uint64_t startIndex = 0;  // the known count; for Appended the first new message
    bool operator==(const WatchComparison&) const = default;
};

// Hashes every message once: the known prefix holds when the known count is 0,
// or when it is at most the number read and its digest equals the digest of
// that many leading messages.
WatchComparison compare_watch_digest(const KnownState& known, std::span<const Msg> messages);
// The same with a fresh running digest of the caller's, which holds all the
// messages afterwards (so that messages appended later can be added to it).
WatchComparison compare_watch_digest(const KnownState& known, std::span<const Msg> messages, WatchDigester& digester);

}  // namespace tallow
