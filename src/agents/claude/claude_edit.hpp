// Changing Claude Code sessions: a new name (two title records appended, and
// the name in the session registry), a fork (a copy with new record ids,
// optionally cut before one of the user's prompts), and deleting a session
// file. Nothing in the program calls these yet. Every change stays inside the
// projects root (the registry: inside its own folder), a new file never
// replaces an existing one, and a failure leaves the session as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"

namespace tallow {

// {"customTitle":title,"sessionId":id,"type":"custom-title"} and
// {"agentName":title,"sessionId":id,"type":"agent-name"}, without line feeds.
std::string custom_title_record(std::string_view title, std::string_view sessionId);
std::string agent_name_record(std::string_view title, std::string_view sessionId);

// The session file's name as text less every trailing ".jsonl"; empty when the
// path has no name or it is not UTF-8.
std::string claude_session_id_of(const std::string& path);

// The text of a fork of a session file: blank lines dropped, lines that are
// not JSON copied, every record rewritten with sorted keys, a new "uuid"
// (earlier records' "parentUuid" and "leafUuid" following it) and `newId` as
// "sessionId"; then the two title records (title "fork" when the title is
// empty or too long).
std::string write_claude_fork(std::string_view text, const std::string& newId, std::string_view title);

Status claude_rename_session(const std::string& path, const std::string& name);
Result<std::string> claude_fork_session(const std::string& projectDir, const std::string& sessionId,
                                        const std::string& title);
Result<std::string> claude_fork_at_prompt(const std::string& projectDir, const std::string& sessionId,
                                          const std::string& title, uint64_t promptIndex);
Status claude_check_editable(const std::string& path);
Result<DeletePlan> claude_delete_plan(const std::string& path);
Status claude_delete_session(const std::string& path);

}  // namespace tallow
