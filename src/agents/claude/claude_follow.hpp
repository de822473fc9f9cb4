// Following one Claude Code session file as the agent appends to it: a full
// read keeps what the passes over the whole file need (the parent table, the
// turns found, the identities counted, the sub-agent launches, the order's
// facts and the title's line), and each later read converts only the lines
// appended since. Whenever the appended lines would change a message read
// before (a file joining the last prompt, a uuid seen before or a parent that
// earlier records waited for, an order that moves older messages) or the file
// changed in any other way, the follower gives up and the caller reads the
// session in full.
#pragma once

#include <string>

#include "agents/adapter.hpp"

namespace tallow {

// read_claude_session and claude_session_title of `path`, and the follower
// that goes on from them.
Result<FollowStart> start_claude_follow(const std::string& path);

}  // namespace tallow
