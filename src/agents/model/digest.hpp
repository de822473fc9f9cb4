// The watch digest: SHA-256 over a session's messages in order, each as its
// compact reply JSON followed by a line feed. The messages are written straight
// into the hash state; no message text is built in memory. It also answers
// which prefix of a transcript a digest sent by the interface stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "agents/model/transcript.hpp"
#include "util/json_writer.hpp"
#include "util/sha256.hpp"

namespace tallow {

// A running watch digest, fed one message at a time (e.g. by live watching as
// messages are appended).
class WatchDigester {
public:
    WatchDigester();
    // Goes on from a hash already fed with messages in the same form (the
    // reply writer's, which hashes the messages as it writes them).
    explicit WatchDigester(Sha256 fed);
    void add(const Msg& m);
    // The digest of the messages added so far; adding may go on.
    WatchDigest current();

private:
    Sha256 hash_;
    JsonWriter writer_;
};

WatchDigest watch_digest(std::span<const Msg> messages);

struct DigestMatch {
    WatchDigest digest;
    std::optional<uint64_t> matchedMessageCount;
};

// The digest of all messages and, when matchDigest is given, how many leading
// messages have that digest: all of them when the whole digest equals it (0 for
// an empty list), else the smallest N >= 1 whose first N messages have it, else
// none. One pass over the messages.
DigestMatch watch_digest_match(std::span<const Msg> messages, const std::optional<WatchDigest>& matchDigest);

// Fills watchDigest and matchedMessageCount of a read_session reply.
void attach_watch_digest(SessionTranscript& t, const std::optional<WatchDigest>& matchDigest);

}  // namespace tallow
