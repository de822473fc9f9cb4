// Message identity: a stable msgId for every message of a transcript, derived
// from what identifies the message in its agent's storage (its uuid, else where
// it was read from, else its role, time and first block kind), hashed together
// with the agent and the session path. Repeated identities are told apart by
// their order.
#pragma once

#include <cstdint>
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
    void reserve(size_t n) { seen_.reserve(n); }
    void assign(Msg& m);
    // Bytes held for the identities seen (an estimate).
    size_t kept_bytes() const { return seen_.size() * (sizeof(Sha256Digest) + sizeof(uint64_t) + 32); }

private:
    struct DigestHash {
        std::size_t operator()(const Sha256Digest& d) const noexcept;
    };
    std::string agent_, path_;
    std::unordered_map<Sha256Digest, uint64_t, DigestHash> seen_;
    JsonWriter writer_;
    Sha256 hash_;
};

}  // namespace tallow
