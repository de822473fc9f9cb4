// Reading one Claude Code session file (JSON Lines) into its transcript: every
// record converted on its own, plus what only the whole file tells: parents,
// source lines, final answers, turns, links from a Task result to the
// sub-agent's transcript, and the order after a compaction. The file is
// streamed a line at a time; nothing of it is kept beyond the messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/adapter.hpp"

namespace tallow {

// The session's messages, or the path check's error text, or
// "Failed to open session: {}". Once the file is open the read succeeds: bad
// lines are skipped, and a read error or invalid UTF-8 ends it early.
Result<std::vector<Msg>> read_claude_session(const std::string& path);

// The searchable texts of the session's user messages, each at its place in
// read_claude_session's list (the same errors). Only the message a file
// attachment may still join is kept whole while the file is read; of the
// others, what the order after a compaction needs.
Result<std::vector<SearchTextEntry>> read_claude_search_texts(const std::string& path);
// For a session that holds the prepared query `q`: the same, or only the texts
// up to the first that holds it, when no later message can come before it
// (see SearchTexts).
Result<SearchTexts> read_claude_search_hit_texts(const std::string& path, std::string_view q);

// The last message read so far when it is a user message whose time lies at
// most 1000 ms from `timestamp`.
const Msg* recent_user_message(const Msg* last, const std::optional<std::string>& timestamp);
Msg* recent_user_message(Msg* last, const std::optional<std::string>& timestamp);

// Whether a plain (no meta kind) user message already holds a file block for path.
bool user_message_has_file(const Msg& msg, const std::string& path);
bool has_file_block(const std::vector<Block>& blocks, const std::string& path);

// Whether `candidate` is the Task/Agent call that a sub-agent result with
// `toolId` answers.
bool is_subagent_launch(const Msg& result, std::string_view toolId, const Msg& candidate);

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_agent_id(std::string_view id);

}  // namespace tallow
