// Sub-agent (Task) transcripts of a Claude Code session: P/S.jsonl keeps the
// transcript of its sub-agent X in P/S/subagents/agent-X.jsonl. A child is only
// opened after its file has proved that it belongs to the parent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "agents/adapter.hpp"
#include "util/jsonl_reader.hpp"

namespace tallow {

// The linked and verified child transcript of `childThreadId`, read in full.
// Fails with "No linked Claude Code child transcript for this parent",
// "No verified Claude Code child transcript for this parent",
// "Invalid Claude Code child history path", or the reader's text.
Result<SessionTranscript> read_claude_child_session(const std::string& parentPath, const std::string& childThreadId);

// The path of agent-<agentId>.jsonl beside the parent, when it lies under the
// history root without any link on the way, is a regular file and its first
// conversation record names the parent's session, the agent id and a side chain.
std::optional<std::string> find_subagent_transcript(const std::string& parentPath, const std::string& agentId);

// The first "user" or "assistant" record, parsed with `parser` (valid until
// its next use); none at the end, on a read error or on invalid UTF-8.
std::optional<simdjson::dom::element> first_conversation_record(JsonlLineReader& reader,
                                                                 simdjson::dom::parser& parser);

// A folder itself, not reached through a link.
bool is_real_folder(const std::filesystem::path& p);

// How a sub-agent is named beside its transcript: Claude Code keeps
// "agent-<agentId>.meta.json" next to "agent-<agentId>.jsonl", with the
// agent's "description" and "agentType". The label is the description, else
// the type (trimmed, not blank); none when the file is missing, reached
// through a link, larger than 64 KiB, not a JSON object, or names neither.
// `sessionPath` is the session that launched the sub-agent (a sub-agent
// transcript itself finds its siblings' files in its own folder).
std::optional<std::string> subagent_sidecar_label(const std::string& sessionPath, std::string_view agentId);

// Whether a Task/Agent call's input gives the sub-agent a description (a
// "description" text that is not blank).
bool task_call_has_description(const Block& call);

// The rows of every sub-agent transcript of a session, in listing order; an
// empty list when its sub-agent folder is missing, a link, or unreadable.
std::vector<SessionSummary> claude_subagent_summaries(const std::string& sessionPath);

// The rows of every session of a project and of each session's sub-agent
// transcripts, in listing order, neither sorted nor paged. Fails only when the
// project folder cannot be listed: "Failed to read session directory: {}".
Result<std::vector<SessionSummary>> claude_all_sessions(const std::string& projectKey);

}  // namespace tallow
