/*
 * Turns each message into JSON whose bytes flow from the writer straight into the hash, so a
 * digest holds only once the writer is flushed. The free functions run a local digester over the
 * whole list.
 */
#include "agents/model/digest.hpp"

#include "agents/model/transcript_json.hpp"

namespace tallow {

// The writer's sink captures this object's address, so a digester has to stay where it was
// constructed.
WatchDigester::WatchDigester() : writer_([this](std::string_view bytes) { hash_.update(bytes); }) {}
WatchDigester::WatchDigester(Sha256 fed)
    : hash_(std::move(fed)), writer_([this](std::string_view bytes) { hash_.update(bytes); }) {}

void WatchDigester::add(const Msg& m) {
    write_json(writer_, m);
    writer_.raw_bytes("\n");
}

WatchDigest WatchDigester::current() {
    writer_.flush();
    return hash_.peek();
}

WatchDigest watch_digest(std::span<const Msg> messages) {
    WatchDigester d;
    for (const Msg& m : messages) d.add(m);
    return d.current();
}

DigestMatch watch_digest_match(std::span<const Msg> messages, const std::optional<WatchDigest>& matchDigest) {
    WatchDigester d;
    std::optional<uint64_t> first_prefix;
    uint64_t n = 0;
    for (const Msg& m : messages) {
        d.add(m);
        ++n;
        // The condition order keeps this cheap: a digest per message is taken only while a wanted
        // one is still unfound.
        if (matchDigest && !first_prefix && d.current() == *matchDigest) first_prefix = n;
    }
    DigestMatch out{d.current(), std::nullopt};
    if (matchDigest) {
        if (out.digest == *matchDigest)
            out.matchedMessageCount = n;
        else
            out.matchedMessageCount = first_prefix;
    }
    return out;
}

void attach_watch_digest(SessionTranscript& t, const std::optional<WatchDigest>& matchDigest) {
    DigestMatch m = watch_digest_match(t.messages, matchDigest);
    t.watchDigest = m.digest;
    t.matchedMessageCount = m.matchedMessageCount;
}

}  // namespace tallow
