// Message identity: a stable msgId for every message of a transcript, derived
// from what identifies the message in its agent's storage (its uuid, else where
// it was read from, else its role, time and first block kind), hashed together
// with the agent and the session path. Repeated identities are told apart by
// their order.
#pragma once

#include <cstdint>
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
    size_t kept_bytes() const { return seen_.capacity() * sizeof(Seen) + slots_.capacity() * sizeof(uint32_t); }

private:
    // Each identity once, with how often it was seen; found through a flat
    // table of positions in that list (a session holds hundreds of thousands).
    struct Seen {
        Sha256Digest digest;
        uint64_t count = 0;
    };
    // Hashes identities, keeping the state before the line number of the
    // last file whose lines it hashed.
    struct LineHasher {
        Sha256Digest digest(std::string_view agent, std::string_view path, const Msg& m);
        JsonWriter writer;
        Sha256 hash;
        Sha256 prefix;
        std::optional<SharedText> prefix_file;
    };
    uint64_t& count_of(const Sha256Digest& d);
    void grow(size_t slots);
    std::string agent_, path_;
    std::vector<Seen> seen_;
    std::vector<uint32_t> slots_;  // positions in seen_, kFree for none; a power of two long
    LineHasher lines_;
    Sha256 hash_;
};

}  // namespace tallow
