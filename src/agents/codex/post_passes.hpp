// Passes over a finished Codex transcript: reasoning recorded twice becomes one
// message, answers to the agent's questions become question-reply blocks linked
// to the questions asked, and the child thread ids of sub-agent blocks are
// completed and reduced to the children that can be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/model/transcript.hpp"
#include "util/parallel_ranges.hpp"

namespace tallow {

// The positions of the messages that pass `test`, in order; a long list's
// ranges are looked at side by side.
template <class Test>
std::vector<std::size_t> positions_where(const std::vector<Msg>& messages, Test&& test) {
    std::vector<uint8_t> hit(messages.size());
    for_ranges(messages.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) hit[i] = test(messages[i]);
    });
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < hit.size(); ++i)
        if (hit[i]) out.push_back(i);
    return out;
}

// A message that merge_reasoning_messages keeps once per uuid and turn.
bool is_merged_reasoning(const Msg& m);
void merge_reasoning_messages(std::vector<Msg>& messages);
void link_question_replies(std::vector<Msg>& messages);
// `snapshot`, when given, is a walk of the same Codex home that the caller
// already made; otherwise the home is walked only when a child is named.
void attach_child_threads(const std::filesystem::path& codex_home, const std::string& thread_id,
                          std::vector<Msg>& messages, const CodexHomeSnapshot* snapshot = nullptr);

}  // namespace tallow
