// Message identity: a stable msgId for every message of a transcript, derived
// from what identifies the message in its agent's storage (its uuid, else where
// it was read from, else its role, time and first block kind), hashed together
// with the agent and the session path. Repeated identities are told apart by
// their order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/sha256.hpp"

#include "agents/model/transcript.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// The compact JSON text [agent, path, identity] that is hashed for `m`.
std::string message_identity_text(std::string_view agent, std::string_view path, const Msg& m);

// Sets msgId of every message (64 lower-case hex characters); changes nothing else.
void assign_message_ids(std::string_view agent, std::string_view path, std::vector<Msg>& messages);

// The same one message at a time, remembering how often each identity was
// seen, so that messages read later (a session that grew) number on.
class MessageIdAssigner {
public:
    MessageIdAssigner(std::string agent, std::string path) : agent_(std::move(agent)), path_(std::move(path)) {}
    void reserve(size_t n);
    void assign(Msg& m);
    // assign() for each message in order, the identities hashed and the hex
    // texts written in parallel for a long list.
    void assign_all(std::vector<Msg>& messages);
    // Bytes held for the identities seen.
    size_t kept_bytes() const {
        return room_ * sizeof(Sha256Digest) + slots_.capacity() * sizeof(uint32_t) +
               repeats_.size() * (sizeof(std::pair<uint32_t, uint64_t>) + 2 * sizeof(void*)) +
               repeats_.bucket_count() * sizeof(void*);
    }

private:
    // Hashes identities, keeping the state before the line number of the
    // last file whose lines it hashed.
    struct LineHasher {
        Sha256Digest digest(std::string_view agent, std::string_view path, const Msg& m);
        JsonWriter writer;
        Sha256 hash;
        Sha256 prefix;
        std::optional<SharedText> prefix_file;
    };
    // How often the identity at seen_[counted_] was seen before it; counts it.
    uint64_t count_next();
    void grow(size_t slots);
    void make_room(size_t n);
    std::string agent_, path_;
    // The identity of every message numbered, in order, repeats included: a
    // long list's digests are written here in place by the pool's threads, so
    // nothing is copied after them in one thread. Not filled when made.
    std::unique_ptr<Sha256Digest[]> seen_;
    size_t room_ = 0;
    size_t counted_ = 0;
    std::vector<uint32_t> slots_;  // first place in seen_ of each identity, kFree for none; a power of two long
    // Times seen by first place, only for the identities seen more than once
    // (few are); any other identity in the table was seen once.
    std::unordered_map<uint32_t, uint64_t> repeats_;
    LineHasher lines_;
    Sha256 hash_;
};

}  // namespace tallow
