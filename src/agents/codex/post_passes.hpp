// Passes over a finished Codex transcript: reasoning recorded twice becomes one
// message, answers to the agent's questions become question-reply blocks linked
// to the questions asked, and the child thread ids of sub-agent blocks are
// completed and reduced to the children that can be read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

// A message that merge_reasoning_messages keeps once per uuid and turn.
bool is_merged_reasoning(const Msg& m);
void merge_reasoning_messages(std::vector<Msg>& messages);
void link_question_replies(std::vector<Msg>& messages);
// `snapshot`, when given, is a walk of the same Codex home that the caller
// already made; otherwise the home is walked only when a child is named.
void attach_child_threads(const std::filesystem::path& codex_home, const std::string& thread_id,
                          std::vector<Msg>& messages, const CodexHomeSnapshot* snapshot = nullptr);

}  // namespace tallow
