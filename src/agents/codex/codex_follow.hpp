// Following one Codex rollout session as the agent appends to its last rollout
// file: a full read keeps the converter's state (pending calls, the held-back
// user message, turns), the identities counted, the reasoning kept and the
// thread's facts, and each later read converts only the lines appended since.
// Whenever the appended lines would change a message read before (a patch
// result or an executed tool on an earlier call, an image joining an earlier
// path, a held-back user message, a title reminder that moves, a question
// reply, a child thread), or any storage file, the title index or the thread's
// identity changed otherwise, the follower gives up and the caller reads the
// session in full. Compressed rollouts and database-backed sessions are read
// in full at every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agents/adapter.hpp"

namespace tallow {

// CodexAdapter::read_session and session_title of `path`, and the follower
// that goes on from them when the session can be followed.
Result<FollowStart> start_codex_follow(const std::string& path);

// The title the state database gives the session; none when it has none.
std::optional<std::string> codex_state_title(const std::filesystem::path& codex_home, const std::string& path);

}  // namespace tallow
