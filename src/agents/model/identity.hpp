// Message identity: a stable msgId for every message of a transcript, derived
// from what identifies the message in its agent's storage (its uuid, else where
// it was read from, else its role, time and first block kind), hashed together
// with the agent and the session path. Repeated identities are told apart by
// their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"

namespace tallow {

// The compact JSON text [agent, path, identity] that is hashed for `m`.
std::string message_identity_text(std::string_view agent, std::string_view path, const Msg& m);

// Sets msgId of every message (64 lower-case hex characters); changes nothing else.
void assign_message_ids(std::string_view agent, std::string_view path, std::vector<Msg>& messages);

}  // namespace tallow
