// Trash previews: a Codex session path whose file is named "session.jsonl" may
// hold, on its first line, a display copy of a removed session ({"kind":
// "qlbw-codex-trash-v1", "title", "messages"}) instead of a rollout. The Codex
// read operation asks here first; a preview's messages are then the transcript.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/model/transcript.hpp"

namespace tallow {

inline constexpr std::string_view kTrashPreviewKind = "qlbw-codex-trash-v1";

struct TrashPreview {
    std::string title;
    std::vector<Msg> messages;
};

// None: not a preview (read the path as a rollout). A preview: its title and
// messages. Failure ("Codex storage: …"): the file looks like a preview, or is a
// "session.jsonl" that cannot be opened or read, but does not read as one.
Result<std::optional<TrashPreview>> read_trash_preview(std::string_view path);

// The fix-ups a preview's messages get before they are returned as a
// transcript: identities assigned (agent "codex", the path as given) when any
// message lacks one, and every block numbered "B1", "B2", … within its message.
void finish_preview_messages(std::string_view path, std::vector<Msg>& messages);

}  // namespace tallow
